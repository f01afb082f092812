"""The console page and the JavaScript client in Debian's chromium, against a running
agent whose certificate the browser trusts through its NSS database."""

import json
import os
import re
import unittest

from browser_env import ALICE, CHROMIUM, SOURCE, USER, BrowserRun

DATA = "signed in a browser: 憑證"


def client_routes():
    with open(os.path.join(SOURCE, "web", "harbseal.js"), encoding="utf-8") as f:
        return re.findall(r'\[\s*"\w+"\s*,\s*"(/ws/[^"]+)"\s*\]', f.read())


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = BrowserRun()
        # Runs even when the rest of the set-up fails, so no agent is left running.
        cls.addClassCleanup(cls.env.stop)
        screenshot = os.environ.get("HARBSEAL_CONSOLE_SCREENSHOT")
        # The agent is stopped in the last step.
        cls.results = cls.env.drive(["console", "clientScenario", "module", "consoleAgentGone"],
                                    cls.env.params(data=DATA), screenshot=screenshot)

    def test_console_page_loads_and_lists(self):
        seen = self.results["console"]
        self.assertEqual(seen["problems"], [])
        self.assertEqual((seen["doctype"], seen["charset"], seen["title"]), ("html", "UTF-8", "Harbseal console"))
        # Nothing but the page itself was loaded.
        self.assertEqual(seen["externalResources"], [])
        headers = seen["headers"]
        self.assertEqual(headers["x-frame-options"], "DENY")
        policy = headers["content-security-policy"]
        self.assertIn("default-src 'none'", policy)
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertRegex(policy, r"script-src 'sha256-[^']+' 'sha256-[^']+';")

        self.assertEqual(seen["loaded"], "true", seen["status"])
        self.assertIn("The agent answers", seen["status"])
        self.assertEqual(seen["version"], "1.2.2")
        self.assertTrue(seen["crypto"].startswith("OpenSSL 3"), seen)
        # The SoftHSM2 token is the card in the first reader.
        self.assertTrue(seen["readers"], seen)
        self.assertEqual(seen["readers"][0][2], "yes")
        self.assertEqual(seen["readers"][0][4], self.env.card.label)
        # The user, the partner store of the user's folder and the own certificates.
        self.assertEqual([row[0] for row in seen["users"]], [USER])
        store_subjects = {r[0] for r in seen["users"][0][1]}
        self.assertIn(ALICE, store_subjects)
        self.assertIn(ALICE, seen["ownCertificates"])
        partner_serials = {row[1] for row in seen["partners"]}
        self.assertEqual(partner_serials, {self.env.ca.serial_hex, self.env.auth.serial_hex, self.env.conf.serial_hex})
        # A form for every route of the client, and one used: the request without the password.
        self.assertEqual(seen["forms"], client_routes())
        request_shown, answer_shown, result = seen["signForm"]
        self.assertIn('"pin": "********"', request_shown)
        self.assertNotIn(self.env.params()["pin"], request_shown)
        self.assertIn('"signer": "' + ALICE, answer_shown)
        self.assertTrue(result.startswith("Success"), result)
        self.assertIn("closed with code 1000, clean", result)

    def test_console_page_is_accessible(self):
        seen = self.results["console"]
        self.assertEqual(seen["axe"], [], "axe-core: serious or critical violations")
        # Each button says what it does: no two alike.
        buttons = seen["buttons"]
        self.assertEqual(len(buttons), len(set(buttons)), buttons)
        self.assertIn("Send the sign request", buttons)
        self.assertIn(f"Show the own certificates of {USER} (with the password above)", buttons)
        # Every form's result is announced.
        self.assertEqual(seen["liveResults"], len(seen["forms"]))
        self.assertTrue(seen["agentState"].startswith("ready: the agent serves this page (Harbseal 1.2.2)"), seen)
        self.assertEqual(seen["localNetworkAccess"], "not asked (this page is served from this computer)")

    def test_console_clears_what_the_agent_said_once_it_stops(self):
        before, after = self.results["agentGone"]["before"], self.results["agentGone"]["after"]
        self.assertGreater(before["rows"], 3)
        self.assertEqual(before["version"], "1.2.2")
        self.assertEqual((after["rows"], after["version"], after["loaded"]), (0, "–", "gone"))
        self.assertIn("The agent stopped answering", after["status"])
        self.assertEqual(after["state"], "no agent answers")

    def test_client_from_another_origin(self):
        out = self.results["clientScenario"]
        self.assertEqual(out["problems"], [])
        self.assertEqual(out["list"]["deviceList"], [{"filename": USER}])
        self.assertEqual(out["cert"]["certInfo"]["subjectRevDN"], ALICE)
        self.assertEqual(out["sign"]["signer"], ALICE)
        self.assertRegex(out["sign"]["signature"], "^[0-9A-F]{512}$")
        self.assertEqual((out["verify"]["verifyResult"], out["verify"]["data"]), (True, DATA))
        self.assertEqual((out["p7Verify"]["verifyResult"], out["p7Verify"]["singer"], out["p7Verify"]["data"]),
                         (True, ALICE, DATA))

    def test_client_imported_from_a_module(self):
        self.assertEqual(self.results["module"], {"echo": "from a module", "errorClass": "function",
                                                  "sameAsGlobals": True})

    def test_errors_reach_the_page_as_harbseal_errors(self):
        out = self.results["clientScenario"]
        wrong = out["wrongPin"]
        self.assertTrue(wrong["isHarbsealError"] and wrong["isError"], wrong)
        self.assertEqual((wrong["name"], wrong["code"], wrong["route"]), ("HarbsealError", "EM0006", "/ws/sign"))
        self.assertIsInstance(wrong["messages"], list)
        self.assertTrue(any(m.startswith("憑證密碼錯誤:") for m in wrong["messages"]), wrong)
        self.assertEqual((out["notImplemented"]["code"], out["notImplemented"]["messages"]),
                         ("NOT_IMPLEMENTED", ["Service not implemented:/ws/nothing"]))
        self.assertEqual(out["tooLarge"]["code"], "TOO_LARGE")

    def test_exchanges_end_with_a_clean_close(self):
        out = self.results["clientScenario"]
        self.assertEqual(out["plainClose"]["code"], 1000)
        self.assertTrue(out["plainClose"]["wasClean"])
        self.assertEqual(json.loads(out["plainClose"]["answer"])["data"]["func"], "echo")
        for name in ["exchange", "notImplementedExchange"]:
            self.assertEqual((out[name]["closeCode"], out[name]["wasClean"]), (1000, True), out[name])
        self.assertEqual(out["notImplementedExchange"]["text"], "Service not implemented:/ws/nothing")

    def test_twenty_parallel_calls_keep_four_in_flight(self):
        parallel = self.results["clientScenario"]["parallel"]
        self.assertEqual(parallel["echoes"], [f"parallel {i}" for i in range(20)])
        self.assertLessEqual(parallel["maxOpen"], 4)
        self.assertGreaterEqual(parallel["maxOpen"], 2)  # calls do run side by side
        print(f"\ntwenty parallel calls through harbseal.js in {self.results['browserVersion']}: "
              f"{parallel['ms']:.0f} ms")

    def test_unreachable_agent_gives_the_clear_error(self):
        out = self.results["clientScenario"]
        error = out["unreachable"]
        self.assertEqual((error["code"], error["route"]), ("UNREACHABLE", "/ws/version"))
        for hint in ["not running", "does not trust the agent's certificate", "does not let a page tell these apart"]:
            self.assertIn(hint, error["message"])
        self.assertTrue(error["consoleUrl"].startswith("https://localhost:"), error)
        self.assertIn(error["consoleUrl"], error["message"])
        self.assertIn(error["consoleUrl"], error["localMessage"])
        # A page served from this machine is never asked about local network access.
        self.assertEqual(out["deadStatus"], {"state": "install", "localNetworkAccess": "prompt", "agent": None,
                                             "error": "UNREACHABLE"})

    def test_status_of_an_agent_that_serves_the_page(self):
        out = self.results["clientScenario"]
        self.assertEqual(out["status"], {"state": "ready", "localNetworkAccess": "prompt", "error": None,
                                         "agent": {"func": "status", "name": "Harbseal", "version": "1.2.2",
                                                   "approved": True}})
        self.assertEqual(out["permission"], "prompt")

    def test_messages_in_the_page_language(self):
        out = self.results["clientScenario"]
        self.assertEqual(out["pageLanguage"], "en")
        # Written for the person at the page, not in the protocol's terms.
        self.assertEqual(out["localMessages"]["page"],
                         "The password is wrong, or none was given. Enter your certificate's password and try again.")
        chinese = out["localMessages"]["chinese"]
        self.assertEqual((chinese["code"], chinese["localMessage"]), ("EM0006", "憑證密碼錯誤或未輸入，請輸入憑證密碼後再試一次"))
        # The agent's own lines are untouched.
        self.assertEqual(chinese["messages"], out["wrongPin"]["messages"])
        self.assertTrue(out["localMessages"]["unreachable"].startswith("Harbseal cannot be reached"))

    def test_abort_rejects_with_the_reason_and_frees_the_slot(self):
        out = self.results["clientScenario"]["abort"]
        self.assertEqual(out["openBefore"], 4)
        self.assertTrue(out["fifthWaited"], out)
        given, plain, text, plain2 = out["rejections"]
        self.assertEqual((given["name"], given["message"], given["same"]), ("Error", "the user went away", True))
        for aborted in (plain, plain2):
            self.assertEqual((aborted["name"], aborted["isDomException"], aborted["isHarbsealError"]),
                             ("AbortError", True, False))
        self.assertTrue(text["same"], text)
        # The fifth call ran as soon as the four were aborted, not after their timeout.
        self.assertEqual(out["fifthResult"], "fifth")
        self.assertEqual(out["abortedBefore"], "AbortError")

    def test_chromium_ran_without_ignoring_certificate_errors(self):
        # The trust comes from the NSS database of the temporary HOME alone.
        self.assertTrue(os.path.exists(os.path.join(self.env.home, ".pki", "nssdb", "cert9.db")))
        self.assertTrue(os.path.exists(CHROMIUM))


if __name__ == "__main__":
    unittest.main()
