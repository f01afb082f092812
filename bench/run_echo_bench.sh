#!/usr/bin/env bash
# Echo benchmark: "/ws/echo" with a new TCP + TLS + WebSocket connection per request,
# as pages make them, at 1 and 16 clients, with full handshakes and with TLS 1.3
# session resumption. Beside Harbseal, in the same run:
#   reference  a Node.js "ws" echo server over "https", one worker per core;
#   ceiling    a TLS-only server (bench/tls_ceiling_server.cpp) with the same key
#              and ticket settings, answering 12 bytes for 12: what this machine can
#              do with one connection per request and nothing else;
#   wsfloor    TLS plus the WebSocket exchange and nothing else (bench/ws_floor_server.cpp:
#              upgrade, one frame each way, the close), to tell what the protocol
#              costs beyond the ceiling from what Harbseal's own implementation costs;
#   wsfloor+log the same floor writing also 18 log lines per exchange (to /dev/null,
#              as Harbseal's here), one write each, as Harbseal writes for an echo:
#              what any server that writes those lines can reach at best;
#   before     optionally an older harbseal binary (HARBSEAL_BEFORE=path), for
#              before/after figures taken side by side; BEFORE_KEY=rsa gives it an
#              RSA-2048 identity (what older versions generated) while the others
#              use KEY.
# The load client (bench/load_client.cpp) runs on the same cores and negotiates as
# browsers do: TLS 1.3, X25519, AES-128-GCM. Runs are short and interleaved (the order
# of the servers rotates every round); the summary gives the median of the rounds.
#
#   [BUILD_DIR=build] [ROUNDS=5] [RUN_SECONDS=3] [KEY=ec|rsa] [HARBSEAL_BEFORE=...]
#   [BEFORE_KEY=ec|rsa] bench/run_echo_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-5}
seconds=${RUN_SECONDS:-3}
key=${KEY:-ec}
before=${HARBSEAL_BEFORE:-}
before_key=${BEFORE_KEY:-$key}

bash scripts/deps.sh
command -v node >/dev/null || { echo "node is needed for the reference server"; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target harbseal harbseal_load_client harbseal_tls_ceiling_server \
  harbseal_ws_floor_server >/dev/null
(cd bench/reference && [ -d node_modules/ws ] || npm install --no-audit --no-fund --silent)

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
make_identity() {  # kind folder
  local newkey
  case "$1" in
    ec) newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    rsa) newkey=(-newkey rsa:2048) ;;
    *) echo "KEY and BEFORE_KEY are ec or rsa"; exit 2 ;;
  esac
  mkdir -p "$2"
  openssl req -x509 "${newkey[@]}" -nodes -keyout "$2/key.pem" -out "$2/cert.pem" \
    -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  cat "$2/key.pem" "$2/cert.pem" > "$2/HARBSEL.pem"
}
make_identity "$key" "$work"
make_identity "$before_key" "$work/before-identity"

declare -A port pid
start_harbseal() {  # name binary identity-folder
  port[$1]=$(free_port)
  mkdir -p "$work/$1"
  cp "$3/HARBSEL.pem" "$work/$1/"
  printf 'WebSocketServer.port = %s\n' "${port[$1]}" > "$work/$1/bench.properties"
  (cd "$work/$1" && exec "$2" --config="$work/$1/bench.properties" >/dev/null 2>&1) &
  pid[$1]=$!
}
targets=(harbseal)
start_harbseal harbseal "$PWD/$build/harbseal" "$work"
if [ -n "$before" ]; then
  targets+=(before)
  start_harbseal before "$(realpath "$before")" "$work/before-identity"
fi
port[reference]=$(free_port)
node bench/reference/echo-server.js "$work/key.pem" "$work/cert.pem" "${port[reference]}" >/dev/null &
pid[reference]=$!
port[ceiling]=$(free_port)
"$build"/harbseal_tls_ceiling_server --port "${port[ceiling]}" --pem "$work/HARBSEL.pem" &
pid[ceiling]=$!
start_floor() {  # name [--log-lines N]; its log lines go to /dev/null, as Harbseal's do here
  port[$1]=$(free_port)
  "$build"/harbseal_ws_floor_server --port "${port[$1]}" --pem "$work/HARBSEL.pem" "${@:2}" >/dev/null &
  pid[$1]=$!
}
start_floor wsfloor
start_floor wsfloor+log --log-lines 18
targets+=(reference ceiling wsfloor wsfloor+log)
for t in "${targets[@]}"; do wait_for_port "${port[$t]}"; done
sleep 1  # the reference's workers

# CPU time (clock ticks) of a server: its process and, for the reference, its workers.
cpu_ticks() {
  local p total=0
  for p in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
run() {  # target clients mode
  local extra=()
  [ "$1" = ceiling ] && extra+=(--raw)
  [ "$3" = resumed ] && extra+=(--resume)
  "$build"/harbseal_load_client --port "${port[$1]}" --clients "$2" --seconds "$seconds" --path /ws/echo \
    --body '{"data":"benchmark"}' "${extra[@]}"
}
for t in "${targets[@]}"; do
  run "$t" 1 full >/dev/null || { echo "$t does not answer"; exit 1; }
done

results=$work/results
echo "== new connection per /ws/echo request; $rounds rounds of $seconds s runs; key $key${before:+ (before: $before_key)}; $(nproc) cores"
for round in $(seq "$rounds"); do
  for mode in full resumed; do
    for clients in 1 16; do
      n=${#targets[@]}
      for i in $(seq 0 $((n - 1))); do
        t=${targets[$(((i + round) % n))]}
        c0=$(cpu_ticks "${pid[$t]}")
        line="$(run "$t" "$clients" "$mode" || true) cpu_ticks=$(($(cpu_ticks "${pid[$t]}") - c0))"
        echo "round $round $mode $t $line"
        echo "$mode $clients $t $line" >> "$results"
      done
    done
  done
done

echo
echo "== medians of $rounds rounds: requests per second (p50 ms); then the server's CPU time per request"
awk -v targets="${targets[*]}" -v hz="$(getconf CLK_TCK)" "$STATS_AWK"'
  { key = $1 " " $2 " " $3; rps[key] = rps[key] " " field("rps"); p50[key] = p50[key] " " field("p50_ms");
    if (field("tls") != "") tls[$3] = field("tls"); resumed[key] += field("resumed"); count[key] += field("requests");
    if (field("requests") > 0) cpu[key] = cpu[key] " " 1000 * field("cpu_ticks") / hz / field("requests") }
  END {
    nt = split(targets, t, " ");
    header = "| handshakes | clients |";
    for (i = 1; i <= nt; ++i) header = header " " t[i] " |";
    print header " harbseal / ceiling | wsfloor / ceiling | wsfloor+log / ceiling | harbseal / wsfloor |";
    for (m = 1; m <= 2; ++m) for (c = 1; c <= 2; ++c) {
      mode = m == 1 ? "full" : "resumed"; clients = c == 1 ? 1 : 16;
      row = "| " mode " | " clients " |";
      for (i = 1; i <= nt; ++i) {
        key = mode " " clients " " t[i];
        row = row sprintf(" %.0f (%.2f) |", median(rps[key]), median(p50[key]));
      }
      h = median(rps[mode " " clients " harbseal"]); ceil = median(rps[mode " " clients " ceiling"]);
      ws = median(rps[mode " " clients " wsfloor"]); wl = median(rps[mode " " clients " wsfloor+log"]);
      print row sprintf(" %.0f %% | %.0f %% | %.0f %% | %.0f %% |", ceil > 0 ? 100 * h / ceil : 0,
                        ceil > 0 ? 100 * ws / ceil : 0, ceil > 0 ? 100 * wl / ceil : 0, ws > 0 ? 100 * h / ws : 0)
    }
    print "";
    print header " ceiling / harbseal |";
    for (m = 1; m <= 2; ++m) for (c = 1; c <= 2; ++c) {
      mode = m == 1 ? "full" : "resumed"; clients = c == 1 ? 1 : 16;
      row = "| " mode " | " clients " |";
      for (i = 1; i <= nt; ++i) row = row sprintf(" %.2f ms |", median(cpu[mode " " clients " " t[i]]));
      h = median(cpu[mode " " clients " harbseal"]); ceil = median(cpu[mode " " clients " ceiling"]);
      print row sprintf(" %.0f %% |", h > 0 ? 100 * ceil / h : 0)
    }
    print "";
    for (i = 1; i <= nt; ++i) {
      key = "resumed 16 " t[i];
      printf "%s: negotiated %s; resumed handshakes in resumption runs: %.0f %%\n", t[i], tls[t[i]],
             count[key] ? 100 * resumed[key] / count[key] : 0 }
  }' "$results"
