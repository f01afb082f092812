"""A genuine PC/SC card stack for the end-to-end tests, without hardware: pcscd with the
vpcd reader driver, and virtual CAC cards (libcacard, put into the vpcd readers by
tests/card/vcard_bridge) whose keys and certificates live in a SoftHSM2 token that
libcacard reaches through an NSS database. The agent sees these cards through
OpenSC's PKCS#11 module, APDU by APDU, as it sees a card in a real reader.

vpcd listens on every interface, so pcscd and the bridges run in a private network
namespace. pcscd's socket and pid file lie in a private folder (bound over /run/pcscd
in pcscd's own mount namespace); clients name the socket with PCSCLITE_CSOCK_NAME
(`CardStack.pcsc_env()`), so a pcscd of the machine is neither used nor disturbed.

Everything is made at test time: the CA, the card holder's keys and certificates, the
tokens and the NSS databases. `CardStack.close()` ends every process it started and
deletes the namespace; use it with `addClassCleanup` so it runs when a test fails or
the setup itself fails half way."""

import atexit
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

import pki

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
BRIDGE = os.path.abspath(os.path.join(BUILD, "tests", "vcard_bridge"))
OPENSC = "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so"
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
VPCD = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
# vpcd's first reader, "Virtual PCD 00 00", takes its card on this port; the second,
# "Virtual PCD 00 01", on the next one.
FIRST_VPCD_PORT = 35963
PIN = "123456"
SO_PIN = "87654321"
WRONG_PIN = "000000"

_numbers = itertools.count()


def reader_name(index):
    return f"Virtual PCD 00 {index:02d}"


def _missing(tools, files):
    for tool, package in tools:
        if not shutil.which(tool):
            return f"{tool} is missing (package {package}; scripts/deps.sh --test)"
    for path, package in files:
        if not os.path.exists(path):
            return f"{path} is missing (package {package}; scripts/deps.sh --test)"
    return None


def pcsc_unavailable():
    """Why pcscd with the vpcd readers cannot run here in a private namespace, or None."""
    if os.geteuid() != 0:
        return "pcscd in a private network namespace needs root"
    return _missing((("ip", "iproute2"), ("pcscd", "pcscd"), ("opensc-tool", "opensc")),
                    ((VPCD, "vsmartcard-vpcd"),))


def unavailable():
    """Why the genuine card stack cannot run here (a reason for skipTest), or None."""
    reason = pcsc_unavailable() or _missing(
        (("modutil", "libnss3-tools"), ("softhsm2-util", "softhsm2"), ("pkcs11-tool", "opensc"),
         ("openssl", "openssl")),
        ((OPENSC, "opensc"), (SOFTHSM, "softhsm2")))
    if reason:
        return reason
    if not os.path.exists(BRIDGE):
        return (f"{BRIDGE} was not built: libcacard-dev was missing when the build was configured "
                "(scripts/deps.sh --test, then configure again)")
    return None


def _run(args, env=None, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env, **kwargs)


def _end(process, grace=10):
    """Ends a process this module started: SIGTERM, then SIGKILL after `grace` seconds."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _wait_for(condition, what, limit=60.0):
    """Waits until `condition()` is true: pcscd, vpcd and the cards need a moment to find
    each other. This waits for a state, it measures nothing."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"gave up waiting for {what}")
        time.sleep(0.1)


# --- network namespace ------------------------------------------------------------------

NAMESPACE_PREFIX = "harbseal-card-"


def _network_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


def _namespace_pids(name):
    """The processes in the namespace, never one that shares this process's network (a
    namespace whose mount went wrong could otherwise name every process here)."""
    listed = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
    own = _network_of("self")
    return [int(pid) for pid in listed.split() if _network_of(pid) not in (None, own)]


def _remove_namespace(name):
    # Only processes this module started run in its namespaces.
    for pid in _namespace_pids(name):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    subprocess.run(["ip", "netns", "delete", name], capture_output=True)


def _remove_stale_namespaces():
    """Deletes namespaces this module made in test runs that were killed before they could
    clean up (their process id is gone)."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        match = re.match(NAMESPACE_PREFIX + r"(\d+)-\d+\b", line)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            _remove_namespace(match.group(0))


class NetworkNamespace:
    """A private network namespace with only its loopback interface up. Whatever is
    started in it can listen on every interface without being reachable from outside."""

    def __init__(self):
        _remove_stale_namespaces()
        self.name = f"{NAMESPACE_PREFIX}{os.getpid()}-{next(_numbers)}"
        _run(["ip", "netns", "add", self.name])
        try:
            _run(["ip", "netns", "exec", self.name, "ip", "link", "set", "lo", "up"])
        except BaseException:
            _remove_namespace(self.name)
            raise

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def start(self, args, **kwargs):
        """Starts `args` inside the namespace (`ip netns exec` replaces itself with the
        program, so the process is the program's)."""
        return subprocess.Popen(self.command(args), stdin=subprocess.DEVNULL, **kwargs)

    def delete(self):
        _remove_namespace(self.name)


# --- pcscd ------------------------------------------------------------------------------

_socket_folder = None


def socket_folder():
    """The folder of pcscd's socket for this test process. One per process: libpcsclite
    reads PCSCLITE_CSOCK_NAME once per process, so a test that calls PC/SC itself must
    find every pcscd it starts at the same place."""
    global _socket_folder
    if _socket_folder is None:
        _socket_folder = tempfile.mkdtemp(prefix="harbseal-pcscd-")
        atexit.register(shutil.rmtree, _socket_folder, True)
    return _socket_folder


def pcsc_env():
    """The environment that makes PC/SC clients (the agent, OpenSC's tools) use the stack's
    pcscd."""
    return {"PCSCLITE_CSOCK_NAME": os.path.join(socket_folder(), "pcscd.comm")}


class Pcscd:
    """pcscd --foreground inside `namespace`, with the vpcd readers of
    /etc/reader.conf.d/vpcd, its socket in `socket_folder()`."""

    SCRIPT = 'mkdir -p /run/pcscd && mount --bind "$1" /run/pcscd && exec pcscd --foreground'

    def __init__(self, namespace, log_path):
        self.namespace = namespace
        self.log_path = log_path
        self.socket = pcsc_env()["PCSCLITE_CSOCK_NAME"]
        self.process = None

    def start(self):
        if os.path.exists(os.path.join(socket_folder(), "pcscd.pid")):
            raise RuntimeError(f"another pcscd of this process still uses {socket_folder()}")
        with open(self.log_path, "ab") as log:
            # `ip netns exec` gives the program a mount namespace of its own, so the
            # bind mount is seen by this pcscd alone.
            self.process = self.namespace.start(["sh", "-c", self.SCRIPT, "pcscd", socket_folder()],
                                                stdout=log, stderr=subprocess.STDOUT)
        _wait_for(self.answers, "pcscd's socket")
        return self

    def answers(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"pcscd ended with {self.process.returncode}: see {self.log_path}")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False

    def stop(self):
        _end(self.process)
        self.process = None
        # A killed pcscd leaves its files; the next one would refuse to start.
        for name in ("pcscd.comm", "pcscd.pid"):
            try:
                os.remove(os.path.join(socket_folder(), name))
            except FileNotFoundError:
                pass


def readers_with_cards():
    """{reader name: card present} as PC/SC reports it now (opensc-tool -l, which does not
    touch the cards)."""
    listed = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True,
                            env=dict(os.environ, **pcsc_env())).stdout
    readers = {}
    for line in listed.splitlines():
        match = re.match(r"\s*\d+\s+(Yes|No)\s+(?:\S+\s+)?(Virtual PCD .*)$", line)
        if match:
            readers[match.group(2).strip()] = match.group(1) == "Yes"
    return readers


# --- cards ------------------------------------------------------------------------------

HOLDER = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour")]


class VirtualCard:
    """One card: a SoftHSM2 token in a removable slot (libcacard presents removable
    tokens only) holding an RSA signing key with its certificate and, with `keyx`, an
    encipherment key with its certificate, both issued by `ca` to `holder` (a common
    name); an NSS database that loads SoftHSM2; and the bridge that puts the card into
    vpcd's reader `index` while it runs.

    The bridge counts the APDUs the card answers: `apdu_count()`; `apdu_log` holds each
    APDU and its response in hex. `hold_next_operation()` makes the card stop answering
    at its next private key operation (CAC's instruction 0x42, sign or decrypt), so that
    a test can pull it in the middle of a request."""

    # CAC's SIGN/DECRYPT instruction: the private key operation.
    KEY_OPERATION_INS = "42"

    def __init__(self, folder, ca, holder, index=0,
                 sign_usages=("digital_signature",), keyx=True):
        self.folder = folder
        self.index = index
        self.reader = reader_name(index)
        self.port = FIRST_VPCD_PORT + index
        self.holder = holder
        tokens = os.path.join(folder, "tokens")
        os.makedirs(tokens)
        self.conf = os.path.join(folder, "softhsm2.conf")
        with open(self.conf, "w") as f:
            f.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                    "log.level = ERROR\nslots.removable = true\n")
        self.env = dict(os.environ, SOFTHSM2_CONF=self.conf)
        self.label = f"GENUINE {index}"
        _run(["softhsm2-util", "--init-token", "--free", "--label", self.label,
              "--so-pin", SO_PIN, "--pin", PIN], self.env)
        subject = HOLDER + [(NameOID.COMMON_NAME, holder)]
        self.sign = pki.issue(subject, ca, usages=sign_usages)
        self._put(self.sign, "01", "sign")
        self.keyx = None
        if keyx:
            self.keyx = pki.issue(subject, ca, usages=("key_encipherment", "data_encipherment"))
            self._put(self.keyx, "02", "keyx")
        self.sign_pem = os.path.join(folder, "sign.cert.pem")
        with open(self.sign_pem, "wb") as f:
            f.write(self.sign.cert.public_bytes(serialization.Encoding.PEM))
        self.nss = os.path.join(folder, "nss")
        os.makedirs(self.nss)
        _run(["modutil", "-create", "-dbdir", "sql:" + self.nss, "-force"], self.env)
        _run(["modutil", "-add", "softhsm2", "-libfile", SOFTHSM, "-dbdir", "sql:" + self.nss,
              "-force"], self.env)
        self.count_file = os.path.join(folder, "apdu-count")
        self.apdu_log = os.path.join(folder, "apdu.log")
        self.bridge_log = os.path.join(folder, "bridge.log")
        self.held_file = os.path.join(folder, "held")
        self.bridge = None
        self.namespace = None

    def _put(self, identity, key_id, label):
        key_pem = os.path.join(self.folder, label + ".key.pem")
        cert_der = os.path.join(self.folder, label + ".cert.der")
        with open(key_pem, "wb") as f:
            f.write(identity.key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        with open(cert_der, "wb") as f:
            f.write(identity.cert.public_bytes(serialization.Encoding.DER))
        try:
            _run(["softhsm2-util", "--import", key_pem, "--token", self.label, "--id", key_id,
                  "--label", label, "--pin", PIN], self.env)
        finally:
            os.remove(key_pem)
        _run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", self.label, "--login",
              "--pin", PIN, "--write-object", cert_der, "--type", "cert", "--id", key_id,
              "--label", label], self.env)

    def insert(self, namespace):
        """Starts the bridge: the card is in its reader once pcscd has seen it."""
        if self.bridge is not None:
            raise RuntimeError(f"the card of {self.reader} is in already")
        # pcscd must have seen the reader empty first, or it would take this card for the
        # one pulled before (it looks every few hundred milliseconds).
        _wait_for(lambda: readers_with_cards().get(self.reader) is False, f"{self.reader} to be empty")
        self.namespace = namespace
        with open(self.bridge_log, "ab") as log:
            self.bridge = namespace.start(
                [BRIDGE, "--db", self.nss, "--port", str(self.port), "--count", self.count_file,
                 "--log", self.apdu_log, "--held", self.held_file, "--hold-ins", self.KEY_OPERATION_INS],
                env=self.env, stdout=log, stderr=subprocess.STDOUT)
        _wait_for(lambda: self._bridge_alive() and readers_with_cards().get(self.reader),
                  f"the card in {self.reader}")

    # The bridge's exit status when the card hung inside libcacard (see vcard_bridge.c).
    HUNG = 75

    def hung(self):
        """True when the bridge ended because the card hung; the card is then out."""
        return self.bridge is not None and self.bridge.poll() == self.HUNG

    def put_back_after_hang(self):
        self.bridge = None
        self.insert(self.namespace)

    def _bridge_alive(self):
        if self.bridge.poll() is not None:
            with open(self.bridge_log, encoding="utf-8", errors="replace") as f:
                raise RuntimeError(f"the bridge of {self.reader} ended with "
                                   f"{self.bridge.returncode}:\n{f.read()[-2000:]}")
        return True

    def pull(self, wait=True):
        """Stops the bridge, which takes the card out of the reader; with `wait`, returns
        once pcscd reports the reader empty."""
        _end(self.bridge)
        self.bridge = None
        if wait:
            _wait_for(lambda: readers_with_cards().get(self.reader) is False,
                      f"{self.reader} to be empty")

    def _held_state(self):
        try:
            with open(self.held_file) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""

    def hold_next_operation(self):
        """Arms the hold and returns once the bridge has taken it."""
        if os.path.exists(self.held_file):
            os.remove(self.held_file)
        self.bridge.send_signal(signal.SIGUSR2)
        _wait_for(lambda: self._bridge_alive() and self._held_state() == "armed", "the hold to be armed")

    def wait_until_held(self, limit=60.0):
        """Waits until the card holds a key operation unanswered."""
        _wait_for(lambda: self._bridge_alive() and self._held_state() == "held",
                  "a key operation to reach the card", limit)

    def apdu_count(self):
        """The APDUs the card has answered since the bridge started."""
        try:
            with open(self.count_file) as f:
                return int(f.read().strip() or 0)
        except FileNotFoundError:
            return 0

    def apdus(self):
        """The APDUs of the log so far: a list of (command hex, response hex)."""
        with open(self.apdu_log) as f:
            lines = [line.split(" ", 1)[1].strip() for line in f if line[:2] in ("> ", "< ")]
        return list(zip(lines[0::2], lines[1::2]))


class CardStack:
    """A namespace, pcscd and the cards; `add_card` makes a card and puts it in."""

    def __init__(self):
        reason = unavailable()
        if reason:
            raise RuntimeError(reason)
        self.folder = tempfile.mkdtemp(prefix="harbseal-genuine-")
        self.namespace = None
        self.pcscd = None
        self.cards = []
        try:
            self.ca = pki.issue(pki.cn("Genuine Card Test CA"), ca=True,
                                usages=("key_cert_sign", "crl_sign"))
            self.ca_pem = os.path.join(self.folder, "ca.pem")
            with open(self.ca_pem, "wb") as f:
                f.write(self.ca.cert.public_bytes(serialization.Encoding.PEM))
            self.namespace = NetworkNamespace()
            self.pcscd = Pcscd(self.namespace, os.path.join(self.folder, "pcscd.log")).start()
        except BaseException:
            self.close()
            raise

    def make_card(self, holder, index=0, insert=True, **options):
        """A new card for vpcd's reader `index` (0 or 1), put in unless `insert` is false."""
        card = VirtualCard(os.path.join(self.folder, f"card-{len(self.cards)}"), self.ca, holder,
                           index, **options)
        self.cards.append(card)
        if insert:
            card.insert(self.namespace)
        return card

    def restart_pcscd(self):
        self.pcscd.stop()
        self.pcscd.start()

    def pcsc_env(self):
        return pcsc_env()

    def close(self):
        for card in self.cards:
            _end(card.bridge)
            card.bridge = None
        if self.pcscd:
            self.pcscd.stop()
        if self.namespace:
            self.namespace.delete()
        shutil.rmtree(self.folder, ignore_errors=True)
