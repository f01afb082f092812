"""The user's own dialogs end to end: PINs and passwords asked in a pinentry dialog
instead of taken from the page (Pin.prompt), the card reader's PIN pad, and origins
approved with one click. A scripted pinentry (scripted_pinentry.py) plays the user."""

import hashlib
import json
import os
import shutil
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

import pki
from dialog_user import HERE, ScriptedUser, alive, dialog_server
from harness import messages_of

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(HERE, "..", "..", "build")
MODULE = os.path.abspath(os.path.join(BUILD, "tests", "libcorvexia_test_module.so"))
# Percent signs, blanks and letters beyond ASCII travel escaped in the protocol.
PASSWORD = "pa%ss wörd 9"
CANCELLED = ["使用者取消或未在時限內回應"]
# What a dialog may see of the agent's environment.
DIALOG_ENVIRONMENT = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                      "XDG_RUNTIME_DIR", "LANG", "LANGUAGE"}


class SoftTokenPinDialog(unittest.TestCase):
    """The user's PKCS#12 files ("type" "0") with the password asked in a dialog."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-dialogs-")
        cls.appdata = os.path.join(cls.tmp, "appdata")
        q = os.path.join(cls.appdata, "quellmar")
        os.makedirs(os.path.join(q, "alice"))
        ca = pki.issue(pki.cn("Dialog Test CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        cls.alice = pki.issue(pki.cn("Alice"), ca, usages=("digital_signature", "content_commitment"))
        pki.write_pfx(os.path.join(q, "alice", "alice.pfx"), PASSWORD, cls.alice)
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[ca])
        cls.user = ScriptedUser()

    @classmethod
    def tearDownClass(cls):
        cls.user.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def server(self, config=None, display=True, env=None):
        settings = {"CertificateFolders.appData": self.appdata}
        settings.update(config or {})
        return dialog_server(self.user, settings, display, env)

    def sign(self, server, pin=None, origin=None, data="signed in a dialog"):
        params = {"type": "0", "slot": "alice", "data": data}
        if pin is not None:
            params["pin"] = pin
        text = server.exchange_once("/ws/sign", json.dumps(params), origin=origin)
        return json.loads(text)

    def assertSigned(self, answer, data="signed in a dialog"):
        self.assertTrue(answer["success"], answer)
        signature = bytes.fromhex(answer["data"]["signature"])
        self.alice.cert.public_key().verify(signature, data.encode(), padding.PKCS1v15(), hashes.SHA256())

    def test_prompt_settings(self):
        # (Pin.prompt, the page's "pin", signed, the user asked)
        cases = [
            ("empty", None, True, True),
            ("empty", "", True, True),
            ("empty", PASSWORD, True, False),
            ("empty", "wrong-password", False, False),
            ("always", "", True, True),
            ("always", "wrong-password", True, True),
            ("never", "", False, False),
        ]
        with self.server(display=False) as plain:
            today = self.sign(plain, "")
        self.assertEqual(today["error"], "EM0006", today)
        for prompt in ("empty", "always", "never"):
            with self.server({"Pin.prompt": prompt}) as server:
                for setting, pin, signed, asked in cases:
                    if setting != prompt:
                        continue
                    with self.subTest(prompt=prompt, pin=pin):
                        self.user.answer(pin=PASSWORD)
                        answer = self.sign(server, pin)
                        if signed:
                            self.assertSigned(answer)
                        else:
                            self.assertFalse(answer["success"], answer)
                        if prompt == "never":
                            self.assertEqual((answer["error"], messages_of(answer)),
                                             (today["error"], messages_of(today)))
                        self.assertEqual("GETPIN" in self.user.commands(), asked)
                # The dialog's password reaches no log line.
                self.assertNotIn(PASSWORD, server.stdout() + server.stderr())

    def test_dialog_names_caller_operation_and_key(self):
        origin = "https://portal.example"
        with self.server({"WebSocketServer.allowedOrigins": origin}) as server:
            for caller in (None, origin):
                with self.subTest(caller=caller):
                    self.user.answer(pin=PASSWORD)
                    self.assertSigned(self.sign(server, origin=caller))
                    description = self.user.argument("SETDESC")[0]
                    self.assertIn(caller or "A local program", description)
                    self.assertIn("sign data", description)
                    self.assertIn('"alice"', description)
                    # The dialog sees the display, not the agent's other variables.
                    environment = set(self.user.log()[0]["environment"])
                    self.assertIn("DISPLAY", environment)
                    self.assertLessEqual({n for n in environment if not n.startswith("LC_")},
                                         DIALOG_ENVIRONMENT)

    def test_dialog_shows_what_is_signed(self):
        long_text = "line\n" * 6
        binary = "\x01\x02 not text"
        # (the data signed, what the dialog shows of it, what it must not show)
        cases = [
            ("pay 100 to Bob", "The data:\npay 100 to Bob", None),
            ("付款 100 元\n給 Bob", "The data:\n付款 100 元\n給 Bob", None),
            (long_text, "SHA-256 of the data (30 bytes): " + hashlib.sha256(long_text.encode()).hexdigest().upper(),
             "line\nline"),
            ("x" * 401, "SHA-256 of the data (401 bytes): " + hashlib.sha256(b"x" * 401).hexdigest().upper(),
             "xxxx"),
            (binary, "SHA-256 of the data (11 bytes): " + hashlib.sha256(binary.encode()).hexdigest().upper(),
             "not text"),
        ]
        with self.server() as server:
            for data, shown, hidden in cases:
                with self.subTest(data=data[:20]):
                    self.user.answer(pin=PASSWORD)
                    self.assertSigned(self.sign(server, data=data), data)
                    [description] = self.user.argument("SETDESC")
                    self.assertTrue(description.endswith("\n\n" + shown), description)
                    if hidden:
                        self.assertNotIn(hidden, description)
            # Routes that sign nothing of the request show no data.
            self.user.answer(pin=PASSWORD)
            answer = json.loads(server.exchange_once("/ws/cert", json.dumps({"type": "0", "slot": "alice"})))
            self.assertTrue(answer["success"], answer)
            self.assertNotIn("data", self.user.argument("SETDESC")[0])

    def test_dialog_in_the_users_language(self):
        # (the locale, the description, the PIN field's label); LC_ALL, then
        # LC_MESSAGES, then LANG decide, as for the dialog program's own buttons.
        chinese = ("本機程式 要求使用憑證「alice」的金鑰簽署資料。\n\n資料內容：\n簽這個", "密碼：")
        english = ('A local program asks to sign data with the key of the certificate "alice".'
                   "\n\nThe data:\n簽這個", "PIN:")
        cases = [
            ({"LANG": "zh_TW.UTF-8"}, chinese),
            ({"LANG": "en_US.UTF-8"}, english),
            ({"LANG": "C.UTF-8", "LC_MESSAGES": "zh_TW.UTF-8"}, chinese),
            ({"LANG": "zh_TW.UTF-8", "LC_ALL": "C"}, english),
        ]
        for locale, (description, prompt) in cases:
            env = {"LC_ALL": "", "LC_MESSAGES": "", **locale}
            with self.subTest(locale=locale), self.server(env=env) as server:
                self.user.answer(pin=PASSWORD)
                self.assertSigned(self.sign(server, data="簽這個"), "簽這個")
                self.assertEqual((self.user.argument("SETDESC"), self.user.argument("SETPROMPT")),
                                 ([description], [prompt]))

    def test_cancel_and_timeout_sign_nothing(self):
        with self.server() as server:
            for action in ("cancel", "hang"):
                with self.subTest(action=action):
                    self.user.answer(pin_action=action)
                    started = time.monotonic()
                    answer = self.sign(server, "")
                    self.assertFalse(answer["success"], answer)
                    self.assertEqual(answer["error"], "EH0007")
                    self.assertEqual(messages_of(answer), CANCELLED)
                    self.assertNotIn("signature", answer["data"])
                    if action == "hang":
                        # Ended after Pin.timeout (2 s), and the program is gone.
                        self.assertGreaterEqual(time.monotonic() - started, 1.9)
                        for pid in self.user.pids():
                            self.assertFalse(alive(pid), pid)

    def test_wrong_passwords_from_the_dialog_are_throttled(self):
        with self.server() as server:
            self.user.answer(pin="wrong-password")
            for attempt in range(3):
                answer = self.sign(server)
                self.assertEqual(answer["error"], "EM0006", (attempt, answer))
            self.assertEqual(self.user.commands().count("GETPIN"), 3)
            # The caller must now wait; the user is not asked meanwhile.
            self.user.answer(pin=PASSWORD)
            answer = self.sign(server)
            self.assertEqual(answer["error"], "EH0002", answer)
            self.assertEqual(self.user.commands(), [])

    def test_one_dialog_at_a_time_within_the_waiting_limit(self):
        # Four requests of one page while the user does not answer: one dialog shows
        # and three requests wait for it, which fills the origin's four waiting
        # places: the page's next connection is refused at once. All four end with
        # EH0007 once the timeout has passed.
        origin = "https://portal.example"
        with self.server({"WebSocketServer.allowedOrigins": origin}) as server:
            self.user.answer(pin_action="hang")
            with ThreadPoolExecutor(4) as pool:
                waiting = [pool.submit(self.sign, server, None, origin) for _ in range(4)]
                time.sleep(1)
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                    self.sign(server, origin=origin)
                self.assertEqual(refused.exception.status_code, 429)
                self.assertEqual([future.result()["error"] for future in waiting], ["EH0007"] * 4)
            # The others waited for the first dialog's turn, which outlasted theirs.
            self.assertLessEqual(len(self.user.pids()), 2)

    def test_dialogs_show_one_after_another(self):
        with self.server({"Pin.timeout": "10"}) as server:
            self.user.answer(pin=PASSWORD, delay=0.5)
            with ThreadPoolExecutor(3) as pool:
                answers = list(pool.map(lambda _: self.sign(server), range(3)))
            for answer in answers:
                self.assertSigned(answer)
            log = self.user.log()
            shown = sorted((min(e["time"] for e in log if e["pid"] == pid),
                            max(e["time"] for e in log if e["pid"] == pid and "answered" in e))
                           for pid in self.user.pids())
            self.assertEqual(len(shown), 3)
            for (_, answered), (started, _) in zip(shown, shown[1:]):
                self.assertGreaterEqual(started, answered)

    def test_a_pin_dialog_goes_before_questions_about_new_sites(self):
        # The user ignores the questions of four new sites while an approved page
        # asks for a signature: its PIN dialog shows as soon as the question on
        # screen has ended, before the three waiting ones, and the signature is made.
        page = "https://portal.example"
        with self.server({"WebSocketServer.allowedOrigins": page, "Pin.timeout": "3"}) as server:
            self.user.answer(pin=PASSWORD, confirm="hang")

            def knock(origin):
                return json.loads(server.exchange_once("/ws/echo", '{"data":"x"}', origin=origin))

            with ThreadPoolExecutor(5) as pool:
                first = pool.submit(knock, "https://one.example")
                for _ in range(100):
                    if "CONFIRM" in self.user.commands():
                        break
                    time.sleep(0.1)
                others = [pool.submit(knock, f"https://{name}.example") for name in ("two", "three", "four")]
                # The three questions queue first (the order does not change the outcome).
                time.sleep(0.5)
                signed = pool.submit(self.sign, server, None, page)
                self.assertSigned(signed.result())
                for future in [first] + others:
                    self.assertEqual(future.result()["error"], "EH0001")
            log = self.user.log()
            shown = sorted(self.user.pids(), key=lambda pid: min(e["time"] for e in log if e["pid"] == pid))
            kinds = ["GETPIN" if any(e.get("command") == "GETPIN" for e in log if e["pid"] == pid) else "CONFIRM"
                     for pid in shown]
            self.assertEqual(kinds[:2], ["CONFIRM", "GETPIN"], kinds)

    def test_a_failing_program_is_no_dialog(self):
        # A program that cannot be run, or a session without a display: the request
        # is answered as it always was for an empty password.
        for config, display in (({"Pin.program": "/nonexistent/pinentry"}, True), ({}, False)):
            with self.subTest(config=config, display=display), self.server(config, display) as server:
                self.user.answer(pin=PASSWORD)
                answer = self.sign(server, "")
                self.assertEqual(answer["error"], "EM0006", answer)
                self.assertEqual(self.user.log(), [])

    def test_a_dialog_that_cannot_show_gives_way_to_the_next(self):
        # "pinentry" first, then the desktop's own programs in turn; a program in
        # fail_as answers as pinentry-gnome3 does without a session bus.
        for name in ("pinentry-gnome3", "pinentry-qt"):
            copy = os.path.join(self.user.folder, name)
            shutil.copy(os.path.join(HERE, "scripted_pinentry.py"), copy)
            os.chmod(copy, 0o755)
        path = {"PATH": self.user.folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        # (the programs that cannot show a dialog, the answer, the programs asked)
        cases = [
            ([], None, ["pinentry"]),
            (["pinentry", "pinentry-gnome3"], None, ["pinentry", "pinentry-gnome3", "pinentry-qt"]),
            (["pinentry", "pinentry-gnome3", "pinentry-qt"], "EH0012", ["pinentry", "pinentry-gnome3", "pinentry-qt"]),
        ]
        with self.server({"Pin.program": "pinentry"}, env=path) as server:
            for failing, error, asked in cases:
                with self.subTest(failing=failing):
                    self.user.answer(pin=PASSWORD, fail_as=failing)
                    answer = self.sign(server)
                    asking = [e["program"] for e in self.user.log() if e.get("command") == "GETPIN"]
                    self.assertEqual(asking, asked)
                    if error is None:
                        self.assertSigned(answer)
                    else:
                        # Not the wrong password an empty one would give.
                        self.assertEqual(answer["error"], error, answer)
                        self.assertEqual(messages_of(answer), ["無法顯示密碼輸入視窗，請執行 harbseal --doctor 檢查"])

    def test_bad_settings_stop_the_start(self):
        for key, value in (("Pin.prompt", "sometimes"), ("Pin.timeout", "0")):
            with self.subTest(key=key):
                server = self.server({key: value})
                try:
                    with self.assertRaises(RuntimeError) as raised:
                        server.start()
                    self.assertIn(key, str(raised.exception))
                finally:
                    server.cleanup()


class CardPinDialog(unittest.TestCase):
    """The project's test PKCS#11 module: slot 0 takes PIN "1234" (and holds no key,
    so a signing that passes the login ends with "EM0015")."""

    def setUp(self):
        self.user = ScriptedUser()

    def tearDown(self):
        self.user.cleanup()

    def server(self, env=None, display=True):
        environment = {"CORVEXIA_TEST_SLOT_IDS": "0"}
        environment.update(env or {})
        return dialog_server(self.user, {"Card.module": MODULE}, display, environment)

    def sign(self, server, pin):
        text = server.exchange_once("/ws/sign", json.dumps({"type": "2", "slot": 0, "pin": pin, "data": "abc"}))
        return json.loads(text)

    def test_card_pin_from_the_dialog(self):
        with self.server() as server:
            for pin, code in (("1234", "EM0015"), ("999999", "EM0073")):
                with self.subTest(pin=pin):
                    self.user.answer(pin=pin)
                    self.assertEqual(self.sign(server, "")["error"], code)
                    self.assertIn("reader 0", self.user.argument("SETDESC")[0])
            # After the wrong PIN the card's flags are read for the next dialog.
            self.assertNotIn("999999", server.stdout() + server.stderr())

    def test_dialog_tells_the_tries_left(self):
        # Slot 3 tells its tries by the token's PIN flags alone; the dialog says them as
        # the answers to a wrong PIN do (EM0073: two tries, EM0072: one).
        cases = [("0", None), ("0x10000", "two tries are left before the card locks"),
                 ("0x20000", "One try is left: a wrong PIN now locks the card.")]
        for flags, note in cases:
            with self.subTest(flags=flags), self.server({"CORVEXIA_TEST_SLOT_IDS": "3",
                                                         "CORVEXIA_TEST_PIN_FLAGS": flags}) as server:
                self.user.answer(pin="1234")
                server.exchange_once("/ws/sign", json.dumps({"type": "2", "slot": 0, "data": "abc"}))
                [description] = self.user.argument("SETDESC")
                if note:
                    self.assertIn(note, description)
                else:
                    self.assertNotIn("tries", description)
                    self.assertNotIn("One try", description)

    def test_an_open_dialog_keeps_no_one_waiting(self):
        # While the user takes their time in the PIN dialog, the version, the reader
        # list and a card request that carries its own PIN are all answered: no card
        # or module is held while the dialog waits.
        with dialog_server(self.user, {"Card.module": MODULE, "Pin.timeout": "30"}, True,
                           {"CORVEXIA_TEST_SLOT_IDS": "0"}) as server:
            self.user.answer(pin="1234", delay=4)
            finished = {}

            def timed(name, path, params):
                answer = json.loads(server.exchange_once(path, json.dumps(params)))
                finished[name] = time.monotonic()
                return answer

            others = {"version": ("/ws/version", {}),
                      "list": ("/ws/list", {"type": "2"}),
                      "card": ("/ws/sign", {"type": "2", "slot": 0, "pin": "1234", "data": "abc"})}
            with ThreadPoolExecutor(4) as pool:
                asked = pool.submit(timed, "asked", "/ws/sign", {"type": "2", "slot": 0, "pin": "", "data": "abc"})
                for _ in range(600):
                    if "GETPIN" in self.user.commands():
                        break
                    time.sleep(0.05)
                self.assertIn("GETPIN", self.user.commands(), "the dialog opened")
                running = {name: pool.submit(timed, name, path, params) for name, (path, params) in others.items()}
                answers = {name: future.result() for name, future in running.items()}
                self.assertEqual(asked.result()["error"], "EM0015")
            self.assertTrue(answers["version"]["success"], answers["version"])
            self.assertTrue(answers["list"]["success"], answers["list"])
            self.assertEqual(answers["card"]["error"], "EM0015", answers["card"])
            for name in others:
                self.assertLess(finished[name], finished["asked"], f"{name} waited for the dialog")

    def test_pin_pad(self):
        # The reader's keypad takes the PIN whatever the page sent ("12" is too short
        # for the card); a message asks the user to type it there and is closed when
        # the card has answered.
        for pad_answer, code in (("right", "EM0015"), ("wrong", "EM0073")):
            with self.subTest(pad_answer=pad_answer), self.server(
                    {"CORVEXIA_TEST_PIN_PAD_SLOT_IDS": "0", "CORVEXIA_TEST_PIN_PAD_ANSWER": pad_answer}) as server:
                self.user.answer(pin="1234")
                self.assertEqual(self.sign(server, "12")["error"], code)
                self.assertIn("MESSAGE", self.user.commands())
                self.assertNotIn("GETPIN", self.user.commands())
                self.assertIn("Enter the PIN on the card reader", self.user.argument("SETDESC")[0])
                for pid in self.user.pids():
                    self.assertFalse(alive(pid), pid)

    def test_pin_pad_without_a_pin_or_a_dialog(self):
        # No desktop to show the message on, and no "pin" at all: the keypad still
        # takes the PIN.
        with self.server({"CORVEXIA_TEST_PIN_PAD_SLOT_IDS": "0"}, display=False) as server:
            text = server.exchange_once("/ws/sign", json.dumps({"type": "2", "slot": 0, "data": "abc"}))
            self.assertEqual(json.loads(text)["error"], "EM0015")
            self.assertEqual(self.user.log(), [])


class OriginApproval(unittest.TestCase):
    def setUp(self):
        self.user = ScriptedUser()

    def tearDown(self):
        self.user.cleanup()

    def echo(self, server, origin):
        return json.loads(server.exchange_once("/ws/echo", '{"data":"x"}', origin=origin))

    def approvals(self, server):
        path = os.path.join(server.config_home, "harbseal", "origins.txt")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_allow_is_stored_and_serves(self):
        origin = "https://portal.example"
        with dialog_server(self.user) as server:
            self.user.answer(confirm="ok")
            self.assertTrue(self.echo(server, origin)["success"])
            self.assertEqual(self.user.argument("SETDESC"),
                             ["Allow https://portal.example to use your certificates and cards?\n"
                              "Allow is remembered: take it back with harbseal --revoke-origin=https://portal.example"
                              " or on the agent's console page."])
            self.assertEqual((self.user.argument("SETOK"), self.user.argument("SETCANCEL")), (["Allow"], ["Deny"]))
            self.assertIn("approved " + origin, self.approvals(server))
            # Approved from now on: no second question.
            self.user.answer(confirm="cancel")
            self.assertTrue(self.echo(server, origin)["success"])
            self.assertEqual(self.user.log(), [])

    def test_the_question_in_the_users_language(self):
        origin = "https://portal.example"
        with dialog_server(self.user, env={"LC_ALL": "", "LC_MESSAGES": "", "LANG": "zh_TW.UTF-8"}) as server:
            self.user.answer(confirm="cancel")
            self.assertFalse(self.echo(server, origin)["success"])
            self.assertEqual(self.user.argument("SETDESC"),
                             ["允許 https://portal.example 使用您的憑證與卡片嗎？\n"
                              "允許後會記住此設定：可執行 harbseal --revoke-origin=https://portal.example"
                              " 或在 Harbseal 主控台頁面取消。"])
            self.assertEqual((self.user.argument("SETOK"), self.user.argument("SETCANCEL")), (["允許"], ["拒絕"]))

    def test_deny_and_no_answer_are_remembered_for_the_run(self):
        with dialog_server(self.user) as server:
            for origin, action in (("https://deny.example", "cancel"), ("https://late.example", "hang")):
                with self.subTest(action=action):
                    self.user.answer(confirm=action)
                    self.assertEqual(self.echo(server, origin)["error"], "EH0001")
                    self.assertIn("CONFIRM", self.user.commands())
                    self.user.answer(confirm="ok")
                    self.assertEqual(self.echo(server, origin)["error"], "EH0001")
                    self.assertEqual(self.user.log(), [])
                    self.assertNotIn("approved " + origin, self.approvals(server))

    def test_new_subdomains_of_a_site_raise_no_new_question(self):
        with dialog_server(self.user) as server:
            self.user.answer(confirm="cancel")
            self.assertEqual(self.echo(server, "https://a.flood.example")["error"], "EH0001")
            self.assertEqual(self.user.commands().count("CONFIRM"), 1)
            for origin in ["https://b.flood.example", "https://flood.example", "https://c.d.flood.example:8443"]:
                self.user.answer(confirm="ok")
                self.assertEqual(self.echo(server, origin)["error"], "EH0001")
                self.assertEqual(self.user.log(), [])
            # Another site is asked about, and may be allowed.
            self.user.answer(confirm="ok")
            self.assertTrue(self.echo(server, "https://b.github.io")["success"])
            self.assertIn("CONFIRM", self.user.commands())

    def test_no_question_without_the_setting_or_a_display(self):
        for config, display in (({"WebSocketServer.askOrigins": "false"}, True), ({}, False)):
            with self.subTest(config=config), dialog_server(self.user, config, display) as server:
                self.user.answer(confirm="ok")
                self.assertEqual(self.echo(server, "https://portal.example")["error"], "EH0001")
                self.assertEqual(self.user.log(), [])


    def test_status_tells_whether_the_next_call_asks(self):
        origin = "https://portal.example"

        def status(server, page=origin):
            return json.loads(server.exchange_once("/ws/status", "{}", origin=page))["data"]

        # (settings, display, what /ws/status says of a new origin)
        cases = [({}, True, True), ({"WebSocketServer.askOrigins": "false"}, True, False), ({}, False, False)]
        for config, display, asks in cases:
            with self.subTest(config=config, display=display), dialog_server(self.user, config, display) as server:
                self.assertEqual((status(server)["approved"], status(server)["asks"]), (False, asks))
                # An origin that cannot be approved is never asked about: it learns the
                # agent's name only.
                self.assertEqual(status(server, "null"), {"func": "status", "name": "Harbseal"})
        with dialog_server(self.user) as server:
            # Denied once, the origin is not asked again while the agent runs.
            self.user.answer(confirm="cancel")
            self.assertEqual(self.echo(server, origin)["error"], "EH0001")
            self.assertEqual(status(server)["asks"], False)
            # Approved, nothing is left to ask.
            self.user.answer(confirm="ok")
            self.assertTrue(self.echo(server, "https://other.example")["success"])
            self.assertEqual(status(server, "https://other.example"), {
                "func": "status", "name": "Harbseal", "version": "1.2.2", "approved": True})


if __name__ == "__main__":
    unittest.main()
