#!/usr/bin/env bash
# "/ws/sign" with "type" "2" (the card, SoftHSM2 standing in for it): a new TLS +
# WebSocket connection per request at 1 and 4 clients, beside the floor: the same
# PKCS#11 calls (C_Initialize, session, login, C_Sign, C_Finalize) made directly on
# the module in one process, once per request. Card requests take turns on the one
# card lock, so more clients queue rather than sign in parallel.
#   [BUILD_DIR=build] bench/run_card_sign_bench.sh [requests-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-500}
build=${BUILD_DIR:-build}
softhsm=/usr/lib/softhsm/libsofthsm2.so

bash scripts/deps.sh --test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target harbseal harbseal_load_client harbseal_card_sign_floor >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
# A card made now: a SoftHSM2 token with its signing key and certificate under "SIGN".
PYTHONPATH=tests/e2e /usr/bin/python3 -c 'import sys, card_token; card_token.SoftHsmCard(sys.argv[1])' "$work/hsm"
export SOFTHSM2_CONF=$work/hsm/softhsm2.conf
pin=123456
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=localhost 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
printf 'WebSocketServer.port = %s\nCard.module = %s\n' "$port" "$softhsm" > "$work/bench.properties"
(cd "$work" && exec "$OLDPWD/$build/harbseal" --config="$work/bench.properties" >/dev/null 2>&1) &
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

body='{"type":"2","slot":0,"pin":"'$pin'","data":"benchmark"}'
# One request first: the benchmark is only meaningful when card signing succeeds.
PYTHONPATH=tests/e2e /usr/bin/python3 - "$port" "$body" <<'PY'
import asyncio, json, ssl, sys, websockets
async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ws = await websockets.connect(f"wss://127.0.0.1:{sys.argv[1]}/ws/sign", ssl=ctx)
    await ws.send(sys.argv[2]); answer = json.loads(await ws.recv())
    try:
        await ws.close()
    except websockets.exceptions.ConnectionClosed:
        pass  # the agent closes without a close frame
    assert answer["success"] and answer["data"]["signature"], answer
asyncio.run(main())
PY

run() { "$build"/harbseal_load_client --port "$port" --clients "$1" --requests "$requests" --path "$2" --body "$3"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

echo "== /ws/sign type 2 on SoftHSM2, new TLS + WebSocket connection per request, $requests requests per run"
echo1=$(run 1 /ws/echo '{"data":"x"}')
echo "echo  clients=1: $echo1"
for clients in 1 4; do
  line=$(run "$clients" /ws/sign "$body")
  echo "sign  $line"
  eval "rps$clients=$(echo "$line" | field rps) p50_$clients=$(echo "$line" | field p50_ms)"
done
floor=$("$build"/harbseal_card_sign_floor "$softhsm" "$pin" 200 | field ms_per_request)
reload=$("$build"/harbseal_card_sign_floor "$softhsm" "$pin" 200 reload | field ms_per_request)
awk -v e="$(echo "$echo1" | field p50_ms)" -v f="$floor" -v l="$reload" -v s1="$p50_1" -v r1="$rps1" \
    -v r4="$rps4" 'BEGIN {
  printf "floor: module calls %.2f ms/request (%.2f ms with the module loaded per request); exchange (/ws/echo p50) %.2f ms\n", f, l, e;
  printf "clients=1: %.1f req/s, p50 %.2f ms = %.2f x (exchange + floor with reload)\n", r1, s1, s1 / (e + l);
  printf "clients=4: %.1f req/s (card requests are serialised by the card lock)\n", r4 }'
