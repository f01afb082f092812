"""Starts build/harbseal on a free loopback port with a temporary configuration and
talks to it over wss, as a web page does: one connection, one request, one answer."""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import websockets

BIN = os.environ.get("HARBSEAL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "harbseal")
SOURCE = os.environ.get("HARBSEAL_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Server:
    """One running harbseal. `config` holds extra configuration keys (a key set to
    None is left out); `cwd` is the folder it runs in (a fresh temporary folder by
    default); `env` adds variables (DISPLAY and WAYLAND_DISPLAY are taken away
    unless given there: the agent would show its dialogs on that desktop);
    `binary` is another executable to run instead of the build's."""

    def __init__(self, config=None, cwd=None, env=None, port=None, args=None, binary=None,
                 preexec=None):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-e2e-")
        self.port = port or free_port()
        self.cwd = cwd or os.path.join(self.tmp, "run")
        os.makedirs(self.cwd, exist_ok=True)
        self.config_home = os.path.join(self.tmp, "config")
        # An empty page folder unless a test names one (None: the agent's default,
        # which run from the build tree is the build's console page).
        no_page = os.path.join(self.tmp, "no-page")
        os.makedirs(no_page)
        # The card modules registered on this machine (p11-kit) stay out of a test
        # unless it asks for them.
        settings = {"WebSocketServer.port": str(self.port), "HTMLFile.installDir": no_page,
                    "Card.p11kit": "false"}
        settings.update(config or {})
        settings = {key: value for key, value in settings.items() if value is not None}
        self.config_file = os.path.join(self.tmp, "test.properties")
        with open(self.config_file, "w", encoding="utf-8") as f:
            for key, value in settings.items():
                f.write(f"{key} = {value}\n")
        self.env = dict(os.environ)
        # No desktop session unless a test gives one: the agent would show its PIN
        # and approval dialogs there.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env["XDG_CONFIG_HOME"] = self.config_home
        # The agent's state (its wrong PINs on record, the daemon log) stays with the
        # server too, and outlives a restart of it.
        self.env["XDG_STATE_HOME"] = os.path.join(self.tmp, "state")
        # A runtime folder of its own (the agent's port lock is there) unless a test
        # lets agents share one.
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "runtime")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env.update(env or {})
        self.args = args or []
        self.preexec = preexec  # run in the child before the program starts (limits)
        self.binary = os.path.abspath(binary or BIN)
        self.proc = None
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")

    def start(self, wait=True):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [self.binary, f"--config={self.config_file}", *self.args],
            cwd=self.cwd, env=self.env, stdout=self._out, stderr=self._err,
            stdin=subprocess.DEVNULL, preexec_fn=self.preexec)
        if wait:
            self.wait_listening()
        return self

    def start_activated(self, activate, variables, args):
        """Starts the agent under systemd-socket-activate (the program `activate`), which
        listens on this server's port and passes the socket on at the first connection,
        with the environment variables named in `variables` (it passes on no others)."""
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        passed = [option for name in variables for option in ("-E", name)]
        self.proc = subprocess.Popen(
            [activate, "-l", f"127.0.0.1:{self.port}", *passed, self.binary, f"--config={self.config_file}", *args],
            cwd=self.cwd, env=self.env, stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL)
        self.wait_listening()
        return self

    def wait_listening(self, port=None, limit=60.0):
        port = port or self.port
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"harbseal ended with {self.proc.returncode}:\n{self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("harbseal did not start listening")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._out.close()
            self._err.close()

    def cleanup(self):
        self.stop()
        reports = self.sanitizer_reports()
        shutil.rmtree(self.tmp, ignore_errors=True)
        if reports:
            raise AssertionError("the server's sanitizers reported:\n" + reports)

    def sanitizer_reports(self):
        """What AddressSanitizer, LeakSanitizer or UBSan said on the server's stderr
        (a sanitizer build reports leaks when the server ends)."""
        if not self.proc or not os.path.exists(self.stderr_path):
            return ""
        lines = self.stderr().splitlines()
        marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
        hits = [i for i, line in enumerate(lines) if any(m in line for m in marks)]
        return "\n".join(lines[hits[0]:hits[0] + 40]) if hits else ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, path):
        return f"wss://127.0.0.1:{self.port}{path}"

    # --- exchanges -----------------------------------------------------------------

    def exchange(self, path, message, timeout=60):
        """Sends one message (str as a text frame, bytes as a binary frame) and returns
        the answer text, or None when the server closed without answering.

        Tests of one server share its PIN throttle (local programs are one caller), so
        wrong PINs of earlier tests can make a request wait: an "EH0002" answer is
        waited out and the request sent again. tests/e2e/test_security.py checks the
        throttle itself without this."""
        for _ in range(10):
            text = self.exchange_once(path, message, timeout)
            wait = pin_wait_seconds(text)
            if wait is None:
                return text
            time.sleep(wait + 0.2)
        return text

    def exchange_once(self, path, message, timeout=60, origin=None, headers=None):
        """One exchange as a page of `origin` makes it (none: a local program), with
        `headers` added to the upgrade request; the answer text, or None when the server
        closed without answering. No PIN wait is sat out."""
        return asyncio.run(self._exchange(path, message, timeout, origin, headers))

    async def _exchange(self, path, message, timeout, origin=None, headers=None):
        ws = await websockets.connect(self.url(path), ssl=client_tls_context(), origin=origin,
                                      extra_headers=headers, max_size=None, compression=None,
                                      open_timeout=timeout)
        try:
            await ws.send(message)
            return await asyncio.wait_for(ws.recv(), timeout)
        except websockets.exceptions.ConnectionClosed:
            return None
        finally:
            # The server sends a close frame after its answer; answering it ends the
            # exchange.
            try:
                await ws.close()
            except (websockets.exceptions.ConnectionClosed, OSError):
                pass

    def call(self, path, params, timeout=60):
        """Sends a JSON request and returns the parsed answer."""
        text = self.exchange(path, json.dumps(params, ensure_ascii=False), timeout)
        if text is None:
            raise AssertionError(f"no answer from {path}")
        return json.loads(text)


def read_head(sock):
    """The head of an HTTP answer read from `sock` (without its blank line), and the
    bytes that came after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def pin_wait_seconds(text):
    """The seconds an "EH0002" answer (PIN attempts must wait) names; None for any
    other text."""
    if not text or '"EH0002"' not in text:
        return None
    try:
        answer = json.loads(text)
    except ValueError:
        return None
    if answer.get("error") != "EH0002":
        return None
    match = re.search(r"(\d+) 秒", answer.get("messages", ""))
    return int(match.group(1)) if match else 1


def messages_of(answer):
    """The "messages" member is itself a JSON list written as text."""
    text = answer.get("messages")
    return json.loads(text) if text else []


class AnswerChecks:
    """Assertions on answers, mixed into the end-to-end test cases."""

    def assertError(self, answer, code, *lines):
        """A failed answer with `code` whose "messages" hold every one of `lines`."""
        self.assertFalse(answer["success"], answer)
        self.assertEqual(answer.get("error"), code, answer)
        for line in lines:
            self.assertIn(line, messages_of(answer), answer)
