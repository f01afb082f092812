"""QM envelopes and XML signatures from a page of another origin, through the
JavaScript client in Debian's chromium."""

import unittest

from browser_env import ALICE, BrowserRun

DATA = "QM 信封 in a browser"
XML = '<?xml version="1.0" encoding="UTF-8"?><order id="o1"><item>seal</item></order>'


class BrowserMessages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = BrowserRun()
        # Runs even when the rest of the set-up fails, so no agent is left running.
        cls.addClassCleanup(cls.env.stop)
        cls.results = cls.env.drive(["messageScenario"], cls.env.params(data=DATA, xml=XML))

    def outcome(self, *names):
        out = self.results["messageScenario"]
        self.assertEqual(out["problems"], [])
        for name in names:
            self.assertNotIn("failure", out[name], out[name])
        return out

    def test_qm_envelope_then_open(self):
        out = self.outcome("qmEnvelope", "qmDeEnvelope", "qmP7Sign", "qmP7Verify")
        self.assertEqual((out["qmEnvelope"]["sender"], out["qmEnvelope"]["receiver"]), (ALICE, ALICE))
        opened = out["qmDeEnvelope"]
        self.assertEqual((opened["verifyResult"], opened["data"], opened["singer"], opened["receiver"]),
                         (True, DATA, ALICE, ALICE))
        checked = out["qmP7Verify"]
        self.assertEqual((checked["verifyResult"], checked["data"], checked["singer"]), (True, DATA, ALICE))

    def test_xml_sign_then_verify(self):
        out = self.outcome("xmlSign", "xmlVerify")
        self.assertIn("<order", out["xmlSign"]["signature"])
        self.assertEqual(out["xmlSign"]["singer"], ALICE)
        self.assertEqual((out["xmlVerify"]["verifyResult"], out["xmlVerify"]["data"], out["xmlVerify"]["singer"]),
                         (True, "Verify Success", ALICE))


if __name__ == "__main__":
    unittest.main()
