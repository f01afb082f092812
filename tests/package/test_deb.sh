#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` in the build folder makes it; it is installed with
# dpkg into a temporary root, the installed program runs, and dpkg removes it again.
# Usage: test_deb.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/harbseal_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "no single harbseal_*.deb"; ls -l "$work/out"; exit 1; }
deb=${debs[0]}
dpkg-deb --info "$deb"

depends=$(dpkg-deb --field "$deb" Depends)
for lib in libpoco libssl3 libpcsclite; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
recommends=$(dpkg-deb --field "$deb" Recommends)
for tool in pcscd libnss3-tools pinentry; do
  [[ $recommends == *"$tool"* ]] || fail "Recommends lacks $tool: $recommends"
done
[[ $(dpkg-deb --field "$deb" Description | wc -l) -gt 5 ]] || fail "no long description"

# Debian's policy checker: no error and no warning.
if command -v lintian >/dev/null; then
  report=$(lintian --fail-on none "$deb" 2>&1)
  echo "$report"
  grep -E '^[EW]: ' <<<"$report" && fail "lintian reports errors or warnings"
else
  echo "lintian is not installed: policy check skipped"
fi

# A dpkg database of its own: the temporary root is a system of its own for dpkg; the
# libraries the package depends on come from this machine, hence --force-depends.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
[[ $(dpkg --root="$root" -s harbseal) == *$'\nStatus: install ok installed'* ]] || fail "dpkg does not show it installed"

# The token library sits in the program's private folder, out of the library search.
library=
for candidate in "$root"/usr/lib/*/harbseal/libcorvexiabasic.so "$root"/usr/lib/harbseal/libcorvexiabasic.so; do
  [[ -f $candidate ]] && library=${candidate#"$root"/}
done
[[ -n $library ]] || fail "the token library is not in a private library folder"
[[ ! -e $root/usr/lib/libcorvexiabasic.so ]] || fail "the token library is still in /usr/lib"
for file in usr/bin/harbseal "$library" usr/include/corvexia/CorvexiaBasic.h \
            usr/share/harbseal/HTMLFile.html usr/share/harbseal/harbseal.js usr/share/harbseal/harbseal.d.ts \
            usr/share/harbseal/harbseal.mjs usr/share/harbseal/harbseal.d.mts \
            usr/share/doc/harbseal/protocol.md usr/share/doc/harbseal/README.md usr/share/doc/harbseal/differences.md \
            usr/share/doc/harbseal/examples/local-network-access-policy.json \
            usr/share/doc/harbseal/copyright usr/share/doc/harbseal/changelog.gz usr/share/man/man1/harbseal.1.gz \
            usr/lib/systemd/user/harbseal.service usr/lib/systemd/user/harbseal.socket \
            usr/lib/systemd/user/harbseal-activated.service; do
  [[ -f $root/$file ]] || fail "$file is not installed"
done
# The policy example is what Chromium reads from /etc/chromium/policies/managed/.
/usr/bin/python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); assert p["LocalNetworkAccessAllowedForUrls"]' \
  "$root/usr/share/doc/harbseal/examples/local-network-access-policy.json" || fail "the policy example is no policy"
units=$root/usr/lib/systemd/user
grep -qx "ExecStart=/usr/bin/harbseal" "$units/harbseal.service" \
  || fail "the unit does not start /usr/bin/harbseal: $(grep ExecStart "$units/harbseal.service")"
grep -qx "ExecStart=/usr/bin/harbseal --idle-exit=600" "$units/harbseal-activated.service" \
  || fail "the activated unit: $(grep ExecStart "$units/harbseal-activated.service")"
grep -qx "ListenStream=127.0.0.1:9991" "$units/harbseal.socket" || fail "the socket unit does not listen on 9991"
# The units as systemd reads them, with the program at the path they name.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units"
  for unit in harbseal.service harbseal.socket harbseal-activated.service; do
    sed "s|^ExecStart=/usr/bin/harbseal|ExecStart=$root/usr/bin/harbseal|" "$units/$unit" >"$work/units/$unit"
  done
  (cd "$work/units" && systemd-analyze verify --man=no ./harbseal.service ./harbseal.socket \
    ./harbseal-activated.service) || fail "systemd-analyze verify finds fault with the units"
  systemd-analyze security --offline=true "$work/units/harbseal.service" | tail -1
fi
MANPAGER=cat man -l "$root/usr/share/man/man1/harbseal.1.gz" 2>&1 | grep -q -- "--install-trust" \
  || fail "the manual page does not read"
# The installed page carries the client inline and loads nothing else.
grep -q '<script src="harbseal.js"' "$root/usr/share/harbseal/HTMLFile.html" && fail "the page still loads harbseal.js"
grep -q "function createClient" "$root/usr/share/harbseal/HTMLFile.html" || fail "the page lacks the client"

# The installed program finds the installed library beside it (../lib) and runs.
# (ldd's output is read whole first: grep -q stopping early would end ldd with
# SIGPIPE, which pipefail counts as a failure.)
libraries=$(ldd "$root/usr/bin/harbseal")
[[ $libraries == *"$root/usr/bin/../${library#usr/}"* ]] \
  || { echo "$libraries"; fail "the program does not use the installed library"; }
help=$("$root/usr/bin/harbseal" --help) || fail "harbseal --help ended with $?"
[[ $help == *"display help information on command line arguments"* ]] || fail "unexpected help: $help"
# The manual page names exactly the options --help lists (the left column of its
# table), each in its OPTIONS section.
help_options=$(sed -nE 's/^ *(-[a-zA-Z][^ ,]*, )?--([a-z][a-z-]*).*/\2/p' <<<"$help" | sort -u)
man_options=$(zcat "$root/usr/share/man/man1/harbseal.1.gz" | sed -n '/^\.SH OPTIONS/,/^\.SH /p' \
  | sed -nE 's/^\.BI? (\\-\\-[a-z\\-]+).*/\1/p' | sed 's/\\-/-/g; s/^--//' | sort -u)
[[ -n $help_options && $help_options == "$man_options" ]] \
  || fail "the manual page and --help name different options: $(diff <(echo "$help_options") <(echo "$man_options"))"

# The installed agent serves the installed console page (found beside the program,
# under its prefix), with its security headers.
port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
printf 'WebSocketServer.port = %s\n' "$port" >"$work/agent.properties"
mkdir -p "$work/run"
(cd "$work/run" && XDG_CONFIG_HOME="$work/config" exec "$root/usr/bin/harbseal" --config="$work/agent.properties") \
  >"$work/agent.out" 2>&1 &
agent=$!
page=$(/usr/bin/python3 - "$port" <<'PY'
import http.client, ssl, sys, time
ctx = ssl.create_default_context(cafile=None)
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
for _ in range(300):
    try:
        conn = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[1]), context=ctx, timeout=5)
        conn.request("GET", "/")
        r = conn.getresponse()
        print(r.getheader("X-Frame-Options"), r.read().decode()[:400].replace("\n", " "))
        break
    except OSError:
        time.sleep(0.1)
PY
)
kill "$agent"; wait "$agent" || true
[[ $page == DENY*"<title>Harbseal console</title>"* ]] || { cat "$work/agent.out"; fail "the installed agent does not serve the console page: $page"; }

dpkg --root="$root" --force-depends --force-script-chrootless -r harbseal >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
[[ ! -e $root/usr/bin/harbseal && ! -e $root/usr/share/harbseal/HTMLFile.html ]] || fail "files left after removal"
dpkg --root="$root" -s harbseal 2>/dev/null | grep -q "^Status: install ok installed" && fail "still installed"
echo "package test passed: $(basename "$deb")"
