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

# The tokens the benchmarks sign with, made in FOLDER: a SoftHSM2 card (FOLDER/hsm,
# its signing key and certificate under "SIGN"), the user "bench"'s Auth and Conf
# files (password pass1234) and the partner store with the CA and a partner, under
# FOLDER/appdata. Prints the partner's serial number (hex).
#   make_bench_tokens FOLDER
make_bench_tokens() {
  PYTHONPATH=tests/e2e /usr/bin/python3 - "$1" <<'EOF'
import os, sys
import pki
from card_token import SoftHsmCard
work = sys.argv[1]
SoftHsmCard(os.path.join(work, "hsm"))
ca = pki.issue(pki.cn("Bench CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
user = pki.issue(pki.cn("Bench User"), ca, usages=("digital_signature", "content_commitment"))
conf = pki.issue(pki.cn("Bench User"), ca, usages=("key_encipherment", "data_encipherment"))
partner = pki.issue(pki.cn("Bench Partner"), ca, usages=("key_encipherment", "data_encipherment"))
q = os.path.join(work, "appdata", "quellmar")
os.makedirs(os.path.join(q, "bench"))
pki.write_pfx(os.path.join(q, "bench", "Auth_bench.pfx"), "pass1234", user)
pki.write_pfx(os.path.join(q, "bench", "Conf_bench.pfx"), "pass1234", conf)
pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[ca, partner])
print(partner.serial_hex)
EOF
}

# The benchmarks' requests by operation, on the tokens of make_bench_tokens: fills
# the caller's associative arrays `path` and `body` (declare -A path body first).
#   bench_requests PARTNER_SERIAL
bench_requests() {
  local files='"type":"0","slot":"bench","pin":"pass1234"'
  path[echo]=/ws/echo;                   body[echo]='{"data":"benchmark"}'
  path[soft_sign]=/ws/sign;              body[soft_sign]="{$files,\"data\":\"benchmark\"}"
  path[card_sign]=/ws/sign;              body[card_sign]='{"type":"2","slot":0,"pin":"123456","data":"benchmark"}'
  path[qm_envelope]=/ws/QM_Envelope;     body[qm_envelope]="{$files,\"data\":\"62656e63686d61726b\",\"remoteDn\":\"$1\"}"
  path[cms_sign]=/ws/P7_Sign;            body[cms_sign]="{$files,\"data\":\"benchmark\"}"
  path[xml_sign]=/ws/XML_EnvelopingSign; body[xml_sign]="{$files,\"data\":\"<order id=\\\"1\\\">benchmark</order>\"}"
  path[list]=/ws/list;                   body[list]='{"type":"0"}'
}
