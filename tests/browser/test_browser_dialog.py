"""A page in chromium signs with the user's files without ever handling the
password: it sends no "pin", and the agent asks the user in its own dialog (played
by the scripted pinentry)."""

import json
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from browser_env import ALICE, PIN, BrowserRun
from dialog_user import ScriptedUser

DATA = "signed with the password typed in the agent's dialog"


class BrowserPinDialog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = ScriptedUser()
        cls.addClassCleanup(cls.user.cleanup)
        cls.user.answer(pin=PIN)
        cls.env = BrowserRun(config={"Pin.program": cls.user.program, "Pin.timeout": "30"},
                             env={"DISPLAY": ":97"})
        cls.addClassCleanup(cls.env.stop)
        cls.results = cls.env.drive(["noPinScenario"], cls.env.params(data=DATA))

    def test_a_page_signs_without_the_password(self):
        out = self.results["noPinScenario"]
        self.assertEqual(out["sign"]["signer"], ALICE)
        signature = bytes.fromhex(out["sign"]["signature"])
        self.env.auth.cert.public_key().verify(signature, DATA.encode(), padding.PKCS1v15(), hashes.SHA256())
        self.assertEqual(out["p7Sign"]["signer"], ALICE)
        # The user was asked for each request; the page never had the password.
        self.assertEqual(self.user.commands().count("GETPIN"), 2)
        self.assertTrue(all(self.env.app_url.split("/app.html")[0] in d for d in self.user.argument("SETDESC")))
        self.assertNotIn(PIN, json.dumps(out))
        self.assertTrue(out["sent"])


class BrowserOriginQuestion(unittest.TestCase):
    """A page of an origin the agent has not approved, with the agent asking about new
    origins in its dialog: status() says that the first call asks."""

    @classmethod
    def setUpClass(cls):
        cls.user = ScriptedUser()
        cls.addClassCleanup(cls.user.cleanup)
        cls.user.answer(confirm="ok")
        cls.env = BrowserRun(config={"Pin.program": cls.user.program, "Pin.timeout": "30",
                                     "WebSocketServer.allowedOrigins": ""}, env={"DISPLAY": ":97"})
        cls.addClassCleanup(cls.env.stop)
        cls.results = cls.env.drive(["askScenario"])

    def test_status_says_the_first_call_asks(self):
        out = self.results["askScenario"]
        self.assertEqual(out["before"]["state"], "ask", out)
        self.assertEqual((out["before"]["agent"]["approved"], out["before"]["agent"]["asks"]), (False, True))
        self.assertEqual(out["echo"], '{"data":"asked"}')
        self.assertIn("CONFIRM", self.user.commands())
        self.assertEqual(out["after"], "ready")


if __name__ == "__main__":
    unittest.main()
