"""Only the account that runs the agent, and root, are served: a connection from
another local account is closed before its TLS handshake, and logged once a minute.

Needs root to make two throw-away accounts (useradd); skipped otherwise."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import unittest
import uuid

from harness import Server

# A client run under another account: a TLS handshake and one /ws/echo exchange;
# prints "served <answer>" or "refused <reason>".
CLIENT = r"""
import asyncio, json, ssl, sys
import websockets
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
async def main():
    try:
        async with websockets.connect(f"wss://127.0.0.1:{port}/ws/echo", ssl=ctx, open_timeout=20) as ws:
            await ws.send(json.dumps({"data": "hello"}))
            print("served", await asyncio.wait_for(ws.recv(), 20))
    except Exception as e:
        print("refused", type(e).__name__, e)
asyncio.run(main())
"""


def make_account(prefix):
    name = f"{prefix}{uuid.uuid4().hex[:8]}"
    done = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise unittest.SkipTest(f"cannot make a local account: {done.stderr.strip()}")
    return pwd.getpwnam(name)


def as_account(account):
    def switch():
        os.setgroups([])
        os.setgid(account.pw_gid)
        os.setuid(account.pw_uid)
    return switch


@unittest.skipUnless(os.geteuid() == 0, "making local accounts needs root")
@unittest.skipUnless(shutil.which("useradd") and shutil.which("setpriv"), "useradd and setpriv are needed")
class OtherAccounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.accounts = []
        cls.owner = make_account("hsown")
        cls.accounts.append(cls.owner)
        cls.other = make_account("hsoth")
        cls.accounts.append(cls.other)
        # The agent runs as the first account, in folders of its own.
        cls.server = Server(preexec=as_account(cls.owner))
        cls.server.env["HOME"] = cls.server.tmp
        for root, dirs, files in os.walk(cls.server.tmp):
            for name in [root] + [os.path.join(root, f) for f in files]:
                os.chown(name, cls.owner.pw_uid, cls.owner.pw_gid)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        for account in cls.accounts:
            subprocess.run(["userdel", account.pw_name], capture_output=True)

    def client(self, account):
        command = [sys.executable, "-c", CLIENT, str(self.server.port)]
        if account is not None:
            command = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups",
                       *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        return done.stdout.strip() or done.stderr.strip()

    def test_the_agents_account_and_root_are_served_another_account_is_not(self):
        for who, account, served in (("the agent's account", self.owner, True), ("root", None, True),
                                     ("another account", self.other, False)):
            with self.subTest(who):
                result = self.client(account)
                if served:
                    self.assertTrue(result.startswith("served "), result)
                    self.assertIn("hello", json.loads(result[len("served "):])["data"]["echo"])
                else:
                    self.assertTrue(result.startswith("refused "), result)

    def test_the_agent_is_not_dumpable(self):
        # A dumpable process's /proc files belong to its own account; the agent's to root,
        # so the user's other processes can neither read its memory nor trace it.
        status = os.stat(f"/proc/{self.server.proc.pid}/mem")
        self.assertEqual(status.st_uid, 0)
        with open(f"/proc/{self.server.proc.pid}/status") as text:
            self.assertIn(f"Uid:\t{self.owner.pw_uid}", text.read())

    def test_refusals_are_logged_once_a_minute_per_account(self):
        for _ in range(4):
            self.assertTrue(self.client(self.other).startswith("refused "))
        log = self.server.stderr()
        lines = [line for line in log.splitlines() if f"Refused connections of user {self.other.pw_uid}," in line]
        self.assertEqual(len(lines), 1, log[-3000:])
        self.assertNotIn(f"Refused connections of user {self.owner.pw_uid},", log)


if __name__ == "__main__":
    unittest.main()
