#!/usr/bin/env bash
# One command, one table: every operation below against one Harbseal started for the
# run, at 1 and 16 clients, each request a new TCP + TLS 1.3 (X25519, full handshake)
# + WebSocket connection as a page makes it, beside its floor:
#
#   echo          "/ws/echo"
#   soft sign     "/ws/sign", "type" "0" (the user's PKCS#12 files, RSA-2048)
#   card sign     "/ws/sign", "type" "2" (SoftHSM2 standing in for the card)
#   QM envelope   "/ws/QM_Envelope", "type" "0", to a partner of the store
#   CMS sign      "/ws/P7_Sign", "type" "0"
#   XML sign      "/ws/XML_EnvelopingSign", "type" "0"
#
# The floor is the TLS exchange plus the request's own work in one process:
#   - the TLS exchange is measured in the same run by bench/tls_ceiling_server.cpp,
#     a TLS-only server with the same key, group and ticket settings answering 12
#     bytes for 12 on a new connection per request (its throughput at 1 and at 16
#     clients is the echo's floor);
#   - the request's work is harbseal_request_floor: the same request text through
#     the same handler with the same configuration, without server (key cache warm,
#     as the server's is), ms per request;
#   - for card signing the work is C_SignInit + C_Sign alone on a module initialised
#     once with one session logged in (harbseal_card_sign_floor open): the least a
#     card signing costs once the module is kept open. The agent's own card steps in
#     one process (harbseal_request_floor) are shown beside it, and a second card
#     floor: the least a request may do when nothing stays logged in between
#     requests (harbseal_card_sign_floor request: slot list, session, login, key,
#     C_Sign, logout, close on the module kept open), with Harbseal's share of it.
# At 1 client the floor's time per request is the ceiling's plus the work; at 16
# clients the work is spread over the cores (card signing, which takes turns on the
# one card, at most one at a time). "Harbseal / floor" is Harbseal's throughput as a
# share of the floor's. The Node.js "ws" reference (bench/reference/, one worker per
# core) answers the echo beside. Peak memory is the server's VmHWM over the run.
# Runs are short and interleaved; each figure is the median of the rounds.
#
#   [BUILD_DIR=build] [ROUNDS=3] [RUN_SECONDS=3] bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
seconds=${RUN_SECONDS:-3}
softhsm=/usr/lib/softhsm/libsofthsm2.so

bash scripts/deps.sh --test
command -v node >/dev/null || { echo "node is needed for the reference server"; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target harbseal harbseal_load_client harbseal_tls_ceiling_server \
  harbseal_request_floor harbseal_card_sign_floor >/dev/null
(cd bench/reference && [ -d node_modules/ws ] || npm install --no-audit --no-fund --silent)

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The tokens, made now: a SoftHSM2 card, the user's Auth and Conf files and the
# partner store with a partner to seal QM envelopes to.
partner=$(make_bench_tokens "$work")
export SOFTHSM2_CONF=$work/hsm/softhsm2.conf
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

declare -A port pid
port[harbseal]=$(free_port)
mkdir -p "$work/harbseal"
cp "$work/HARBSEL.pem" "$work/harbseal/"
config=$work/harbseal/bench.properties
printf 'WebSocketServer.port = %s\nCard.module = %s\nCertificateFolders.appData = %s\n' \
  "${port[harbseal]}" "$softhsm" "$work/appdata" > "$config"
binary=$(realpath "$build/harbseal")
(cd "$work/harbseal" && exec "$binary" --config="$config" >/dev/null 2>&1) &
pid[harbseal]=$!
port[reference]=$(free_port)
node bench/reference/echo-server.js "$work/key.pem" "$work/cert.pem" "${port[reference]}" >/dev/null &
pid[reference]=$!
port[ceiling]=$(free_port)
"$build"/harbseal_tls_ceiling_server --port "${port[ceiling]}" --pem "$work/HARBSEL.pem" &
pid[ceiling]=$!
for t in harbseal reference ceiling; do wait_for_port "${port[$t]}"; done
sleep 1  # the reference's workers

operations=(echo soft_sign card_sign qm_envelope cms_sign xml_sign)
declare -A path body
bench_requests "$partner"

load() {  # port clients [load client options]
  local p=$1 c=$2
  shift 2
  "$build"/harbseal_load_client --port "$p" --clients "$c" --seconds "$seconds" "$@" || true
}
# Every operation must succeed once before anything is measured.
for op in "${operations[@]}"; do
  must_succeed "$build"/harbseal_load_client "${port[harbseal]}" "${path[$op]}" "${body[$op]}" "$op"
done

results=$work/results
echo "== $rounds rounds of $seconds s runs, new connection per request, $(nproc) cores"
for round in $(seq "$rounds"); do
  for clients in 1 16; do
    line=$(load "${port[ceiling]}" "$clients" --raw); echo "ceiling $clients $line" >> "$results"
    line=$(load "${port[reference]}" "$clients" --path /ws/echo --body '{"data":"benchmark"}')
    echo "reference $clients $line" >> "$results"
    for op in "${operations[@]}"; do
      line=$(load "${port[harbseal]}" "$clients" --path "${path[$op]}" --body "${body[$op]}")
      echo "$op $clients $line" >> "$results"
    done
  done
  for op in "${operations[@]}"; do
    [ "$op" = echo ] && continue
    line=$("$build"/harbseal_request_floor --config "$config" --path "${path[$op]}" --body "${body[$op]}" \
      --requests 100 2>&1)
    echo "floor $op $line" >> "$results"
  done
  echo "cardfloor $("$build"/harbseal_card_sign_floor "$softhsm" 123456 200 open)" >> "$results"
  echo "cardrequest $("$build"/harbseal_card_sign_floor "$softhsm" 123456 200 request)" >> "$results"
  echo "round $round of $rounds done"
done
peak=$(awk '/^VmHWM/ {print $2}' "/proc/${pid[harbseal]}/status")

echo
awk -v cores="$(nproc)" -v peak="$peak" "$STATS_AWK"'
  $1 == "floor" { work[$2] = work[$2] " " field("ms_per_request"); next }
  $1 == "cardfloor" { csign = csign " " field("ms_per_request"); next }
  $1 == "cardrequest" { creq = creq " " field("ms_per_request"); next }
  { key = $1 " " $2; rps[key] = rps[key] " " field("rps"); p50[key] = p50[key] " " field("p50_ms");
    failures[key] += field("failures") }
  END {
    split("echo soft_sign card_sign qm_envelope cms_sign xml_sign", ops, " ");
    split("echo|soft-token sign|card sign|QM envelope|CMS sign|XML sign", names, "|");
    print "| operation | clients | Harbseal req/s (p50 ms) | work in one process | floor req/s | Harbseal / floor |";
    print "|---|---|---|---|---|---|";
    for (o = 1; o <= 6; ++o) for (c = 1; c <= 2; ++c) {
      op = ops[o]; clients = c == 1 ? 1 : 16;
      ceil = median(rps["ceiling " clients]);
      w = op == "echo" ? 0 : op == "card_sign" ? median(csign) : median(work[op]);
      if (clients == 1) floor = 1 / (1 / ceil + w / 1000);
      else {
        floor = 1 / (1 / ceil + w / 1000 / cores);
        if (op == "card_sign" && w > 0 && floor > 1000 / w) floor = 1000 / w;
      }
      h = median(rps[op " " clients]);
      printf "| %s | %d | %.0f (%.2f)%s | %s | %.0f | %.0f %% |\n", names[o], clients, h, median(p50[op " " clients]),
             failures[op " " clients] ? sprintf(", %d failed", failures[op " " clients]) : "",
             op == "echo" ? "-" : sprintf("%.2f ms", w), floor, 100 * h / floor
    }
    for (c = 1; c <= 2; ++c) {
      clients = c == 1 ? 1 : 16;
      printf "| echo, Node.js ws reference | %d | %.0f (%.2f) | - | %.0f | %.0f %% |\n", clients,
             median(rps["reference " clients]), median(p50["reference " clients]), median(rps["ceiling " clients]),
             100 * median(rps["reference " clients]) / median(rps["ceiling " clients])
    }
    printf "\nTLS ceiling (the echo floor): %.0f req/s at 1 client, %.0f at 16.\n",
           median(rps["ceiling 1"]), median(rps["ceiling 16"]);
    printf "Card signing: C_Sign on an open module %.2f ms (its floor'"'"'s work); the agent'"'"'s own card steps in one process %.2f ms.\n",
           median(csign), median(work["card_sign"]);
    w = median(creq); floor = 1 / (1 / median(rps["ceiling 1"]) + w / 1000);
    printf "Card signing with nothing logged in between requests (slot list, session, login, key, C_Sign, logout, close on the open module): %.2f ms; that floor at 1 client %.0f req/s, Harbseal %.0f %% of it.\n",
           w, floor, 100 * median(rps["card_sign 1"]) / floor;
    printf "Harbseal peak memory (VmHWM) over the run: %.1f MiB.\n", peak / 1024
  }' "$results"
