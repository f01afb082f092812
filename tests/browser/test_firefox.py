"""Debian's firefox-esr takes the agent's generated identity once the user trusts the
local authority in the profile (as the README says), and a page of the console's own
origin talks to the agent over wss. Firefox is driven over WebDriver BiDi, which it
speaks itself; nothing is installed for it."""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import websockets

from browser_env import BIN, BrowserRun, free_port

FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")


class Bidi:
    def __init__(self, ws):
        self.ws = ws
        self.last = 0

    async def call(self, method, params):
        self.last += 1
        await self.ws.send(json.dumps({"id": self.last, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 60))
            if message.get("id") == self.last:
                return message


@unittest.skipUnless(FIREFOX, "firefox-esr is not installed")
class Firefox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = BrowserRun()
        # Runs even when the rest of the set-up fails, so no agent is left running.
        cls.addClassCleanup(cls.env.stop)
        cls.profiles = tempfile.mkdtemp(prefix="harbseal-firefox-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.profiles, ignore_errors=True)

    def firefox_with(self, trusted, trust_flags="C,,"):
        """A headless Firefox on a new profile whose NSS database trusts `trusted`
        (None: nothing); returns the process and its BiDi port."""
        profile = tempfile.mkdtemp(dir=self.profiles)
        subprocess.run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"], check=True,
                       capture_output=True)
        if trusted:
            subprocess.run(["certutil", "-d", "sql:" + profile, "-A", "-t", trust_flags, "-n", "harbseal",
                            "-i", trusted], check=True, capture_output=True)
        port = free_port()
        process = subprocess.Popen([FIREFOX, "--headless", "--no-remote", "--profile", profile,
                                    f"--remote-debugging-port={port}"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, HOME=profile))
        self.addCleanup(lambda: (process.terminate(), process.wait()))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                time.sleep(0.2)
        self.fail("firefox did not open its remote port")

    async def visit(self, port, urls, script=None):
        """Opens each URL in turn in one session; for each gives ("refused", message)
        or ("loaded", the value of `script`, the page's title by default)."""
        outcomes = []
        async with websockets.connect(f"ws://127.0.0.1:{port}/session", max_size=None) as ws:
            bidi = Bidi(ws)
            await bidi.call("session.new", {"capabilities": {}})
            tree = await bidi.call("browsingContext.getTree", {})
            context = tree["result"]["contexts"][0]["context"]
            for url in urls:
                opened = await bidi.call("browsingContext.navigate",
                                         {"context": context, "url": url, "wait": "complete"})
                if opened.get("type") == "error":
                    outcomes.append(("refused", opened.get("message", "")))
                    continue
                done = await bidi.call("script.evaluate", {"expression": script or "document.title",
                                                           "target": {"context": context}, "awaitPromise": True})
                outcomes.append(("loaded", done.get("result", {}).get("result", {}).get("value")))
        return outcomes

    def agent_file(self, name):
        return os.path.join(self.env.server.config_home, "harbseal", name)

    def test_trusted_authority_serves_the_console_and_wss(self):
        port = self.firefox_with(self.agent_file("localhost-ca.crt.pem"))
        echo = ("new Promise(done => { const ws = new WebSocket(location.origin.replace('https', 'wss') + '/ws/echo');"
                " ws.onopen = () => ws.send(JSON.stringify({data: 'from firefox'}));"
                " ws.onmessage = e => done(document.title + ' | ' + e.data); ws.onerror = () => done('error'); })")
        hosts = ("localhost", "127.0.0.1")
        outcomes = asyncio.run(self.visit(port, [f"https://{host}:{self.env.server.port}/" for host in hosts], echo))
        for host, (outcome, value) in zip(hosts, outcomes):
            with self.subTest(host=host):
                self.assertEqual(outcome, "loaded", value)
                title, answer = value.split(" | ", 1)
                self.assertEqual(title, "Harbseal console")
                self.assertEqual(json.loads(answer)["data"]["echo"], '{"data":"from firefox"}')

    def test_without_trust_the_page_is_refused(self):
        # The check above means something only if Firefox does check the certificate.
        port = self.firefox_with(None)
        [(outcome, message)] = asyncio.run(self.visit(port, [f"https://localhost:{self.env.server.port}/"]))
        self.assertEqual(outcome, "refused")
        self.assertIn("SEC_ERROR_UNKNOWN_ISSUER", message)

    def test_the_client_tells_an_untrusted_agent_from_a_stopped_one(self):
        # Firefox closes with 1015 when it does not trust the certificate and with 1006
        # when nothing listens: the page's error says which, and what to do.
        port = self.firefox_with(None)
        params = self.env.params()
        calls = ("Promise.all([%r, %r].map(url => harbseal.createClient({url}).echo({data: 'x'})"
                 ".then(() => null, e => ({code: e.code, message: e.message, localMessage: e.localMessage}))))"
                 ".then(JSON.stringify)" % (params["agentUrl"], params["deadUrl"]))
        [(outcome, value)] = asyncio.run(self.visit(port, [self.env.app_url], calls))
        self.assertEqual(outcome, "loaded", value)
        untrusted, stopped = json.loads(value)
        self.assertEqual(untrusted["code"], "NOT_TRUSTED", untrusted)
        self.assertIn("harbseal --install-trust", untrusted["localMessage"])
        self.assertEqual(stopped["code"], "NOT_RUNNING", stopped)
        for error in (untrusted, stopped):
            self.assertNotIn("tell these apart", error["message"] + error["localMessage"])


@unittest.skipUnless(FIREFOX and shutil.which("certutil"), "firefox-esr or certutil is not installed")
class TrustInstaller(unittest.TestCase):
    def test_a_created_profile_gets_the_authority(self):
        """A fresh HOME, a profile made by Firefox itself, then harbseal --install-trust."""
        home = tempfile.mkdtemp(prefix="harbseal-firefox-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
        env["HOME"] = home
        subprocess.run([FIREFOX, "--headless", "-CreateProfile", "harbseal-test"], env=env, check=True,
                       capture_output=True, timeout=120)
        made = [os.path.join(home, root, entry) for root in (".config/mozilla/firefox", ".mozilla/firefox")
                if os.path.isdir(os.path.join(home, root))
                for entry in os.listdir(os.path.join(home, root)) if entry.endswith(".harbseal-test")]
        self.assertEqual(len(made), 1, made)
        done = subprocess.run([BIN, "--install-trust"], env=env, cwd=home,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(f"Firefox profile {os.path.basename(made[0])} ({made[0]}): ", done.stdout)
        listed = subprocess.run(["certutil", "-L", "-d", "sql:" + made[0]], capture_output=True, text=True).stdout
        self.assertRegex(listed, r"Harbseal local authority +C,,")


if __name__ == "__main__":
    unittest.main()
