# What the benchmark scripts share; sourced, not run.

# A free TCP port on the loopback interface.
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# Waits up to 10 s until something listens on the loopback port.
wait_for_port() {
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# awk functions for the result lines (words, then name=value pairs):
#   field(name)   the value of name=... on the current line, "" when absent;
#   median(list)  the median of a space-separated list of numbers.
STATS_AWK='
  function field(name,   i, kv) {
    for (i = 1; i <= NF; ++i) if (split($i, kv, "=") == 2 && kv[1] == name) return kv[2]
    return "" }
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ");
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
'

# One request before anything is measured: a benchmark of failing requests means
# nothing. Shows the answer and exits when it does not report success.
#   must_succeed LOAD_CLIENT PORT PATH BODY WHAT
must_succeed() {
  "$1" --port "$2" --requests 1 --path "$3" --body "$4" >/dev/null && return 0
  echo "$5 fails:"
  "$1" --port "$2" --requests 1 --path "$3" --body "$4" --show-answer
  exit 1
}
