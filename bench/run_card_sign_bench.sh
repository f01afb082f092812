#!/usr/bin/env bash
# "/ws/sign" with "type" "2" (the card, SoftHSM2 standing in for it): a new TCP + TLS
# + WebSocket connection per request (full handshakes) at 1 and 4 clients, beside
# the floor: the TLS + WebSocket exchange itself ("/ws/echo" p50 at 1 client) plus
# the same module calls made in one process, once per request
# (harbseal_card_sign_floor agent: the agent's own card steps without the server -
# module loaded, reader list, card-key object, login, signature, module unloaded).
# For scale, the least a card signing needs is measured too (harbseal_card_sign_floor
# reload: load, C_Initialize, slot list, session, login, find the key, C_Sign, log
# out, close, C_Finalize, unload). Card requests take turns on the one card lock, so
# more clients queue rather than sign in parallel. With HARBSEAL_BEFORE=path an older
# binary runs beside.
#
#   [BUILD_DIR=build] [ROUNDS=5] [RUN_SECONDS=3] [HARBSEAL_BEFORE=...] bench/run_card_sign_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-5}
seconds=${RUN_SECONDS:-3}
before=${HARBSEAL_BEFORE:-}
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
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

declare -A port
start_harbseal() {  # name binary
  port[$1]=$(free_port)
  mkdir -p "$work/$1"
  cp "$work/HARBSEL.pem" "$work/$1/"
  printf 'WebSocketServer.port = %s\nCard.module = %s\n' "${port[$1]}" "$softhsm" > "$work/$1/bench.properties"
  (cd "$work/$1" && exec "$2" --config="$work/$1/bench.properties" >/dev/null 2>&1) &
}
targets=(harbseal)
start_harbseal harbseal "$PWD/$build/harbseal"
if [ -n "$before" ]; then
  targets+=(before)
  start_harbseal before "$(realpath "$before")"
fi
for t in "${targets[@]}"; do wait_for_port "${port[$t]}"; done

body='{"type":"2","slot":0,"pin":"'$pin'","data":"benchmark"}'
for t in "${targets[@]}"; do
  must_succeed "$build"/harbseal_load_client "${port[$t]}" /ws/sign "$body" "card signing on $t"
done

results=$work/results
echo "== /ws/sign type 2 on SoftHSM2, new connection per request; $rounds rounds of $seconds s runs"
for round in $(seq "$rounds"); do
  n=${#targets[@]}
  for i in $(seq 0 $((n - 1))); do
    t=${targets[$(((i + round) % n))]}
    line=$("$build"/harbseal_load_client --port "${port[$t]}" --clients 1 --seconds "$seconds" --path /ws/echo \
      --body '{"data":"x"}' || true)
    echo "round $round $t echo $line"; echo "echo 1 $t $line" >> "$results"
    for clients in 1 4; do
      line=$("$build"/harbseal_load_client --port "${port[$t]}" --clients "$clients" --seconds "$seconds" \
        --path /ws/sign --body "$body" || true)
      echo "round $round $t sign $line"; echo "sign $clients $t $line" >> "$results"
    done
  done
  echo "floor $("$build"/harbseal_card_sign_floor "$softhsm" "$pin" 200 agent 2>&1)" | tee -a "$results"
  echo "least $("$build"/harbseal_card_sign_floor "$softhsm" "$pin" 200 reload)" | tee -a "$results"
done

echo
echo "== medians of $rounds rounds"
awk -v targets="${targets[*]}" "$STATS_AWK"'
  $1 == "floor" { floor = floor " " field("ms_per_request"); next }
  $1 == "least" { least = least " " field("ms_per_request"); next }
  { key = $1 " " $2 " " $3; rps[key] = rps[key] " " field("rps"); p50[key] = p50[key] " " field("p50_ms") }
  END {
    f = median(floor);
    printf "floor: the agent'"'"'s card steps in one process %.2f ms per request (the least a card signing needs: %.2f ms)\n", f, median(least);
    print "| server | clients | req/s | p50 ms | p50 / (echo p50 + floor) |";
    nt = split(targets, t, " ");
    for (i = 1; i <= nt; ++i) {
      e = median(p50["echo 1 " t[i]]);
      for (c = 1; c <= 2; ++c) {
        clients = c == 1 ? 1 : 4; key = "sign " clients " " t[i];
        printf "| %s | %d | %.0f | %.2f | %s |\n", t[i], clients, median(rps[key]), median(p50[key]),
               clients == 1 ? sprintf("%.2f x (echo p50 %.2f ms)", median(p50[key]) / (e + f), e) : "queued on the card lock" } }
  }' "$results"
