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
# Below the table, for card signing:
#   - the PKCS#11 calls of one "/ws/sign" with "type" "2", by function, counted by a
#     second agent started before the rounds whose card module is
#     bench/pkcs11_timing.cpp wrapping the same SoftHSM2 (the configured module's calls;
#     modules registered with p11-kit left out), over a number of signings after a
#     first, beside the least a signing needs: one slot list, one session, the login,
#     two object searches (the signature certificate, the key), one value read (the
#     certificate, which the answer carries), C_SignInit + C_Sign, the logout, the
#     close;
#   - the APDUs of one warm "/ws/sign" through a genuine PC/SC stack (pcscd, a virtual
#     CAC card, OpenSC; bench/card_apdus.py on tests/e2e/genuine_card.py) beside those
#     of OpenSC's pkcs11-tool doing the same work, counted by the card bridge; skipped,
#     with the reason, where the stack cannot run (it needs root) or with GENUINE=0;
#   - Harbseal's card signing throughput as a share of the second card floor at 1 and
#     16 clients (aim: 0.80).
# HARBSEAL_BINARY measures another agent binary (an older build, say) with this
# build's tools and floors; the "agent's own card steps in one process" are then this
# build's, not that binary's. The load average is printed at the start and the end.
#
#   [BUILD_DIR=build] [ROUNDS=3] [RUN_SECONDS=3] [HARBSEAL_BINARY=path] [GENUINE=0] bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
seconds=${RUN_SECONDS:-3}
softhsm=/usr/lib/softhsm/libsofthsm2.so
# Signings counted per card signing's PKCS#11 calls, after the first, and warm
# "/ws/sign" requests through the genuine card stack.
counted_signings=20
genuine_signings=5

bash scripts/deps.sh --test
command -v node >/dev/null || { echo "node is needed for the reference server"; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(harbseal harbseal_load_client harbseal_tls_ceiling_server harbseal_request_floor harbseal_card_sign_floor
  harbseal_pkcs11_timing)
# The card bridge of the genuine stack is a target where libcacard was found.
if cmake --build "$build" --target help | grep -w vcard_bridge >/dev/null; then targets+=(vcard_bridge); fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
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
binary=$(realpath "${HARBSEAL_BINARY:-$build/harbseal}")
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
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== agent $binary; load average at the start $(load_average)"

# The PKCS#11 calls of a card signing: a second agent, its card module the timing
# module around the same SoftHSM2, whose table of calls is read before and after
# $counted_signings signings (one at a time) that follow a first.
mkdir -p "$work/counted"
cp "$work/HARBSEL.pem" "$work/counted/"
port[counted]=$(free_port)
printf 'WebSocketServer.port = %s\nCard.module = %s\nCertificateFolders.appData = %s\nCard.p11kit = false\n' \
  "${port[counted]}" "$(realpath "$build/libharbseal_pkcs11_timing.so")" "$work/appdata" > "$work/counted/bench.properties"
(cd "$work/counted" && HARBSEAL_TIMED_MODULE=$softhsm HARBSEAL_TIMING_FILE=$work/calls \
  exec "$binary" --config="$work/counted/bench.properties" >/dev/null 2>&1) &
pid[counted]=$!
wait_for_port "${port[counted]}"
must_succeed "$build"/harbseal_load_client "${port[counted]}" "${path[card_sign]}" "${body[card_sign]}" \
  "card signing through the timing module"
cp "$work/calls" "$work/calls.before"
"$build"/harbseal_load_client --port "${port[counted]}" --requests "$counted_signings" --seconds 600 \
  --path "${path[card_sign]}" --body "${body[card_sign]}" > "$work/counted.load"
grep -q "requests=$counted_signings failures=0 " "$work/counted.load" ||
  { echo "counted card signings failed: $(cat "$work/counted.load")"; exit 1; }
# Each line: the function, calls=N ns=N; one line per function of the two tables.
paste -d' ' "$work/calls.before" "$work/calls" | awk -v n="$counted_signings" '
  { split($2, b, "="); split($3, bt, "="); split($5, a, "="); split($6, at, "=");
    if (a[2] - b[2] > 0) printf "pkcs11 %s calls=%g ms=%.4f\n", $1, (a[2] - b[2]) / n, (at[2] - bt[2]) / n / 1e6 }' \
  >> "$results"
kill "${pid[counted]}"
wait "${pid[counted]}" 2>/dev/null || true

# The APDUs of a card signing through the genuine PC/SC stack, against pkcs11-tool's.
if [ "${GENUINE:-1}" = 0 ]; then
  echo "apdus skipped reason=GENUINE=0" >> "$results"
else
  HARBSEAL_BUILD=$(realpath "$build") /usr/bin/python3 bench/card_apdus.py "$binary" "$genuine_signings" >> "$results"
fi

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
awk -v cores="$(nproc)" -v peak="$peak" -v counted="$counted_signings" "$STATS_AWK"'
  $1 == "floor" { work[$2] = work[$2] " " field("ms_per_request"); next }
  $1 == "cardfloor" { csign = csign " " field("ms_per_request"); next }
  $1 == "cardrequest" { creq = creq " " field("ms_per_request"); next }
  $1 == "pkcs11" { callOrder[++ncallOrder] = $2; calls[$2] = field("calls"); callMs[$2] = field("ms"); allMs += field("ms");
                   next }
  $1 == "apdus" { apdus = $0; if ($2 == "skipped") apduSkipped = substr($0, index($0, "reason=") + 7);
                  else for (i = 2; i <= NF; ++i) { split($i, kv, "="); ap[kv[1]] = kv[2] }
                  next }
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

    printf "\nCard signing against the second floor (aim: 0.80 of it):\n";
    print "| clients | Harbseal req/s (p50 ms) | second floor req/s | Harbseal / second floor |";
    print "|---|---|---|---|";
    for (c = 1; c <= 2; ++c) {
      clients = c == 1 ? 1 : 16;
      if (clients == 1) floor = 1 / (1 / median(rps["ceiling 1"]) + w / 1000);
      else {
        floor = 1 / (1 / median(rps["ceiling 16"]) + w / 1000 / cores);
        if (w > 0 && floor > 1000 / w) floor = 1000 / w;
      }
      h = median(rps["card_sign " clients]);
      printf "| %d | %.0f (%.2f) | %.0f | %.2f%s |\n", clients, h, median(p50["card_sign " clients]), floor, h / floor,
             (h / floor >= 0.8 ? "" : " (below the aim)")
    }

    printf "\nPKCS#11 calls per card signing (\"/ws/sign\" type \"2\", SoftHSM2 through bench/pkcs11_timing, %d signings after a first; ms: time in the calls per signing):\n", counted;
    print "| call | Harbseal | ms | least a signing needs |";
    print "|---|---|---|---|";
    nl = split("C_GetSlotList C_OpenSession C_Login C_FindObjectsInit C_FindObjects C_FindObjectsFinal C_GetAttributeValue C_SignInit C_Sign C_Logout C_CloseSession", leastNames, " ");
    split("1 1 1 2 2 2 1 1 1 1 1", leastCounts, " ");
    for (i = 1; i <= nl; ++i) { least[leastNames[i]] = leastCounts[i]; shown[leastNames[i]] = 0 }
    ncalls = 0; nleast = 0;
    for (i = 1; i <= ncallOrder; ++i) {
      f = callOrder[i]; ncalls += calls[f]; nleast += least[f] + 0;
      printf "| %s | %g | %.3f | %d |\n", f, calls[f], callMs[f], least[f] + 0; shown[f] = 1
    }
    for (i = 1; i <= nl; ++i) if (!shown[leastNames[i]]) {
      f = leastNames[i]; nleast += least[f]; printf "| %s | 0 | - | %d |\n", f, least[f]
    }
    printf "| all | %g | %.3f | %d |\n", ncalls, allMs, nleast;
    printf "Harbseal makes %g PKCS#11 calls per card signing against the least %d (%+g).\n", ncalls, nleast, ncalls - nleast;

    printf "\nAPDUs per card signing through the genuine PC/SC stack (pcscd, a virtual CAC card, OpenSC; counted by the card bridge):\n";
    if (apdus == "") print "not measured: bench/card_apdus.py printed nothing.";
    else if (apduSkipped != "") printf "skipped: %s\n", apduSkipped;
    else {
      printf "Harbseal \"/ws/sign\": %s APDUs the first (OpenSC binds the card), %s warm (requests after it: %s; %s).\n",
             ap["agent_first"], ap["agent_warm"], ap["agent_warm_runs"], ap["agent_ins"];
      printf "pkcs11-tool: reading the signature certificate %s APDUs per run; logging in and signing %s per run, of them %s before the login (OpenSC binding the card, the slot list, the session) and %s for the login and the signature (%s).\n",
             ap["tool_cert_run"], ap["tool_sign_run"], ap["tool_before_login"], ap["tool_login_sign"], ap["tool_login_sign_ins"];
      printf "Harbseal warm needs no more APDUs than pkcs11-tool'"'"'s login and signature: %s (%s against %s).\n",
             (ap["agent_warm"] + 0 <= ap["tool_login_sign"] + 0 ? "yes" : "no"), ap["agent_warm"], ap["tool_login_sign"]
    }
  }' "$results"
echo "== load average at the end $(load_average)"
