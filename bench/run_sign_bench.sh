#!/usr/bin/env bash
# "/ws/sign" with "type" "0" (the user's PKCS#12 file): a new TLS + WebSocket
# connection per request at 1 and 16 clients, the server's peak memory, and the floor
# it is measured against: the TLS + WebSocket exchange itself ("/ws/echo") plus the
# same cryptographic work in one process without the server.
#   [BUILD_DIR=build] bench/run_sign_bench.sh [requests-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-1000}
build=${BUILD_DIR:-build}

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target harbseal harbseal_load_client harbseal_sign_floor >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# Test PKI made now: a CA, the user "bench" (legacy PKCS#12, as most user files are)
# and a partner store holding the CA.
PYTHONPATH=tests/e2e /usr/bin/python3 - "$work" <<'PY'
import os, sys
import pki
work = sys.argv[1]
q = os.path.join(work, "appdata", "quellmar")
os.makedirs(os.path.join(q, "bench"))
ca = pki.issue(pki.cn("Bench CA"), ca=True, usages=("key_cert_sign",))
user = pki.issue(pki.cn("Bench User"), ca)
pki.write_pfx(os.path.join(q, "bench", "Auth_bench.pfx"), "bench-pin", user, legacy=True)
pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[ca])
PY
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=localhost 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
printf 'WebSocketServer.port = %s\nCertificateFolders.appData = %s\n' "$port" "$work/appdata" \
  > "$work/bench.properties"
(cd "$work" && exec "$OLDPWD/$build/harbseal" --config="$work/bench.properties" >/dev/null 2>&1) &
server=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

body='{"type":"0","slot":"bench","pin":"bench-pin","data":"benchmark"}'
# One request first: the benchmark is only meaningful when signing succeeds.
"$build"/harbseal_load_client --port "$port" --clients 1 --requests 1 --path /ws/sign --body "$body" --show-answer

run() { "$build"/harbseal_load_client --port "$port" --clients "$1" --requests "$requests" --path "$2" --body "$3"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

echo "== /ws/sign type 0, new TLS + WebSocket connection per request, $requests requests per run"
echo1=$(run 1 /ws/echo '{"data":"x"}')
echo "echo  clients=1: $echo1"
for clients in 1 16; do
  line=$(run "$clients" /ws/sign "$body")
  echo "sign  $line"
  eval "rps$clients=$(echo "$line" | field rps) p50_$clients=$(echo "$line" | field p50_ms)"
done
floor=$("$build"/harbseal_sign_floor "$work/appdata/quellmar/bench/Auth_bench.pfx" \
  "$work/appdata/quellmar/TP.pfx" bench-pin 200 2>&1 | field ms_per_request)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")
awk -v e="$(echo "$echo1" | field p50_ms)" -v f="$floor" -v s1="$p50_1" -v r1="$rps1" \
    -v r16="$rps16" -v c="$(nproc)" -v peak="$peak" 'BEGIN {
  printf "floor: crypto work %.2f ms/request; TLS + WebSocket exchange (/ws/echo p50) %.2f ms\n", f, e;
  printf "clients=1:  %.1f req/s, p50 %.2f ms = %.2f x (exchange + floor)\n", r1, s1, s1 / (e + f);
  printf "clients=16: %.1f req/s = %.2f ms/request on %d cores; floor alone would allow %.0f req/s\n",
         r16, 1000 / r16, c, c * 1000 / (e + f);
  printf "server peak memory (VmHWM): %.1f MiB\n", peak / 1024 }'
