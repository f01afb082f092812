"""APDUs per card signing through the genuine PC/SC card stack (tests/e2e/genuine_card.py:
pcscd in a private network namespace, a virtual CAC card bridged into a vpcd reader,
OpenSC's PKCS#11 module), counted by the card bridge:

  - the agent (BINARY, Card.module = OpenSC): "/ws/sign" with "type" "2", the first
    request (OpenSC binds the card) and WARM requests after it, one at a time;
  - OpenSC's pkcs11-tool doing the same work: one run that reads the signature
    certificate (--read-object) and one that logs in and signs it (--login --sign,
    SHA-256 with RSA, the key of the signature certificate). The signing run is given
    its PIN on its terminal once it waits for it, so that its APDUs split into those
    before the login (OpenSC's start, which binds the card, the slot list, the session)
    and those of the login and the signature (C_Login, the key, C_Sign and the end of
    the run). Every run is made twice and the second counted, as the agent's warm
    requests are.

Prints one line for bench/run.sh, words then name=value pairs:
  apdus agent_first=N agent_warm=N agent_warm_runs=N,N,... tool_cert_run=N
        tool_sign_run=N tool_before_login=N tool_login_sign=N
        agent_ins=NAME:N,... tool_login_sign_ins=NAME:N,...
(agent_warm the median of the warm requests; the _ins lists the instructions of the
last warm request and of pkcs11-tool's login and signature), or, when the stack cannot
run here (not root, packages or the bridge missing):
  apdus skipped reason=WHY (the rest of the line)

  HARBSEAL_BUILD=build /usr/bin/python3 bench/card_apdus.py BINARY [WARM]"""

import collections
import os
import pty
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

# CAC and ISO 7816 instructions by their INS byte, for the breakdown.
INSTRUCTIONS = {"a4": "SELECT", "20": "VERIFY", "42": "SIGN", "36": "GET_CERT", "52": "READ_BUFFER",
                "56": "GET_PROPERTIES", "4c": "GET_ACR", "c0": "GET_RESPONSE", "ca": "GET_DATA",
                "cb": "GET_DATA", "b0": "READ_BINARY", "84": "GET_CHALLENGE"}


def skip(reason):
    print("apdus skipped reason=" + reason)
    sys.exit(0)


try:
    import genuine_card
    from genuine_card import OPENSC, PIN
    from harness import Server
except ImportError as missing:  # the tests' Python packages
    skip(f"{missing.name} is missing (scripts/deps.sh --test)")

TOOL = ["pkcs11-tool", "--module", OPENSC]


def instructions(card, since):
    """The instructions of the APDUs the card answered after the first `since`, by name."""
    counted = collections.Counter()
    for command, _ in card.apdus()[since:]:
        ins = command[2:4].lower()
        counted[INSTRUCTIONS.get(ins, "INS_" + ins)] += 1
    return ",".join(f"{name}:{count}" for name, count in sorted(counted.items()))


def counted(card, action):
    """The APDUs the card answers while `action` runs, and where its log started."""
    since = len(card.apdus())
    before = card.apdu_count()
    action()
    return card.apdu_count() - before, since


def signature_certificate_id(card, env):
    """The PKCS#11 id under which OpenSC shows the card's signature certificate (the CAC
    emulation numbers the certificates its own way), found by its serial number."""
    listed = subprocess.run(TOOL + ["--list-objects", "--type", "cert"], env=env, check=True,
                            capture_output=True, text=True, timeout=120).stdout
    serial = card.sign.serial_hex.upper().lstrip("0")
    found = None
    for line in listed.splitlines():
        name, _, value = line.strip().partition(":")
        if name == "serial":
            found = value.strip().upper().lstrip("0") == serial
        elif name == "ID" and found:
            return value.strip()
    raise RuntimeError(f"OpenSC shows no certificate with serial number {serial}:\n{listed}")


def waiting_for_pin(process):
    """True once `process` waits in read() on its standard input (pkcs11-tool asking for
    the PIN); raises when it ended."""
    if process.poll() is not None:
        raise RuntimeError(f"pkcs11-tool ended with {process.returncode} before it asked for the PIN")
    try:
        with open(f"/proc/{process.pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == "0" and int(fields[1], 16) == 0


def pkcs11_tool_counts(card, env, folder):
    """pkcs11-tool's APDUs for the agent's work: its run that reads the signature
    certificate, its run that logs in and signs, and that run split at the PIN."""
    key_id = signature_certificate_id(card, env)
    data = os.path.join(folder, "data")
    with open(data, "wb") as f:
        f.write(b"benchmark")
    read_cert = TOOL + ["--read-object", "--type", "cert", "--id", key_id,
                        "--output-file", os.path.join(folder, "cert.der")]
    sign = TOOL + ["--login", "--sign", "--id", key_id, "--mechanism", "SHA256-RSA-PKCS",
                   "--input-file", data, "--output-file", os.path.join(folder, "signature")]

    def run(args):
        subprocess.run(args, env=env, check=True, capture_output=True, timeout=120)

    counts = {}
    for _ in range(2):  # the second runs are counted
        counts["cert_run"], _ = counted(card, lambda: run(read_cert))
        counts["sign_run"], _ = counted(card, lambda: run(sign + ["--pin", PIN]))
        # pkcs11-tool reads a PIN only from a terminal: a pseudo-terminal of its own.
        controller, terminal = pty.openpty()
        before = card.apdu_count()
        try:
            process = subprocess.Popen(sign, env=env, stdin=terminal, stdout=terminal, stderr=terminal)
            try:
                genuine_card._wait_for(lambda: waiting_for_pin(process), "pkcs11-tool to ask for the PIN", 120)
                counts["before_login"] = card.apdu_count() - before
                since = len(card.apdus())
                os.write(controller, (PIN + "\n").encode())
                process.wait(timeout=120)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        finally:
            os.close(terminal)
            os.close(controller)
        if process.returncode != 0:
            raise RuntimeError(f"pkcs11-tool's signing ended with {process.returncode}")
        counts["login_sign"] = card.apdu_count() - before - counts["before_login"]
        counts["login_sign_ins"] = instructions(card, since)
    return counts


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    warm = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    reason = genuine_card.unavailable()
    if reason:
        skip(reason)
    stack = genuine_card.CardStack()
    try:
        card = stack.make_card("Bench Holder", 0)
        request = {"type": "2", "slot": 0, "pin": PIN, "data": "benchmark"}
        server = Server(config={"Card.module": OPENSC}, env=stack.pcsc_env(), binary=binary).start()
        try:
            def sign():
                answer = server.call("/ws/sign", request, timeout=120)
                if not answer.get("success"):
                    raise RuntimeError(f"the agent's card signing failed: {answer}")
            first, _ = counted(card, sign)
            runs = []
            for _ in range(warm):
                count, since = counted(card, sign)
                runs.append(count)
            agent_ins = instructions(card, since)
        finally:
            server.cleanup()

        env = dict(os.environ, **stack.pcsc_env())
        folder = tempfile.mkdtemp(prefix="harbseal-apdus-")
        try:
            tool = pkcs11_tool_counts(card, env, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        runs_text = ",".join(str(count) for count in runs)
        print(f"apdus agent_first={first} agent_warm={sorted(runs)[len(runs) // 2]} agent_warm_runs={runs_text} "
              f"tool_cert_run={tool['cert_run']} tool_sign_run={tool['sign_run']} "
              f"tool_before_login={tool['before_login']} tool_login_sign={tool['login_sign']} "
              f"agent_ins={agent_ins} tool_login_sign_ins={tool['login_sign_ins']}")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
