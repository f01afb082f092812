"""What callers can put into the agent's logs: no line of their own, no terminal
escape, no secret under an escaped member name, no answer longer than 1 KiB, and one
line a minute for a page that is refused over and over."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from card_token import USER_PIN
from harness import Server, client_tls_context
from test_security import PIN, OnGuessingTarget

# The answer to a page of another site on "/ws/origins", as it has always been sent.
REFUSED_CONSOLE_ROUTE = ('{"data":{"func":"origins"},"error":"EH0003","messages":"[ \\"此功能僅供本程式的主控台頁面與本機程式使用'
                         '\\" ]","success":false,"transaction":"T"}')
FORGED = "\r\n2026-12-16 00:00:00 FORGED LINE \x1b[2J\x1b]0;owned\x07 \u009b31m"


def log_text(server):
    return server.stdout() + server.stderr()


class CallerValuesInLogs(OnGuessingTarget):
    def test_values_cannot_start_a_line_or_carry_escapes(self):
        files = {"type": "0", "slot": "alice", "pin": PIN}
        for path, params in [
                ("/ws/digest", {"type": "2", "slot": 0, "pin": USER_PIN, "data": "d" + FORGED}),
                ("/ws/XML_EnvelopedSign", dict(files, data="<r><b Id='x'>1</b></r>", refId="x" + FORGED)),
                ("/ws/sign", {"type": "0", "slot": "nobody" + FORGED, "pin": PIN, "data": "d"}),
                ("/ws/echo", {"data": FORGED}),
                ("/ws/time" + FORGED.replace(" ", "%20").replace("\r", "%0D").replace("\n", "%0A"), {})]:
            with self.subTest(path=path[:20]):
                self.server.exchange_once(path, json.dumps(params, ensure_ascii=False))
        log = log_text(self.server)
        self.assertIn("FORGED LINE", log)  # the values were logged ...
        for line in log.splitlines():
            self.assertFalse(line.startswith("2026-12-16 00:00:00 FORGED"), line)  # ... on the caller's line
        for control in ("\x1b", "\x07", "\r", "\u009b"):
            self.assertNotIn(control, log)

    def test_secret_members_are_masked_whatever_their_escapes(self):
        for text in ['{"p\\u0069n":"SECRET-PW-1"}', '{"data":"x","\\u0070in":"SECRET-PW-1"}',
                     '{"newP\\u0069n":"SECRET-PW-1"}']:
            with self.subTest(text=text):
                answer = self.server.exchange_once("/ws/echo", text)
                self.assertIn("SECRET-PW-1", answer)  # the page gets its echo
        self.assertNotIn("SECRET-PW-1", log_text(self.server))

    def test_logged_answers_are_cut_at_one_kib(self):
        before = len(log_text(self.server).encode())
        answer = self.server.exchange_once("/ws/echo", json.dumps({"data": "A" * 98000}))
        grown = len(log_text(self.server).encode()) - before
        self.assertGreater(len(answer), 98000)
        print(f"\n98 KB echo: the log grew {grown} bytes")
        self.assertLess(grown, 8000)
        self.assertRegex(log_text(self.server), r"\.\.\. \(98\d{3} bytes\)")


class RefusedPages(unittest.TestCase):
    def test_a_refused_page_is_logged_once_a_minute_with_a_count(self):
        with Server() as server:
            before = len(log_text(server).encode())
            for _ in range(30):
                answer = json.loads(server.exchange_once("/ws/echo", '{"data":"x"}', origin="https://evil.example"))
                self.assertEqual(answer["error"], "EH0001")
            log = log_text(server)
            grown = len(log.encode()) - before
            print(f"\n30 refused requests of one page: the log grew {grown} bytes")
            lines = [line for line in log.splitlines() if "evil.example" in line]
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("Origin not allowed: https://evil.example, Reject (1 since the last line)", lines[0])
            self.assertLess(grown, 2000)

    def test_another_sites_page_on_a_console_route_is_logged_once_a_minute_with_a_count(self):
        shop = "https://shop.example"
        with Server(config={"WebSocketServer.allowedOrigins": shop}) as server:
            before = len(log_text(server).encode())
            for action in ["list", "allow"] * 15:
                answer = server.exchange_once("/ws/origins", json.dumps({"action": action, "origin": shop}), origin=shop)
                self.assertEqual(re.sub(r'"transaction":"[^"]*"', '"transaction":"T"', answer), REFUSED_CONSOLE_ROUTE)
            log = log_text(server)
            grown = len(log.encode()) - before
            lines = [line for line in log.splitlines() if "shop.example" in line]
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("Console route /ws/origins called by another site: https://shop.example, Reject "
                          "(1 since the last line)", lines[0])
            self.assertLess(grown, 2000)
            # The page is served as before on the routes it may use, and logged.
            self.assertTrue(json.loads(server.exchange_once("/ws/echo", '{"data":"x"}', origin=shop))["success"])
            self.assertIn("/ws/echo", log_text(server)[len(log):])


# What a page can add to a request it makes the browser send: headers of 1 KiB each.
PADDING = {f"X-Pad-{i}": "A" * 1000 for i in range(8)}


class PageRequests(unittest.TestCase):
    def test_any_pages_requests_add_one_short_line_a_minute_per_origin(self):
        with Server() as server:
            before = len(log_text(server).encode())
            conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=client_tls_context())
            try:
                # An image (no Origin) and a no-cors fetch of another site, on one
                # kept-alive connection as a browser makes them.
                for i in range(200):
                    headers = dict(PADDING, **({"Origin": "https://evil.example"} if i % 2 else {}))
                    conn.request("GET", f"/?n={i}", headers=headers)
                    response = conn.getresponse()
                    response.read()
                    self.assertEqual(response.status, 200)
            finally:
                conn.close()
            for _ in range(20):
                answer = server.exchange_once("/ws/echo", '{"data":"x"}', origin="https://evil.example",
                                              headers=PADDING)
                self.assertEqual(json.loads(answer)["error"], "EH0001")
            log = log_text(server)
            grown = len(log.encode()) - before
            print(f"\n200 page requests and 20 refused WebSockets with 8 KiB of headers each: "
                  f"the log grew {grown} bytes")
            self.assertNotIn("A" * 100, log[before:])
            self.assertEqual(len([line for line in log.splitlines() if "Page request from https://evil.example"
                                  in line]), 1)
            self.assertEqual(len([line for line in log.splitlines() if "Page request from no Origin" in line]), 1)
            self.assertLess(grown, 3000)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class OneWritePerRequest(unittest.TestCase):
    def test_an_approved_exchange_is_written_in_two_writes_a_stream(self):
        with Server() as server:
            trace = os.path.join(server.tmp, "writes.txt")
            strace = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none", "-s", "100000",
                                       "-o", trace, "-p", str(server.proc.pid)], stderr=subprocess.DEVNULL)
            def traced():
                try:
                    with open(trace, errors="replace") as f:
                        return f.read()
                except FileNotFoundError:
                    return ""

            try:
                def writes_of(marker):
                    # Exchanges until one shows in the trace, so that tracing has begun;
                    # then the writes to standard output and error of the last one.
                    for _ in range(100):
                        start = len(traced())
                        server.call("/ws/echo", {"data": marker})
                        for _ in range(50):
                            text = traced()[start:]
                            if "WebSocket connection closed." in text:
                                return [line for line in text.splitlines() if re.search(r"write\([12],", line)]
                            time.sleep(0.1)
                    self.fail("strace saw no exchange")
                writes_of("first")
                writes = writes_of("second")
            finally:
                strace.send_signal(signal.SIGINT)
                strace.wait(timeout=30)
            # The trace up to the answer, then the close; the harness gives the two
            # streams two files.
            self.assertLessEqual(len(writes), 4, "\n".join(writes))
            self.assertTrue(any("doEchoService" in line or "/ws/echo" in line for line in writes), writes)


if __name__ == "__main__":
    unittest.main()
