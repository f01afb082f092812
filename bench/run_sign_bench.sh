#!/usr/bin/env bash
# "/ws/sign" with "type" "0" (the user's PKCS#12 file): a new TCP + TLS + WebSocket
# connection per request (full handshakes, as bench/load_client.cpp makes them) at 1
# and 16 clients, the server's CPU time per request and its peak memory, beside the
# floor: the TLS + WebSocket exchange itself ("/ws/echo" p50 at 1 client) plus the
# same signing work in one process with the key already decoded
# (harbseal_sign_floor's warm_ms: the key cache's copy, usage and chain checks, the
# signature). With HARBSEAL_BEFORE=path an older binary runs beside, interleaved.
#
#   [BUILD_DIR=build] [ROUNDS=5] [RUN_SECONDS=3] [HARBSEAL_BEFORE=...] bench/run_sign_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-5}
seconds=${RUN_SECONDS:-3}
before=${HARBSEAL_BEFORE:-}

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target harbseal harbseal_load_client harbseal_sign_floor >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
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
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

declare -A port pid
start_harbseal() {  # name binary
  port[$1]=$(free_port)
  mkdir -p "$work/$1"
  cp "$work/HARBSEL.pem" "$work/$1/"
  printf 'WebSocketServer.port = %s\nCertificateFolders.appData = %s\n' "${port[$1]}" "$work/appdata" \
    > "$work/$1/bench.properties"
  (cd "$work/$1" && exec "$2" --config="$work/$1/bench.properties" >/dev/null 2>&1) &
  pid[$1]=$!
}
targets=(harbseal)
start_harbseal harbseal "$PWD/$build/harbseal"
if [ -n "$before" ]; then
  targets+=(before)
  start_harbseal before "$(realpath "$before")"
fi
for t in "${targets[@]}"; do wait_for_port "${port[$t]}"; done

body='{"type":"0","slot":"bench","pin":"bench-pin","data":"benchmark"}'
for t in "${targets[@]}"; do
  must_succeed "$build"/harbseal_load_client "${port[$t]}" /ws/sign "$body" "signing on $t"
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
results=$work/results
echo "== /ws/sign type 0, new connection per request; $rounds rounds of $seconds s runs; $(nproc) cores"
for round in $(seq "$rounds"); do
  n=${#targets[@]}
  for i in $(seq 0 $((n - 1))); do
    t=${targets[$(((i + round) % n))]}
    line=$("$build"/harbseal_load_client --port "${port[$t]}" --clients 1 --seconds "$seconds" --path /ws/echo \
      --body '{"data":"x"}' || true)
    echo "round $round $t echo $line"; echo "echo 1 $t $line" >> "$results"
    for clients in 1 16; do
      c0=$(cpu_ticks "${pid[$t]}")
      line=$("$build"/harbseal_load_client --port "${port[$t]}" --clients "$clients" --seconds "$seconds" \
        --path /ws/sign --body "$body" || true)
      c1=$(cpu_ticks "${pid[$t]}")
      echo "round $round $t sign $line cpu_ticks=$((c1 - c0))"
      echo "sign $clients $t $line cpu_ticks=$((c1 - c0))" >> "$results"
    done
  done
  "$build"/harbseal_sign_floor "$work/appdata/quellmar/bench/Auth_bench.pfx" "$work/appdata/quellmar/TP.pfx" \
    bench-pin 200 2>&1 | sed 's/^/floor /' | tee -a "$results"
done

echo
echo "== medians of $rounds rounds"
for t in "${targets[@]}"; do
  printf '%s: server peak memory (VmHWM) %s MiB\n' "$t" \
    "$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/${pid[$t]}/status")"
done
awk -v targets="${targets[*]}" -v hz="$(getconf CLK_TCK)" "$STATS_AWK"'
  $1 == "floor" { cold = cold " " field("cold_ms"); warm = warm " " field("warm_ms"); sign = sign " " field("sign_ms"); next }
  { key = $1 " " $2 " " $3; rps[key] = rps[key] " " field("rps"); p50[key] = p50[key] " " field("p50_ms");
    if (field("requests") > 0) cpu[key] = cpu[key] " " 1000 * field("cpu_ticks") / hz / field("requests") }
  END {
    w = median(warm);
    printf "floor: decode every time %.2f ms, warm key %.2f ms (signature alone %.2f ms) per request\n",
           median(cold), w, median(sign);
    print "| server | clients | req/s | p50 ms | server CPU ms / request | p50 / (echo p50 + warm floor) |";
    nt = split(targets, t, " ");
    for (i = 1; i <= nt; ++i) {
      e = median(p50["echo 1 " t[i]]);
      for (c = 1; c <= 2; ++c) {
        clients = c == 1 ? 1 : 16; key = "sign " clients " " t[i];
        printf "| %s | %d | %.0f | %.2f | %.2f | %s |\n", t[i], clients, median(rps[key]), median(p50[key]),
               median(cpu[key]), clients == 1 ? sprintf("%.2f x (echo p50 %.2f ms)", median(p50[key]) / (e + w), e) : "" } }
  }' "$results"
