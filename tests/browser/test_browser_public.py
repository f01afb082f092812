"""The client in a page that Debian's chromium treats as a public site's
(--ip-address-space-overrides), as a real portal's pages are: local network access
refused gives LOCAL_NETWORK_ACCESS_DENIED; granted, every call works."""

import unittest

from browser_env import ALICE, USER, BrowserRun

DATA = "signed from a public site"
XML = '<?xml version="1.0" encoding="UTF-8"?><order id="o1"><item>seal</item></order>'


class PublicSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = BrowserRun()
        # Runs even when the rest of the set-up fails, so no agent is left running.
        cls.addClassCleanup(cls.env.stop)
        params = cls.env.params(data=DATA, xml=XML)
        cls.denied = cls.env.drive(["publicScenario"], params, public_site=True, permission="denied")
        cls.granted = cls.env.drive(["publicScenario", "clientScenario", "messageScenario"], params,
                                    public_site=True, permission="granted")
        cls.prompt = cls.env.drive(["promptScenario"], params, permission="granted", portal_host="portal.test")

    def test_denied_permission_is_told_apart(self):
        out = self.denied["publicScenario"]
        self.assertEqual((out["permissionBefore"], out["permissionAfter"]), ("denied", "denied"))
        for route, error in out["calls"].items():
            with self.subTest(route=route):
                self.assertEqual(error["code"], "LOCAL_NETWORK_ACCESS_DENIED", error)
                self.assertIn("local network access permission is denied", error["message"])
                self.assertIn("Allow", error["localMessage"])
        self.assertEqual(out["status"], {"state": "allow", "localNetworkAccess": "denied", "agent": None,
                                         "error": "LOCAL_NETWORK_ACCESS_DENIED"})

    def test_granted_permission_lets_every_call_through(self):
        out = self.granted["publicScenario"]
        self.assertEqual((out["permissionBefore"], out["permissionAfter"]), ("granted", "granted"))
        self.assertEqual(out["calls"], {"version": None, "list": None, "sign": None})
        self.assertEqual(out["status"]["state"], "ready")
        self.assertEqual(out["status"]["agent"]["approved"], True)

        scenario = self.granted["clientScenario"]
        self.assertEqual(scenario["problems"], [])
        self.assertEqual(scenario["list"]["deviceList"], [{"filename": USER}])
        self.assertEqual(scenario["sign"]["signer"], ALICE)
        self.assertEqual((scenario["verify"]["verifyResult"], scenario["p7Verify"]["data"]), (True, DATA))
        self.assertEqual(scenario["wrongPin"]["code"], "EM0006")
        self.assertEqual(len(scenario["parallel"]["echoes"]), 20)
        self.assertEqual(scenario["abort"]["fifthResult"], "fifth")
        # With the permission granted, an agent that is not there is unreachable again.
        self.assertEqual(scenario["unreachable"]["code"], "UNREACHABLE")
        self.assertEqual(scenario["status"]["localNetworkAccess"], "granted")

        messages = self.granted["messageScenario"]
        for name in ["qmEnvelope", "qmDeEnvelope", "qmP7Sign", "qmP7Verify", "xmlSign", "xmlVerify"]:
            with self.subTest(name=name):
                self.assertNotIn("failure", messages[name], messages[name])
        self.assertEqual(messages["xmlVerify"]["data"], "Verify Success")

    def test_open_prompt_is_waited_for(self):
        out = self.prompt["promptScenario"]
        self.assertEqual(out["host"], "portal.test")
        # The call timed out only after the user had answered, not while asked.
        self.assertEqual(out["failure"]["code"], "TIMEOUT", out)
        self.assertIsNotNone(out["answeredAt"], "the call gave up while the user was still asked")
        self.assertGreater(out["failure"]["ms"], out["answeredAt"], out)


if __name__ == "__main__":
    unittest.main()
