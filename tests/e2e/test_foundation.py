"""The host and the informational services, end to end over wss."""

import asyncio
import http.client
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
import unittest

import websockets

from harness import BIN, Server, client_tls_context, free_port


def escape_answer_string(text):
    """The answer's string escapes: quote, backslash, slash, b t n f r; nothing else."""
    table = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\t": "\\t",
             "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    return "".join(table.get(c, c) for c in text)


def read_text(path):
    with open(path) as f:
        return f.read()


def running(pid):
    """Whether the process runs (a zombie that nobody reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"


class Exchanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"TZ": "Asia/Taipei"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_echo_is_byte_for_byte(self):
        for request in ['{"type":"0","data":"abc"}',
                        '{"data":"a/b \\"q\\" \\\\ tab\\t","x":[1,2]}',
                        '{"data":"憑證不存在","n":1.5}']:
            with self.subTest(request=request):
                answer = self.server.exchange("/ws/echo", request)
                expected_prefix = ('{"data":{"echo":"' + escape_answer_string(request)
                                   + '","func":"echo"},"success":true,"transaction":"')
                self.assertTrue(answer.startswith(expected_prefix), answer)
                self.assertRegex(answer[len(expected_prefix):], "^" + TIMESTAMP + '"}$')
                self.assertEqual(json.loads(answer)["data"]["echo"], request)

    def test_time_in_local_zone(self):
        answer = self.server.call("/ws/time", {})
        self.assertEqual(answer["data"]["func"], "time")
        self.assertTrue(answer["data"]["ts"].endswith("+08:00"), answer)
        self.assertRegex(answer["data"]["ts"], "^" + TIMESTAMP + "$")
        self.assertRegex(answer["transaction"], "^" + TIMESTAMP + "$")
        self.assertEqual(set(answer), {"data", "success", "transaction"})

    def test_version_without_card_middleware(self):
        for params in [{}, {"type": "2", "slot": 0}]:
            answer = self.server.call("/ws/version", params)
            self.assertTrue(answer["success"])
            data = answer["data"]
            self.assertEqual(data["version"], "1.2.2")
            self.assertEqual(data["hiCOS"], "HiCOS3 Not installed")
            self.assertTrue(data["pkcs12"].startswith("OpenSSL 3"), data)
            self.assertEqual(list(data), sorted(data))

    def test_paths_that_are_no_route(self):
        for path in ["/ws/nothing", "/ws/echo?x=1&y=2", "/WS/ECHO", "/ws/Echo", "/ws/echo/"]:
            with self.subTest(path=path):
                self.assertEqual(self.server.exchange(path, '{"type":"0"}'),
                                 "Service not implemented:" + path)

    def test_binary_frame_is_served_like_text(self):
        request = '{"type":"0","data":"bin"}'
        answer = json.loads(self.server.exchange("/ws/echo", request.encode()))
        self.assertEqual(answer["data"]["echo"], request)

    def test_first_frame_size_limit(self):
        def request_of(size):
            head, tail = '{"data":"', '"}'
            return head + "a" * (size - len(head) - len(tail)) + tail

        exact = request_of(102400)
        answer = self.server.exchange("/ws/echo", exact)
        self.assertEqual(json.loads(answer)["data"]["echo"], exact)
        self.assertIsNone(self.server.exchange("/ws/echo", request_of(102401)))
        # The server goes on serving.
        self.assertTrue(self.server.call("/ws/time", {})["success"])

    def test_bad_requests_never_stop_the_server(self):
        for bad in ["not json", "[1,2,3]", '"text"', "{", ""]:
            with self.subTest(bad=bad):
                self.assertIsNone(self.server.exchange("/ws/echo", bad, timeout=10))
        self.assertTrue(self.server.call("/ws/echo", {"data": "after"})["success"])

    def test_broken_and_silent_peers_do_not_block(self):
        silent = socket.create_connection(("127.0.0.1", self.server.port))
        broken = socket.create_connection(("127.0.0.1", self.server.port))
        broken.sendall(b"\x16\x03\x01\x00\x05garbage that is no TLS hello")
        broken.close()
        tls = client_tls_context().wrap_socket(socket.create_connection(("127.0.0.1", self.server.port)))
        tls.close()  # handshake done, then gone without a request
        try:
            self.assertTrue(self.server.call("/ws/echo", {"data": "next"})["success"])
        finally:
            silent.close()

    def test_silent_peer_is_dropped(self):
        tls = client_tls_context().wrap_socket(socket.create_connection(("127.0.0.1", self.server.port)))
        tls.sendall(b"GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    b"Sec-WebSocket-Version: 13\r\n\r\n")
        tls.settimeout(300)
        head = b""
        while b"\r\n\r\n" not in head:
            head += tls.recv(4096)
        self.assertIn(b" 101 ", head)
        try:
            # The server ends the connection by itself at its request deadline: the
            # socket is shut down under the waiting read, so nothing more comes, or at
            # most a close frame 1008 (policy violation).
            rest = b""
            while chunk := tls.recv(10):
                rest += chunk
            self.assertIn(rest, (b"", b"\x88\x02\x03\xf0"))
        finally:
            tls.close()

    def test_exchanges_end_with_a_close_frame(self):
        """After the answer (or the "Service not implemented:" text) the agent sends a
        close frame 1000; requests it cannot read get their own close code."""
        async def close_after(path, message, expect_answer):
            ws = await websockets.connect(self.server.url(path), ssl=client_tls_context())
            await ws.send(message)
            if expect_answer:
                await ws.recv()
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 30)
            await ws.wait_closed()
            return closed.exception.rcvd.code if closed.exception.rcvd else None

        for path, message, expect_answer, code in [
                ("/ws/echo", '{"data":"x"}', True, 1000),
                ("/ws/nothing", '{"data":"x"}', True, 1000),
                ("/ws/echo", "not json", False, 1007),
                ("/ws/echo", "[1,2]", False, 1007)]:
            with self.subTest(path=path, message=message):
                self.assertEqual(asyncio.run(close_after(path, message, expect_answer)), code)

    def test_pin_values_never_reach_the_log(self):
        self.server.call("/ws/echo", {"type": "0", "pin": "SecretPin4711", "newPin": "NewSecret0815",
                                      "data": "visible-data"})
        # Blanks between a member name, its colon and its value are JSON too.
        spaced = '{"type":"0","pin":\n"SecretPin4712",\r\n"newPin"\t:\t"NewSecret0816"}'
        answer = self.server.exchange("/ws/echo", spaced)
        # The page gets its request back whole, so the logged answer had the PINs to mask.
        self.assertIsNotNone(answer)
        self.assertEqual(json.loads(answer)["data"]["echo"], spaced)
        time.sleep(0.2)
        log = self.server.stderr() + self.server.stdout()
        self.assertIn("visible-data", log)
        for secret in ["SecretPin4711", "NewSecret0815", "SecretPin4712", "NewSecret0816"]:
            self.assertNotIn(secret, log)

    def test_status_page_for_local_peer(self):
        conn = http.client.HTTPSConnection("127.0.0.1", self.server.port, context=client_tls_context())
        conn.request("GET", "/anything?x=1")
        response = conn.getresponse()
        body = response.read().decode()
        conn.close()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/html")
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(body, "<cneter><H2>Harbseal is ready</H2></center>")
        self.assertEqual(response.getheader("X-Frame-Options"), "DENY")
        self.assertEqual(response.getheader("Content-Security-Policy"),
                         "default-src 'none'; script-src 'none'; style-src 'none'; img-src data:; "
                         f"connect-src wss://localhost:{self.server.port} wss://127.0.0.1:{self.server.port}; "
                         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
        out = self.server.stdout()
        self.assertIn("try :HTMLFile.html:0", out)
        self.assertIn("HTMLFILE: notfound", out)

    def test_foreign_peers_are_refused(self):
        # 127.0.0.2 is this machine but not an address the local peer rules accept.
        conn = http.client.HTTPSConnection("127.0.0.1", self.server.port, context=client_tls_context(),
                                           source_address=("127.0.0.2", 0))
        conn.request("GET", "/")
        response = conn.getresponse()
        self.assertEqual((response.status, response.read()), (404, b""))
        conn.close()

        async def upgrade(source):
            sock = socket.create_connection(("127.0.0.1", self.server.port), source_address=(source, 0))
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with websockets.connect(self.server.url("/ws/echo"), ssl=client_tls_context(),
                                              sock=sock, server_hostname="localhost"):
                    pass
            self.assertEqual(refused.exception.status_code, 404)
        # 127.0.0.12 begins with the nine characters "127.0.0.1" and is refused all the same.
        for source in ["127.0.0.2", "127.0.0.12"]:
            with self.subTest(source=source):
                asyncio.run(upgrade(source))
        time.sleep(0.2)
        log = self.server.stderr()
        self.assertRegex(log, r"Illegal http\(s\) connection 127\.0\.0\.1:\d+ : 127\.0\.0\.2:\d+, Reject")
        self.assertRegex(log, r"Illegal WebSocket connection 127\.0\.0\.1:\d+ : 127\.0\.0\.2:\d+, Reject")
        self.assertRegex(log, r"Illegal WebSocket connection 127\.0\.0\.1:\d+ : 127\.0\.0\.12:\d+, Reject")

    def test_requests_without_host_header(self):
        def raw_request(text, source="127.0.0.1"):
            sock = socket.create_connection(("127.0.0.1", self.server.port), source_address=(source, 0))
            with client_tls_context().wrap_socket(sock) as tls:
                tls.sendall(text.encode())
                return tls.recv(4096).split(b"\r\n", 1)[0]

        upgrade = ("GET /ws/echo HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.assertIn(b" 101 ", raw_request(upgrade))
        self.assertIn(b" 404 ", raw_request(upgrade, source="127.0.0.2"))
        self.assertIn(b" 404 ", raw_request("GET / HTTP/1.0\r\n\r\n", source="127.0.0.2"))
        self.assertIn(b" 200 ", raw_request("GET / HTTP/1.0\r\n\r\n"))

    def test_upgrade_header_in_any_case_and_bad_handshakes(self):
        ctx = client_tls_context()
        for version, expected in [("13", 101), ("8", 400)]:
            with self.subTest(version=version):
                conn = http.client.HTTPSConnection("127.0.0.1", self.server.port, context=ctx)
                conn.request("GET", "/ws/echo", headers={
                    "Upgrade": "WebSocket", "Connection": "Upgrade",
                    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": version})
                response = conn.getresponse()
                self.assertEqual(response.status, expected)
                if expected == 400:
                    self.assertEqual(response.getheader("Sec-WebSocket-Version"), "13")
                conn.close()


class StartUp(unittest.TestCase):
    def test_help_prints_and_exits_without_listening(self):
        port = free_port()
        srv = Server(port=port, args=["--help"])
        try:
            srv.start(wait=False)
            self.assertEqual(srv.proc.wait(timeout=30), 0)
            out = srv.stdout()
            self.assertIn("A sample HTTP server supporting the WebSocket protocol.", out)
            self.assertIn("display help information on command line arguments", out)
            self.assertIn("OPTIONS", out)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
        finally:
            srv.cleanup()

    def test_port_is_truncated_to_16_bits(self):
        port = free_port()
        srv = Server(config={"WebSocketServer.port": str(port + 65536)})
        try:
            srv.start(wait=False)
            srv.wait_listening(port=port)
            srv.port = port
            self.assertTrue(srv.call("/ws/time", {})["success"])
        finally:
            srv.cleanup()

    def test_unusable_port_ends_with_70(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        try:
            for value in [str(busy.getsockname()[1]), "not-a-number"]:
                with self.subTest(port=value):
                    srv = Server(config={"WebSocketServer.port": value})
                    try:
                        srv.start(wait=False)
                        self.assertEqual(srv.proc.wait(timeout=60), 70)
                        self.assertNotEqual(srv.stderr().strip(), "")
                    finally:
                        srv.cleanup()
        finally:
            busy.close()

    def test_second_agent_on_the_port_exits_at_once(self):
        # The listener shares its port with nobody: a second agent cannot take turns
        # with the first, it ends at once and says why.
        with Server() as first:
            second = Server(port=first.port)
            try:
                second.start(wait=False)
                self.assertEqual(second.proc.wait(timeout=60), 70)
                self.assertIn("is in use (is another agent running?)", second.stdout() + second.stderr())
            finally:
                second.cleanup()
            for _ in range(4):
                self.assertTrue(first.call("/ws/echo", {"data": "x"})["success"])

    def test_generated_identity_serves_and_is_kept(self):
        srv = Server()
        try:
            srv.start()
            cert_path = os.path.join(srv.config_home, "harbseal", "localhost.crt.pem")
            key_path = os.path.join(srv.config_home, "harbseal", "localhost.key.pem")
            self.assertEqual(os.stat(key_path).st_mode & 0o777, 0o600)
            self.assertIn(cert_path, srv.stdout())
            with open(key_path) as f:
                first_line = f.readline()
            # An unencrypted ECDSA P-256 key.
            self.assertTrue(first_line.startswith("-----BEGIN EC") and "PRIVATE KEY-----" in first_line)
            authority_path = os.path.join(srv.config_home, "harbseal", "localhost-ca.crt.pem")
            self.assertIn(authority_path, srv.stdout())

            def described(path):
                return subprocess.run(["openssl", "x509", "-in", path, "-noout", "-text"],
                                      capture_output=True, text=True, check=True).stdout
            text = described(cert_path)
            for part in ["CA:FALSE", "Digital Signature", "TLS Web Server Authentication",
                         "TLS Web Client Authentication", "DNS:localhost", "IP Address:127.0.0.1",
                         "Public-Key: (256 bit)", "NIST CURVE: P-256", "ecdsa-with-SHA256",
                         "Issuer: O = Harbseal, CN = Harbseal local authority"]:
                self.assertIn(part, text)
            # An EC key encrypts nothing; a site certificate issues none.
            self.assertNotIn("Key Encipherment", text)
            self.assertNotIn("Certificate Sign", text)
            # The authority vouches for localhost and 127.0.0.1 only, and its key is not
            # kept: the one private key in the folder is the site certificate's.
            authority = described(authority_path)
            for part in ["CA:TRUE, pathlen:0", "Certificate Sign", "Name Constraints: critical",
                         "DNS:localhost", "IP:127.0.0.1/255.255.255.255"]:
                self.assertIn(part, authority)
            verified = subprocess.run(["openssl", "verify", "-CAfile", authority_path, cert_path],
                                      capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
            folder = os.path.dirname(cert_path)
            keys = [n for n in os.listdir(folder) if "PRIVATE KEY" in read_text(os.path.join(folder, n))]
            self.assertEqual(keys, ["localhost.key.pem"])
            served = ssl.get_server_certificate(("127.0.0.1", srv.port))
            with open(cert_path) as f:
                self.assertEqual(served.strip(), f.read().strip())
            srv.stop()
            # A second start keeps the same identity.
            before = read_text(cert_path)
            srv.proc = None
            srv.start()
            self.assertEqual(read_text(cert_path), before)
            self.assertNotIn("Generated the TLS identity", srv.stdout())
            # Every start names the identity files it uses.
            self.assertIn(f"TLS identity in use: certificate {cert_path}, private key {key_path} (the agent's "
                          "own: no HARBSEL.pem where it runs, which is as it should be)", srv.stdout())
        finally:
            srv.cleanup()

    def test_identity_made_before_with_rsa_is_kept(self):
        srv = Server()
        try:
            folder = os.path.join(srv.config_home, "harbseal")
            os.makedirs(folder)
            key_path = os.path.join(folder, "localhost.key.pem")
            cert_path = os.path.join(folder, "localhost.crt.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_path,
                            "-out", cert_path, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True)
            subprocess.run(["openssl", "rsa", "-in", key_path, "-traditional", "-out", key_path],
                           check=True, capture_output=True)
            before = read_text(cert_path)
            srv.start()
            self.assertNotIn("Generated the TLS identity", srv.stdout())
            self.assertEqual(ssl.get_server_certificate(("127.0.0.1", srv.port)).strip(), before.strip())
            self.assertTrue(srv.call("/ws/time", {})["success"])
            self.assertEqual(read_text(cert_path), before)
            self.assertTrue(os.path.exists(os.path.join(folder, "localhost.pub.pem")))
        finally:
            srv.cleanup()

    def test_harbsel_pem_in_current_or_parent_folder(self):
        srv = Server()
        try:
            top = os.path.join(srv.tmp, "top")
            sub = os.path.join(top, "sub")
            os.makedirs(sub)
            pem = os.path.join(top, "HARBSEL.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem + ".key",
                            "-out", pem + ".crt", "-days", "2", "-subj", "/CN=harbsel-test"],
                           check=True, capture_output=True)
            with open(pem, "w") as f:
                f.write(read_text(pem + ".key") + read_text(pem + ".crt"))
            for cwd, parent_used in [(top, False), (sub, True)]:
                with self.subTest(cwd=cwd):
                    srv.cwd = cwd
                    srv.proc = None
                    srv.start()
                    out = srv.stdout()
                    self.assertIn("try :" + os.path.join(cwd, "HARBSEL.pem"), out)
                    self.assertIn("start with SSL CERT:" + pem, out)
                    self.assertIn("load SSL cert from file :: " + pem, out)
                    self.assertIn(f"TLS identity in use: {pem}, the HARBSEL.pem found where the agent runs", out)
                    self.assertEqual("file open error, try next:" in out, parent_used)
                    served = ssl.get_server_certificate(("127.0.0.1", srv.port))
                    self.assertEqual(served.strip(), read_text(pem + ".crt").strip())
                    srv.stop()
            # A file with an ECDSA key serves as well.
            with self.subTest(key="ec"):
                subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", pem + ".key", "-out", pem + ".crt", "-days", "2",
                                "-subj", "/CN=harbsel-ec"], check=True, capture_output=True)
                with open(pem, "w") as f:
                    f.write(read_text(pem + ".key") + read_text(pem + ".crt"))
                srv.cwd = top
                srv.proc = None
                srv.start()
                served = ssl.get_server_certificate(("127.0.0.1", srv.port))
                self.assertEqual(served.strip(), read_text(pem + ".crt").strip())
                self.assertTrue(srv.call("/ws/time", {})["success"])
                srv.stop()
        finally:
            srv.cleanup()

    def test_page_file_from_current_folder(self):
        srv = Server()
        try:
            with open(os.path.join(srv.cwd, "HTMLFile.html"), "wb") as f:
                f.write(b"<html>own page \xe6\x86\x91</html>\n" * 1000)
            srv.start()
            conn = http.client.HTTPSConnection("127.0.0.1", srv.port, context=client_tls_context())
            conn.request("GET", "/")
            body = conn.getresponse().read()
            conn.close()
            self.assertEqual(body, b"<html>own page \xe6\x86\x91</html>\n" * 1000)
            self.assertIn("Using HTMLFILE:" + os.path.join(srv.cwd, "HTMLFile.html"), srv.stdout())
        finally:
            srv.cleanup()

    def test_page_file_from_the_install_prefix(self):
        """Unset, the first page folder is PREFIX/share/harbseal/ of the prefix the
        program was installed under; a configured folder needs no trailing slash."""
        def fetch_page(srv):
            conn = http.client.HTTPSConnection("127.0.0.1", srv.port, context=client_tls_context())
            conn.request("GET", "/")
            body = conn.getresponse().read()
            conn.close()
            return body

        root = tempfile.mkdtemp(prefix="harbseal-prefix-")
        try:
            prefix = os.path.join(root, "installed")
            subprocess.run(["cmake", "--install", os.environ.get("HARBSEAL_BUILD", os.path.dirname(BIN)),
                            "--prefix", prefix], check=True, capture_output=True)
            shared = os.path.join(prefix, "share", "harbseal")
            configured = os.path.join(root, "page folder")
            for folder, text in [(shared, b"<p>installed page</p>"), (configured, b"<p>configured page</p>")]:
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "HTMLFile.html"), "wb") as f:
                    f.write(text)
            build_web = os.path.join(os.path.dirname(BIN), "web")
            with open(os.path.join(build_web, "HTMLFile.html"), "rb") as f:
                built_page = f.read()
            # Unset: installed, the prefix's page; run from the build tree, the
            # build's console page. A configured folder wins over both.
            unset = {"HTMLFile.installDir": None}
            cases = [(os.path.join(prefix, "bin", "harbseal"), unset, shared, b"<p>installed page</p>"),
                     (BIN, unset, build_web, built_page),
                     (BIN, {"HTMLFile.installDir": configured}, configured, b"<p>configured page</p>")]
            for binary, config, folder, expected in cases:
                with self.subTest(binary=binary, config=config):
                    with Server(binary=binary, config=config) as srv:
                        self.assertEqual(fetch_page(srv), expected)
                        self.assertIn("Using HTMLFILE:" + os.path.join(folder, "HTMLFile.html"), srv.stdout())
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_daemon_logs_to_the_state_folder(self):
        srv = Server()
        state = os.path.join(srv.tmp, "state")
        srv.env["XDG_STATE_HOME"] = state
        pid_file = os.path.join(srv.tmp, "harbseal.pid")
        log_path = os.path.join(state, "harbseal", "harbseal.log")
        srv.args = ["--daemon", f"--pidfile={pid_file}"]
        pid = None
        try:
            srv.start(wait=False)
            # The started process leaves a daemon behind and ends.
            self.assertEqual(srv.proc.wait(timeout=60), 0)
            self.assertIn("Log file: " + log_path, srv.stdout())
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            with open(pid_file) as f:
                pid = int(f.read().strip())
            self.assertTrue(srv.call("/ws/echo", {"data": "to the daemon"})["success"])
            self.assertEqual(os.stat(log_path).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(log_path)).st_mode & 0o777, 0o700)
            time.sleep(0.2)
            log = read_text(log_path)
            for line in ["Harbseal listening on port " + str(srv.port), "TLS identity in use: certificate ",
                         "doEchoService", "to the daemon"]:
                self.assertIn(line, log)
        finally:
            if pid:
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 30
                while running(pid) and time.monotonic() < deadline:
                    time.sleep(0.1)
            log = read_text(log_path) if os.path.exists(log_path) else ""
            srv.cleanup()
        marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
        self.assertFalse([m for m in marks if m in log], log)


if __name__ == "__main__":
    unittest.main()
