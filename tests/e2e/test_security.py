"""Who may call, and how much: origin approval, PIN throttling, connection deadlines,
loopback listening, header log masking, files others could have planted, and the TLS
versions and suites offered."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest


import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import BIN, Server, client_tls_context, messages_of, read_head

DEADLINE = 10.0  # the default request deadline, in seconds
PIN = "pass1234"


def exchange(server, path, params, origin=None, headers=None, timeout=60):
    """One exchange as a page of `origin` makes it (none: a local program); the parsed
    answer, or None when the server closed without answering."""
    text = server.exchange_once(path, json.dumps(params, ensure_ascii=False), timeout, origin, headers)
    return None if text is None else json.loads(text)


def upgrade(server, origin=None, path="/ws/echo"):
    """A raw TLS socket that asks for a WebSocket upgrade and sends nothing more; the
    status code of the answer, its head and the socket."""
    tls = client_tls_context().wrap_socket(socket.create_connection(("127.0.0.1", server.port)))
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n")
    if origin:
        request += f"Origin: {origin}\r\n"
    tls.sendall((request + "\r\n").encode())
    tls.settimeout(60)
    head, _ = read_head(tls)
    return int(head.split(" ", 2)[1]), head, tls


def closed_by_server(sock, limit=120):
    """True when the server ends the connection (within `limit` seconds)."""
    sock.settimeout(limit)
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def run_cli(server, *args):
    return subprocess.run([os.path.abspath(BIN), *args], env=server.env, cwd=server.cwd,
                          capture_output=True, text=True, timeout=60)


class Origins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        cls.own = f"https://localhost:{cls.server.port}"

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def origins(self, params=None, origin=None):
        return exchange(self.server, "/ws/origins", params or {}, origin=origin)

    def assertServed(self, answer):
        self.assertTrue(answer and answer["success"], answer)
        self.assertEqual(answer["data"]["func"], "echo")

    def assertRefused(self, answer, origin):
        self.assertFalse(answer["success"], answer)
        self.assertEqual(answer["error"], "EH0001")
        self.assertNotIn("data", answer)  # no service ran
        [message] = messages_of(answer)
        self.assertIn(origin, message)
        self.assertIn(f"https://localhost:{self.server.port}/", message)
        self.assertIn(f"harbseal --allow-origin={origin}", message)

    def test_origin_table(self):
        echo = {"data": "x"}
        cases = [(None, True), (self.own, True), (f"https://127.0.0.1:{self.server.port}", True),
                 (f"https://localhost:{self.server.port + 1}", False), ("https://table.example", False)]
        for origin, served in cases:
            with self.subTest(origin=origin):
                answer = exchange(self.server, "/ws/echo", echo, origin=origin)
                if served:
                    self.assertServed(answer)
                else:
                    self.assertRefused(answer, origin)
        # Sandboxed and file pages share the origin "null", which cannot be approved.
        answer = exchange(self.server, "/ws/echo", echo, origin="null")
        self.assertEqual(answer["error"], "EH0001")
        self.assertNotIn("--allow-origin", messages_of(answer)[0])
        self.assertNotIn("null", self.origins()["data"]["pending"])

    def test_approval_through_the_route(self):
        page = "https://route.example"
        self.assertRefused(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page), page)
        self.assertIn(page, self.origins()["data"]["pending"])

        # A page cannot approve itself; the console page (own origin) can.
        refused = self.origins({"action": "allow", "origin": page}, origin=page)
        self.assertEqual(refused["error"], "EH0001")
        answer = self.origins({"action": "allow", "origin": page + "/"}, origin=self.own)
        self.assertTrue(answer["success"], answer)
        self.assertIn(page, answer["data"]["approved"])
        self.assertNotIn(page, answer["data"]["pending"])
        self.assertEqual(answer["data"]["own"], [self.own, f"https://127.0.0.1:{self.server.port}"])
        self.assertServed(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page))
        # Approved pages still may not manage approvals.
        self.assertEqual(self.origins(origin=page)["error"], "EH0003")

        answer = self.origins({"action": "revoke", "origin": page})  # a local program
        self.assertNotIn(page, answer["data"]["approved"])
        self.assertRefused(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page), page)

        for params, code in [({"action": "allow", "origin": "not an origin"}, "EH0004"),
                             ({"action": "allow"}, "EH0004"), ({"action": "drop"}, "EH0005")]:
            with self.subTest(params=params):
                self.assertEqual(self.origins(params)["error"], code)

    def test_status_answers_every_origin_with_name_version_and_approval(self):
        page = "https://status.example"
        # Members a page might send are read by no one: no token is opened.
        params = {"type": "2", "slot": 0, "pin": "123456", "data": "x"}
        full = {"func": "status", "name": "Harbseal", "version": "1.2.2"}
        # Without a display no dialog asks: a page not approved must be approved first.
        # An origin that cannot be approved (any site can hide behind "null") gets the name only.
        cases = [(None, dict(full, approved=True)), (self.own, dict(full, approved=True)),
                 (page, dict(full, approved=False, asks=False)), ("null", {"func": "status", "name": "Harbseal"}),
                 ("file://", {"func": "status", "name": "Harbseal"})]
        for origin, data in cases:
            with self.subTest(origin=origin):
                answer = exchange(self.server, "/ws/status", params, origin=origin)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"], data)
                self.assertNotIn("error", answer)
        # Asking for the status is no request to be approved; using a service is.
        self.assertNotIn(page, self.origins()["data"]["pending"])
        self.assertRefused(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page), page)
        self.origins({"action": "allow", "origin": page})
        try:
            self.assertTrue(exchange(self.server, "/ws/status", {}, origin=page)["data"]["approved"])
        finally:
            self.origins({"action": "revoke", "origin": page})
        # Only the exact path answers every origin.
        for path in ["/ws/status?x", "/ws/Status"]:
            with self.subTest(path=path):
                self.assertRefused(exchange(self.server, path, {}, origin=page), page)

    def test_approval_on_the_command_line_reaches_the_running_agent_and_persists(self):
        page = "https://cli.example:8443"
        self.assertRefused(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page), page)
        done = run_cli(self.server, f"--allow-origin={page}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertServed(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page))
        path = os.path.join(self.server.config_home, "harbseal", "origins.txt")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

        # A restart keeps it.
        self.server.stop()
        self.server.proc = None
        self.server.start()
        self.assertServed(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page))

        done = run_cli(self.server, f"--revoke-origin={page}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRefused(exchange(self.server, "/ws/echo", {"data": "x"}, origin=page), page)
        self.assertNotEqual(run_cli(self.server, "--allow-origin=null").returncode, 0)

    def test_any_origin_with_star(self):
        with Server(config={"WebSocketServer.allowedOrigins": "*"}) as star:
            for origin in ["https://evil.example", "null"]:
                with self.subTest(origin=origin):
                    self.assertServed(exchange(star, "/ws/echo", {"data": "x"}, origin=origin))


def guessing_target(tmp):
    """A card and a server for every origin with the PKCS#12 file "alice" (password
    PIN) and that card; the server is started."""
    appdata = os.path.join(tmp, "appdata")
    folder = os.path.join(appdata, "quellmar", "alice")
    os.makedirs(folder)
    ca = pki.issue(pki.cn("Throttle CA"), ca=True, usages=("key_cert_sign",))
    pki.write_pfx(os.path.join(appdata, "quellmar", "TP.pfx"), "", None, cas=[ca])
    pki.write_pfx(os.path.join(folder, "alice.pfx"), PIN, pki.issue(pki.cn("Alice"), ca, usages=("digital_signature",)))
    card = SoftHsmCard(os.path.join(tmp, "hsm"))
    server = Server(config={"CertificateFolders.appData": appdata,
                            "WebSocketServer.allowedOrigins": "*", "Card.module": SOFTHSM},
                    env={"SOFTHSM2_CONF": card.conf}).start()
    return card, server


class OnGuessingTarget(unittest.TestCase):
    """Tests that share one guessing_target server."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-throttle-")
        cls.card, cls.server = guessing_target(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)


class PinThrottle(OnGuessingTarget):
    """Three wrong PINs are free; then 1, 2, 4 ... seconds between attempts, refused
    at once in between; a right PIN starts the count again."""

    def wait_out(self, answer):
        """Sleeps past the wait an EH0002 answer names; returns its seconds."""
        seconds = int(re.search(r"(\d+) 秒", messages_of(answer)[0]).group(1))
        time.sleep(seconds + 0.5)
        return seconds

    def run_sequence(self, origin, request, wrong, right, token_touched):
        def call(pin):
            return exchange(self.server, request[0], dict(request[1], pin=pin), origin=origin)

        for _ in range(3):
            answer = call(wrong)
            self.assertFalse(answer["success"])
            self.assertNotEqual(answer["error"], "EH0002")
        waits = []
        for _ in range(2):
            before = token_touched()
            early = call(right)  # even the right PIN waits its turn
            self.assertEqual(early["error"], "EH0002", early)
            self.assertNotIn("data", early)
            self.assertEqual(token_touched(), before)  # refused before the token was used
            # Services that never try a PIN still serve this caller meanwhile.
            self.assertTrue(exchange(self.server, "/ws/echo", {"pin": wrong}, origin=origin)["success"])
            waits.append(self.wait_out(early))
            answer = call(wrong)
            self.assertNotEqual(answer["error"], "EH0002", answer)
        self.assertEqual(waits, [1, 2])
        self.wait_out(call(right))
        answer = call(right)
        self.assertTrue(answer["success"], answer)
        for _ in range(3):  # the count started again
            self.assertNotEqual(call(wrong)["error"], "EH0002")

    def test_soft_token_password_guessing(self):
        origin = "https://guess-soft.example"
        files_opened = lambda: self.server.stdout().count("讀取PKCS12檔案")
        self.run_sequence(origin, ("/ws/digest", {"type": "0", "slot": "alice", "data": "d"}),
                          "wrong-pass", PIN, files_opened)
        # The guesses were against one file: every other caller meets its count too.
        self.assertEqual(exchange(self.server, "/ws/digest",
                                  {"type": "0", "slot": "alice", "data": "d", "pin": PIN})["error"], "EH0002")

    def test_card_pin_guessing(self):
        origin = "https://guess-card.example"
        # Every card request that selects its token lists the readers first.
        readers_listed = lambda: self.server.stdout().count("讀取smartcard讀取設備內容")
        self.run_sequence(origin, ("/ws/sign", {"type": "2", "slot": 0, "data": "d"}),
                          "654321", USER_PIN, readers_listed)


class Deadlines(unittest.TestCase):
    """One deadline from accept to request; at most 4 idle WebSockets per origin."""

    def test_slow_handshakes_hold_no_one_past_the_deadline(self):
        with Server() as server:
            stop = threading.Event()
            slow = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]

            def trickle():
                # One byte of a ClientHello every second: a read timeout that restarts
                # with every byte would never end these connections.
                hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 1000
                for i in range(len(hello)):
                    for s in slow:
                        try:
                            s.sendall(hello[i:i + 1])
                        except OSError:
                            pass
                    if stop.wait(1):
                        return
            feeder = threading.Thread(target=trickle, daemon=True)
            feeder.start()
            try:
                time.sleep(3)
                started = time.monotonic()
                answer = exchange(server, "/ws/echo", {"data": "normal"}, timeout=120)
                elapsed = time.monotonic() - started
                self.assertTrue(answer["success"])
                self.assertLess(elapsed, DEADLINE)
                self.assertTrue(all(closed_by_server(s) for s in slow))
            finally:
                stop.set()
                feeder.join()
                for s in slow:
                    s.close()
            self.assertEqual(server.stderr().count("Request deadline passed"), 20)

    def test_idle_websockets_of_one_origin(self):
        with Server() as server:
            own = f"https://localhost:{server.port}"
            opened = [upgrade(server, own) for _ in range(16)]
            try:
                statuses = [status for status, _, _ in opened]
                self.assertEqual(statuses.count(101), 4, statuses)
                self.assertEqual(statuses.count(429), 12, statuses)
                # A refused upgrade ends its connection rather than keeping it alive.
                for status, head, _ in opened:
                    if status == 429:
                        self.assertIn("connection: close", head.lower())
                started = time.monotonic()
                self.assertTrue(exchange(server, "/ws/echo", {"data": "normal"})["success"])
                self.assertTrue(exchange(server, "/ws/echo", {"data": "other page"},
                                         origin=f"https://127.0.0.1:{server.port}")["success"])
                self.assertLess(time.monotonic() - started, DEADLINE)
                self.assertTrue(all(closed_by_server(s) for _, _, s in opened))
                # Their places are free again.
                self.assertTrue(exchange(server, "/ws/echo", {"data": "again"}, origin=own)["success"])
            finally:
                for _, _, s in opened:
                    s.close()

    def quiet_then_echo(self, server, quiet_before_tls, quiet_before_request, seconds):
        """An echo over a connection that sends nothing for `seconds` right after its
        connect and/or right after its TLS handshake, as a browser does while it asks
        its user; the answer frame's text, or None when the agent cut the connection."""
        tls = raw = socket.create_connection(("127.0.0.1", server.port))
        try:
            if quiet_before_tls:
                time.sleep(seconds)
            tls = client_tls_context().wrap_socket(raw)
            if quiet_before_request:
                time.sleep(seconds)
            tls.sendall((f"GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            tls.settimeout(60)
            head, rest = read_head(tls)
            if not head.startswith("HTTP/1.1 101"):
                return None
            payload = json.dumps({"data": "after the prompt"}).encode()
            mask = os.urandom(4)
            tls.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            data = rest

            def frame():
                # (payload offset, payload length) once the frame's head is in.
                if len(data) < 2:
                    return None
                size = data[1] & 0x7F
                if size < 126:
                    return 2, size
                return (4, int.from_bytes(data[2:4], "big")) if len(data) >= 4 else None
            while frame() is None or len(data) < sum(frame()):
                chunk = tls.recv(4096)
                if not chunk:
                    return None
                data += chunk
            start, size = frame()
            return data[start:start + size].decode()
        except (ConnectionError, ssl.SSLError):
            return None
        finally:
            tls.close()

    def test_a_connection_quiet_while_the_browser_asks_is_served(self):
        # The request deadline runs from the first bytes: a browser that connects and
        # then waits for its user's answer longer than that is still served.
        with Server(config={"WebSocketServer.requestDeadline": "1"}) as server:
            for before_tls, before_request in [(True, False), (False, True), (True, True)]:
                with self.subTest(quiet_before_tls=before_tls, quiet_before_request=before_request):
                    answer = self.quiet_then_echo(server, before_tls, before_request, 2.5)
                    self.assertIsNotNone(answer, server.stderr()[-2000:])
                    self.assertEqual(json.loads(json.loads(answer)["data"]["echo"]), {"data": "after the prompt"})

    def test_quiet_connections_end_at_the_quiet_deadline(self):
        with Server(config={"WebSocketServer.quietDeadline": "1.5"}) as server:
            quiet = socket.create_connection(("127.0.0.1", server.port))
            handshaken = client_tls_context().wrap_socket(socket.create_connection(("127.0.0.1", server.port)))
            try:
                self.assertTrue(closed_by_server(quiet, limit=60))
                self.assertTrue(closed_by_server(handshaken, limit=60))
            finally:
                quiet.close()
                handshaken.close()
            self.assertEqual(server.stderr().count("Request deadline passed"), 2)
            self.assertTrue(exchange(server, "/ws/echo", {"data": "x"})["success"])
        srv = Server(config={"WebSocketServer.quietDeadline": "soon"})
        try:
            srv.start(wait=False)
            self.assertEqual(srv.proc.wait(timeout=60), 70)
        finally:
            srv.cleanup()

    def test_deadline_is_a_setting(self):
        with Server(config={"WebSocketServer.requestDeadline": "1.5"}) as server:
            status, _, idle = upgrade(server)
            self.assertEqual(status, 101)
            self.assertTrue(closed_by_server(idle, limit=60))
            idle.close()
            self.assertTrue(exchange(server, "/ws/echo", {"data": "x"})["success"])
        for bad in ["0", "-1", "soon"]:
            with self.subTest(value=bad):
                srv = Server(config={"WebSocketServer.requestDeadline": bad})
                try:
                    srv.start(wait=False)
                    self.assertEqual(srv.proc.wait(timeout=60), 70)
                finally:
                    srv.cleanup()


class Host(unittest.TestCase):
    def test_listens_on_loopback_unless_told_otherwise(self):
        for setting, other_address_connects in [(None, False), ("0.0.0.0", True)]:
            with self.subTest(address=setting):
                config = {"WebSocketServer.address": setting} if setting else {}
                with Server(config=config) as server:
                    self.assertTrue(exchange(server, "/ws/echo", {"data": "x"})["success"])
                    try:
                        socket.create_connection(("127.0.0.2", server.port), timeout=10).close()
                        connected = True
                    except ConnectionRefusedError:
                        connected = False
                    self.assertEqual(connected, other_address_connects)

    def test_credentials_masked_and_long_headers_cut_in_the_log(self):
        with Server() as server:
            headers = {"Cookie": "session=CookieSecret1", "Authorization": "Bearer AuthSecret2",
                       "X-Long": "L" * 6000}
            self.assertTrue(exchange(server, "/ws/echo", {"data": "x"}, headers=headers)["success"])
            time.sleep(0.2)
            log = server.stderr()
            self.assertIn("Cookie: ***", log)
            self.assertIn("Authorization: ***", log)
            self.assertNotIn("CookieSecret1", log)
            self.assertNotIn("AuthSecret2", log)
            [long_line] = [line for line in log.splitlines() if line.startswith("X-Long: ")]
            self.assertEqual(len(long_line), 1024)

    def test_files_in_a_folder_others_can_write_are_skipped(self):
        srv = Server()
        try:
            shared = os.path.join(srv.tmp, "shared")
            os.makedirs(shared)
            os.chmod(shared, 0o1777)  # like /tmp
            pem = os.path.join(shared, "HARBSEL.pem")
            planted = pki.issue(pki.cn("planted"))
            pki.write_pem(pem, planted)
            with open(os.path.join(shared, "HTMLFile.html"), "w") as f:
                f.write("<p>planted page</p>")
            srv.cwd = shared
            srv.start()
            out = srv.stdout()
            self.assertIn(f"Skipped {pem}: folder {shared} can be written by every user", out)
            self.assertNotIn("start with SSL CERT:", out)
            served = ssl.get_server_certificate(("127.0.0.1", srv.port))
            self.assertNotIn("planted", subprocess.run(["openssl", "x509", "-noout", "-subject"], input=served,
                                                      capture_output=True, text=True).stdout)
            import http.client
            conn = http.client.HTTPSConnection("127.0.0.1", srv.port, context=client_tls_context())
            conn.request("GET", "/")
            self.assertNotIn(b"planted", conn.getresponse().read())
            conn.close()
            self.assertIn("Skipped HTMLFile.html: folder " + shared, srv.stdout())
        finally:
            srv.cleanup()

    def test_tls_versions_and_suites(self):
        with Server() as server:
            def handshake(version, ciphers):
                ctx = client_tls_context()
                ctx.minimum_version = ctx.maximum_version = version
                if ciphers:
                    ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
                try:
                    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", server.port))) as tls:
                        return tls.cipher()[0]
                except (ssl.SSLError, ConnectionResetError):
                    return None
            # The server chooses: AES-128-GCM first, also when the client (as Python's
            # does) lists AES-256-GCM first.
            self.assertEqual(handshake(ssl.TLSVersion.TLSv1_3, None), "TLS_AES_128_GCM_SHA256")
            self.assertEqual(handshake(ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"),
                             "ECDHE-ECDSA-AES128-GCM-SHA256")
            cases = [(ssl.TLSVersion.TLSv1_3, None, True),
                     (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", True),
                     (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", True),
                     (ssl.TLSVersion.TLSv1_2, "AES128-GCM-SHA256:AES256-GCM-SHA384", False),  # RSA key exchange
                     (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA", False),  # CBC-SHA1
                     (ssl.TLSVersion.TLSv1_2, "DHE-RSA-AES128-GCM-SHA256", False),
                     (ssl.TLSVersion.TLSv1_1, "ALL", False)]
            for version, ciphers, accepted in cases:
                with self.subTest(version=version, ciphers=ciphers):
                    self.assertEqual(handshake(version, ciphers) is not None, accepted)


if __name__ == "__main__":
    unittest.main()
