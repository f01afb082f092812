#!/usr/bin/env bash
# Echo benchmark: Harbseal versus a reference secure WebSocket echo server (Node.js
# "ws" over "https"), a new TLS connection per request, at 1 and 16 clients, plus
# the handshake-bound ceiling of this machine for the same key.
#   bench/run_echo_bench.sh [requests-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-3000}

bash scripts/deps.sh
command -v node >/dev/null || { echo "node is needed for the reference server"; exit 1; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target harbseal harbseal_load_client >/dev/null
(cd bench/reference && [ -d node_modules/ws ] || npm install --no-audit --no-fund --silent)

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
hport=$(free_port); rport=$(free_port)
printf 'WebSocketServer.port = %s\n' "$hport" > "$work/bench.properties"
(cd "$work" && exec "$OLDPWD/build/harbseal" --config="$work/bench.properties" >/dev/null 2>&1) &
node bench/reference/echo-server.js "$work/key.pem" "$work/cert.pem" "$rport" >/dev/null &
for p in "$hport" "$rport"; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null && break; sleep 0.1; done
done

run() { build/harbseal_load_client --port "$1" --clients "$2" --requests "$3" --path /ws/echo; }
rps_of() { sed -n 's/.*rps=\([0-9.]*\).*/\1/p'; }

echo "== new TLS + WebSocket connection per /ws/echo request, $requests requests per run"
declare -A result
for clients in 1 16; do
  h=$(run "$hport" "$clients" "$requests"); r=$(run "$rport" "$clients" "$requests")
  echo "harbseal  $h"; echo "reference $r"
  result[h$clients]=$(echo "$h" | rps_of); result[r$clients]=$(echo "$r" | rps_of)
  awk -v a="${result[h$clients]}" -v b="${result[r$clients]}" -v c="$clients" \
    'BEGIN { printf "clients=%d harbseal/reference = %.2f\n", c, a / b }'
done

# Handshake-bound ceiling: each full handshake costs the server one RSA-2048
# signature and one X25519 key agreement; OpenSSL alone on all cores.
cores=$(nproc)
sign=$(openssl speed -seconds 3 -multi "$cores" rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6}')
x25519=$(openssl speed -seconds 3 -multi "$cores" ecdhx25519 2>/dev/null | awk '/X25519/ {print $NF}' | tail -1)
awk -v s="$sign" -v x="$x25519" -v h16="${result[h16]}" -v c="$cores" 'BEGIN {
  ceiling = 1 / (1 / s + 1 / x);
  printf "handshake ceiling (%d cores): RSA-2048 sign %.0f/s, X25519 %.0f/s => %.0f handshakes/s\n", c, s, x, ceiling;
  printf "harbseal at 16 clients = %.0f%% of the ceiling\n", 100 * h16 / ceiling }'
