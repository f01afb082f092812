#!/usr/bin/env bash
# Memory under a long mixed load: one Harbseal (and with HARBSEAL_BEFORE=path an older
# binary beside it, under the same load at the same time, on its own port, HOME and
# card) answers, for MINUTES minutes, CLIENTS clients of each of
#
#   echo          "/ws/echo"
#   soft sign     "/ws/sign", "type" "0" (the user's PKCS#12 files, RSA-2048)
#   card sign     "/ws/sign", "type" "2" (SoftHSM2 standing in for the card)
#   verify        "/ws/XML_Verify" of a signature made at the start
#   list          "/ws/list", "type" "0"
#   XML sign      "/ws/XML_EnvelopingSign", "type" "0"
#
# every request a new TCP + TLS + WebSocket connection, all of them at once (with the
# default 3 clients each, 18 connections: more than the agent's 16 serving threads).
# Every SAMPLE seconds each agent's VmRSS, VmHWM, thread count and malloc arena count
# are written as one line; at the end a table gives them at the start, after the
# warm-up (the first WARMUP seconds) and at 5-minute steps.
#
# The arena count is read from the process's mappings: besides the main arena (the
# brk heap), glibc gives each further arena a heap of its own, a mapping of 64 MiB
# aligned to 64 MiB (read and written as far as used, the rest inaccessible).
#
# The load and both agents run under nice 19, so that the machine stays usable; the
# figures are memory, not speed.
#
# HARBSEAL=path runs another binary than the build's as "harbseal".
#
#   [BUILD_DIR=build] [MINUTES=20] [CLIENTS=3] [SAMPLE=10] [WARMUP=120] [HARBSEAL=path] \
#   [HARBSEAL_BEFORE=path] [OUT=file] bench/run_memory_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${BUILD_DIR:-build}
minutes=${MINUTES:-20}
clients=${CLIENTS:-3}
sample=${SAMPLE:-10}
warmup=${WARMUP:-120}
before=${HARBSEAL_BEFORE:-}
softhsm=/usr/lib/softhsm/libsofthsm2.so

bash scripts/deps.sh --test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice cmake --build "$build" -j 2 --target harbseal harbseal_load_client >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
out=${OUT:-$work/samples}

# Each agent gets its own card, user files, HOME and port; the TLS identity is shared.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/HARBSEL.pem"

declare -A port pid
start_harbseal() {  # name binary
  local dir=$work/$1
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  make_bench_tokens "$dir" >/dev/null
  cp "$work/HARBSEL.pem" "$dir/"
  port[$1]=$(free_port)
  printf 'WebSocketServer.port = %s\nCard.module = %s\nCertificateFolders.appData = %s\n' \
    "${port[$1]}" "$softhsm" "$dir/appdata" > "$dir/bench.properties"
  (cd "$dir" && HOME=$dir/home XDG_RUNTIME_DIR=$dir/run SOFTHSM2_CONF=$dir/hsm/softhsm2.conf \
     exec nice -n 19 "$2" --config="$dir/bench.properties" >/dev/null 2>&1) &
  pid[$1]=$!
}
targets=(harbseal)
start_harbseal harbseal "$(realpath "${HARBSEAL:-$build/harbseal}")"
if [ -n "$before" ]; then
  targets+=(before)
  start_harbseal before "$(realpath "$before")"
fi
for t in "${targets[@]}"; do wait_for_port "${port[$t]}"; done

operations=(echo soft_sign card_sign verify list xml_sign)
declare -A path body
bench_requests ""
path[verify]=/ws/XML_Verify
# The document each agent verifies: one it signed now (each has its own CA).
declare -A verify_body
for t in "${targets[@]}"; do
  signed=$("$build"/harbseal_load_client --port "${port[$t]}" --requests 1 --path "${path[xml_sign]}" \
    --body "${body[xml_sign]}" --show-answer | head -1 |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["signature"])')
  verify_body[$t]=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"type":"0","slot":"bench","pin":"pass1234","sign":sys.argv[1]}))' "$signed")
done
request_body() {  # target operation
  if [ "$2" = verify ]; then echo "${verify_body[$1]}"; else echo "${body[$2]}"; fi
}
for t in "${targets[@]}"; do
  for op in "${operations[@]}"; do
    must_succeed "$build"/harbseal_load_client "${port[$t]}" "${path[$op]}" "$(request_body "$t" "$op")" "$op on $t"
  done
done

# The number of further arenas: heaps of 64 MiB at 64 MiB boundaries.
arenas() {  # pid
  perl -ne 'my ($s, $e, $p, $f) = /^(\w+)-(\w+) (\S+) \S+ \S+ \S+\s*(\S*)/ or next; ($s, $e) = (hex $s, hex $e);
            $n++ if $open && $f eq "" && $p eq "---p" && $s == $end && $e == $start + 64 * 2**20;
            $open = $f eq "" && $p =~ /^rw/ && $s % (64 * 2**20) == 0; $start = $s if $open; $end = $e;
            END { print $n + 0, "\n" }' "/proc/$1/maps" 2>/dev/null || echo 0
}
sample_line() {  # elapsed
  local line="t=$1"
  for t in "${targets[@]}"; do
    local status=/proc/${pid[$t]}/status
    line+=" $t.rss_kib=$(awk '/^VmRSS/ {print $2}' "$status") $t.hwm_kib=$(awk '/^VmHWM/ {print $2}' "$status")"
    line+=" $t.threads=$(awk '/^Threads/ {print $2}' "$status") $t.arenas=$(( $(arenas "${pid[$t]}") + 1 ))"
  done
  echo "$line" | tee -a "$out"
}

seconds=$((minutes * 60))
loads=()
echo "== $minutes min, ${#operations[@]} operations x $clients clients on each of: ${targets[*]}; samples in $out"
: > "$out"
sample_line 0
for t in "${targets[@]}"; do
  for op in "${operations[@]}"; do
    nice -n 19 "$build"/harbseal_load_client --port "${port[$t]}" --clients "$clients" --seconds "$seconds" \
      --path "${path[$op]}" --body "$(request_body "$t" "$op")" > "$work/load.$t.$op" 2>&1 &
    loads+=($!)
  done
done
start=$(date +%s)
while :; do
  sleep "$sample"
  elapsed=$(( $(date +%s) - start ))
  [ "$elapsed" -ge "$seconds" ] && break
  sample_line "$elapsed"
done
sample_line "$elapsed"
wait "${loads[@]}" || true
echo
for t in "${targets[@]}"; do
  for op in "${operations[@]}"; do echo "$t $op $(cat "$work/load.$t.$op")"; done
done

echo
awk -v warmup="$warmup" -v targets="${targets[*]}" '
  function field(name,   i, kv) {
    for (i = 1; i <= NF; ++i) if (split($i, kv, "=") == 2 && kv[1] == name) return kv[2]
    return "" }
  { t = field("t"); n = split(targets, names, " ");
    for (i = 1; i <= n; ++i) { rss[t, i] = field(names[i] ".rss_kib"); ar[t, i] = field(names[i] ".arenas") }
    times[++count] = t }
  END {
    header = "| time |"; rule = "|---|";
    for (i = 1; i <= n; ++i) { header = header " " names[i] " RSS MiB (arenas) |"; rule = rule "---|" }
    print header; print rule;
    next_mark = 300; warm = 0;
    for (c = 1; c <= count; ++c) {
      t = times[c]; label = "";
      if (c == 1) label = "start";
      else if (!warm && t >= warmup) { label = sprintf("after warm-up (%d s)", t); warm = 1 }
      else if (t >= next_mark || c == count) label = sprintf("%d min", int(t / 60 + 0.5));
      if (t >= next_mark) while (next_mark <= t) next_mark += 300;
      if (label == "") continue;
      line = "| " label " |";
      for (i = 1; i <= n; ++i) line = line sprintf(" %.1f (%d) |", rss[t, i] / 1024, ar[t, i]);
      print line
    }
  }' "$out"
