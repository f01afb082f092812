"""Card behaviour SoftHSM2 cannot show, end to end with the project's test PKCS#11
module: the card's answers to wrong PINs, a locked PIN and a PIN of the wrong length,
and the reader list with an empty reader first, with twelve slots and with none."""

import os
import unittest

from card_token import call
from harness import Server, messages_of

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
MODULE = os.path.abspath(os.path.join(BUILD, "tests", "libcorvexia_test_module.so"))


PCSC_MISSING = "無法連線智慧卡服務 pcscd，請啟動 pcscd.socket (sudo systemctl start pcscd.socket)"


def module_server(slot_ids, env=None):
    env = dict(env or {})
    if slot_ids is not None:
        env["CORVEXIA_TEST_SLOT_IDS"] = slot_ids
    return Server(config={"Card.module": MODULE}, env=env)


class CardRefusals(unittest.TestCase):
    """Readers: an empty one (slot 11), then slot 0 (two tries left after a wrong PIN),
    slot 2 (locked PIN)."""

    @classmethod
    def setUpClass(cls):
        cls.server = module_server("11,0,2").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_pin_refusals(self):
        cases = [
            (1, "999999", "EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:da0000a0"),
            (2, "1234", "EM0074", "已鎖卡:da0000a4"),
            (1, "12", "EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: da0000a2"),
        ]
        for slot, pin, code, line in cases:
            with self.subTest(slot=slot, pin=pin):
                answer = call(self.server, "/ws/sign", {"type": "2", "slot": slot, "pin": pin, "data": "abc"})
                self.assertFalse(answer["success"])
                self.assertEqual(answer["error"], code)
                self.assertEqual(messages_of(answer), [line])
                self.assertNotIn("signature", answer["data"])
        self.assertNotIn("999999", self.server.stdout() + self.server.stderr())

    def test_wrong_pin_without_status_word_or_flags(self):
        # Slot 3 tells nothing after a wrong PIN, as many modules: the tries left are
        # unknown, and the card is not reported locked.
        with module_server("3") as server:
            answer = call(server, "/ws/sign", {"type": "2", "slot": 0, "pin": "999999", "data": "abc"})
            self.assertEqual(answer["error"], "EH0008", answer)
            self.assertEqual(messages_of(answer), ["登入失敗，密碼錯誤，剩餘次數不明:da0000a0"])

    def test_a_card_without_a_signing_key_is_a_failed_signing(self):
        # Slot 0 accepts the PIN but holds no key: an error, never an empty success.
        answer = call(self.server, "/ws/sign", {"type": "2", "slot": 1, "pin": "1234", "data": "abc"})
        self.assertEqual(answer["error"], "EM0015")
        self.assertEqual(messages_of(answer), ["簽章失敗"])

    def test_a_refused_logout_leaves_nothing_behind(self):
        # A card pulled between the signing and the logout: the module refuses the
        # logout. The session still ends, and the next request logs in as before.
        with module_server("0", {"CORVEXIA_TEST_LOGOUT_RESULT": "0x32"}) as server:
            for request in range(3):
                answer = call(server, "/ws/sign", {"type": "2", "slot": 0, "pin": "1234", "data": "abc"})
                self.assertEqual(answer["error"], "EM0015", (request, answer))

    def test_empty_reader_first(self):
        listed = call(self.server, "/ws/list", {"type": "2"})
        self.assertTrue(listed["success"], listed)
        devices = listed["data"]["deviceList"]
        self.assertEqual([d["isReady"] for d in devices], ["false", "true", "true"])
        self.assertEqual(devices[0], {"readerName": "Test Reader 11", "isReady": "false", "cardType": "",
                                      "cardVender": "", "cardATRId": "", "moicaId": ""})
        self.assertEqual((devices[1]["cardVender"], devices[1]["moicaId"]), ("MOCK TOKEN", "TP03000000001230"))
        answer = call(self.server, "/ws/cert", {"type": "2", "slot": "0"})
        self.assertEqual(answer["error"], "EM0065")
        self.assertEqual(messages_of(answer), ["選取設備無憑證"])


class ReaderListLimits(unittest.TestCase):
    def test_twelve_slots_and_no_slot_without_pcscd(self):
        # No pcscd behind the PC/SC socket here. Twelve slots do not fit the slot list's
        # room for ten: the library's code, whatever pcscd does. No slot at all while
        # pcscd cannot be reached: the readers are behind the stopped service, and the
        # answer says how to start it (a reachable pcscd with no reader: test_card_pcsc).
        no_pcscd = {"PCSCLITE_CSOCK_NAME": "/nonexistent/pcscd.comm"}
        cases = [
            (None, "EM0066", ["找不到讀卡機設備", "無任何smartcard讀卡機副程式(PCSC):da000150"]),
            ("", "EH0010", [PCSC_MISSING]),
        ]
        for slot_ids, code, lines in cases:
            with self.subTest(slot_ids=slot_ids), module_server(slot_ids, no_pcscd) as server:
                listed = call(server, "/ws/list", {"type": "2"})
                self.assertFalse(listed["success"])
                self.assertEqual(listed["error"], code)
                self.assertEqual(messages_of(listed), lines)
                self.assertNotIn("deviceList", listed["data"])
                for path, params in [("/ws/sign", {"type": "2", "slot": 0, "pin": "1234", "data": "abc"}),
                                     ("/ws/cert", {"type": "2", "slot": "0"})]:
                    answer = call(server, path, params)
                    self.assertEqual(answer["error"], code, answer)


if __name__ == "__main__":
    unittest.main()
