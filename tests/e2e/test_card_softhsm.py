"""The card services end to end over wss, with SoftHSM2 as the card's PKCS#11 module
("type" "2", "slot" = reader position): list, cert, digest, sign, verify, selfVerify,
encrypt, decrypt and version. Signatures are checked with python3-cryptography."""

import concurrent.futures
import hashlib
import os
import shutil
import tempfile
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard, call
from harness import Server, messages_of

CARD = {"type": "2", "slot": 0}


def card_request(**params):
    request = dict(CARD)
    request.update(params)
    return request


class CardOnSoftHsm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-card-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"))
        # A partner store for "/ws/verify": the partner's signing certificate.
        appdata = os.path.join(cls.tmp, "appdata")
        os.makedirs(os.path.join(appdata, "quellmar"))
        cls.partner = pki.issue(pki.cn("Card Partner"), cls.card.ca, usages=("digital_signature",))
        pki.write_pfx(os.path.join(appdata, "quellmar", "TP.pfx"), "", None,
                      cas=[cls.card.ca, cls.partner])
        cls.server = Server(config={"Card.module": SOFTHSM, "CertificateFolders.appData": appdata},
                            env={"SOFTHSM2_CONF": cls.card.conf}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, path, params):
        return call(self.server, path, params)

    def assertFailure(self, answer, code, lines):
        self.assertFalse(answer["success"], answer)
        self.assertEqual(answer.get("error"), code, answer)
        self.assertEqual(messages_of(answer), lines)

    def verify_card_signature(self, data, signature_hex):
        self.card.sign.cert.public_key().verify(bytes.fromhex(signature_hex), data,
                                                padding.PKCS1v15(), hashes.SHA256())

    def test_list_shows_the_card_and_the_empty_slot(self):
        answer = self.call("/ws/list", {"type": "2"})
        self.assertTrue(answer["success"], answer)
        devices = answer["data"]["deviceList"]
        self.assertEqual(len(devices), 2)
        self.assertEqual(devices[0], {"readerName": devices[0]["readerName"], "isReady": "true",
                                      "cardType": "", "cardVender": self.card.label,
                                      "cardATRId": "", "moicaId": self.card.serial})
        self.assertTrue(devices[0]["readerName"].startswith("SoftHSM slot ID 0x"))
        self.assertEqual(devices[1]["moicaId"], "")

    def test_version_names_the_module(self):
        for params in ({}, {"type": "2"}):  # a card request's own session must not block it
            answer = self.call("/ws/version", params)
            self.assertTrue(answer["success"])
            self.assertEqual(answer["data"]["hiCOS"], "Implementation of PKCS11")

    def test_cert_reads_both_card_certificates(self):
        answer = self.call("/ws/cert", CARD)
        self.assertTrue(answer["success"], answer)
        data = answer["data"]
        self.assertEqual(data["certPem"],
                         self.card.sign.cert.public_bytes(serialization.Encoding.PEM).decode())
        self.assertEqual(int(data["certInfo"]["serialNumberHex"], 16), self.card.sign.cert.serial_number)
        self.assertEqual(data["certInfo"]["subjectRevDN"], "CN=Card Holder, O=Harbour, C=TW")
        self.assertEqual(int(data["certInfoConf"]["serialNumberHex"], 16), self.card.keyx.cert.serial_number)

    def test_digest_the_card_way(self):
        answer = self.call("/ws/digest", card_request(data="abc", pin="x", algo="default"))
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["hashEng"], "MOICA")
        self.assertEqual(answer["data"]["algorithm"], "SHA256")
        self.assertEqual(answer["data"]["digest"], hashlib.sha256(b"abc").hexdigest().upper())
        # The card is not logged in for a digest, but the PIN is still required.
        self.assertFailure(self.call("/ws/digest", card_request(data="abc", pin="")),
                           "EM0006", ["憑證密碼錯誤"])

    def test_sign_then_verify_independently_and_self_verify(self):
        data = "簽章 data 1"
        answer = self.call("/ws/sign", card_request(data=data, pin=USER_PIN))
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["signer"], "CN=Card Holder, O=Harbour, C=TW")
        self.assertIn("BEGIN CERTIFICATE", answer["data"]["certPem"])
        signature = answer["data"]["signature"]
        self.verify_card_signature(data.encode(), signature)

        answer = self.call("/ws/selfVerify", card_request(data=data, pin=USER_PIN, sign=signature))
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["verifyResult"], True)
        self.assertEqual(answer["data"]["data"], data)
        self.assertEqual(answer["data"]["singer"], "CN=Card Holder, O=Harbour, C=TW")

        for tampered in (dict(data=data + "x", sign=signature), dict(data=data, sign="zz")):
            self.assertFailure(self.call("/ws/selfVerify", card_request(pin=USER_PIN, **tampered)),
                               "EM0005", ["驗章失敗"])

    def test_verify_a_partner_signature(self):
        data = b"partner data"
        good = self.partner.sign(data).hex()
        answer = self.call("/ws/verify", card_request(data=data.decode(), pin="x", sign=good,
                                                      remoteDn=self.partner.serial_hex))
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["singer"], "CN=Card Partner")
        bad = self.call("/ws/verify", card_request(data="other", pin="x", sign=good,
                                                   remoteDn=self.partner.serial_hex))
        self.assertFailure(bad, "EM0005", ["驗章失敗"])

        # A listed partner whose issuer the partner store does not hold verifies its
        # signature, but its chain does not: refused like with the user's files.
        stranger_ca = pki.issue(pki.cn("Stranger CA"), ca=True, usages=("key_cert_sign",))
        stranger = pki.issue(pki.cn("Stranger Partner"), stranger_ca, usages=("digital_signature",))
        imported = self.call("/ws/importCert", card_request(pin="x", authCert=stranger.cert.public_bytes(
            serialization.Encoding.PEM).decode()))
        self.assertEqual(imported["data"].get("addAuthCert"), "Success", imported)
        answer = self.call("/ws/verify", card_request(data=data.decode(), pin="x", sign=stranger.sign(data).hex(),
                                                      remoteDn=stranger.serial_hex))
        self.assertFalse(answer["success"], answer)
        self.assertEqual(answer["error"], "EM0016", answer)
        self.assertNotIn("verifyResult", answer["data"])

    def test_wrong_pin_is_answered_with_the_card_line(self):
        # SoftHSM2 reports no status word after a wrong PIN, and its token flags say
        # "count low": never a locked card, and the right PIN works next.
        answer = self.call("/ws/sign", card_request(data="abc", pin="000000"))
        self.assertFailure(answer, "EM0073", ["登入失敗，密碼錯誤，剩餘兩次機會:da0000a0"])
        self.assertNotIn("signature", answer["data"])
        answer = self.call("/ws/sign", card_request(data="abc", pin=USER_PIN))
        self.assertTrue(answer["success"], answer)

    def test_encrypt_then_decrypt_round_trip(self):
        plain = "機密 text"
        enc = self.call("/ws/encrypt", card_request(data=plain))
        self.assertTrue(enc["success"], enc)
        self.assertNotIn("func", enc["data"])
        self.assertEqual(enc["data"]["receiver"], "CN=Card Holder, O=Harbour, C=TW")
        cipher = enc["data"]["cipherText"]
        for field in ("ciph", "sign"):
            dec = self.call("/ws/decrypt", card_request(pin=USER_PIN, **{field: cipher.lower()}))
            self.assertTrue(dec["success"], dec)
            self.assertEqual(dec["data"]["data"], plain)
            self.assertEqual(dec["data"]["decryptResult"], True)
        # The plaintext never reaches the log.
        self.assertNotIn("機密", self.server.stdout() + self.server.stderr())

    def test_encrypt_and_decrypt_failures(self):
        enc = self.call("/ws/encrypt", card_request(data=""))
        self.assertFailure(enc, "EM0060", ["傳入資料長度為0"])
        self.assertEqual(len(enc["data"]["cipherText"]), 512)  # RSA-2048 of zero bytes
        # Encryption always uses the card, whatever "type" says.
        other_type = self.call("/ws/encrypt", {"type": "0", "slot": 0, "data": "abc"})
        self.assertTrue(other_type["success"], other_type)
        too_long = self.call("/ws/encrypt", card_request(data="x" * 300))
        self.assertFailure(too_long, "EM0071", ["進行資料加密, 過程錯誤"])

        dec = self.call("/ws/decrypt", card_request(pin=USER_PIN))
        self.assertFailure(dec, "ES0003", ["無被加密的資料欄", "解密錯誤", "資料解密錯誤, MOICA=0"])
        self.assertEqual(dec["data"]["decryptResult"], False)
        enc = self.call("/ws/encrypt", card_request(data="abc"))
        wrong = self.call("/ws/decrypt", card_request(pin="000000", ciph=enc["data"]["cipherText"]))
        self.assertFailure(wrong, "EM0073", ["登入失敗，密碼錯誤，剩餘兩次機會:da0000a0"])

    def test_reader_selection_failures(self):
        cases = [
            ({"slot": 5}, "EM0064", ["選取設備無效"]),
            ({"slot": "abc"}, "EM0064", ["選取設備無效"]),
        ]
        for slot, code, lines in cases:
            with self.subTest(slot=slot):
                answer = self.call("/ws/sign", dict(card_request(data="abc", pin=USER_PIN), **slot))
                self.assertFailure(answer, code, lines)
        # The second reader reports a token without a serial number: no usable card.
        answer = self.call("/ws/cert", {"type": "2", "slot": 1})
        self.assertFailure(answer, "EM0008", ["不支援此種憑證"])

    def test_two_concurrent_card_requests_are_both_answered(self):
        datas = [f"concurrent {i}" for i in range(4)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            answers = list(pool.map(
                lambda d: self.call("/ws/sign", card_request(data=d, pin=USER_PIN)), datas))
        for data, answer in zip(datas, answers):
            self.assertTrue(answer["success"], answer)
            self.verify_card_signature(data.encode(), answer["data"]["signature"])


class CardWithoutEnciphermentKey(unittest.TestCase):
    """Cards with a signing pair only, its certificate signed with SHA-1 or SHA-384:
    the digest follows the card's digest-name rule, signing maps only SHA-1 and
    SHA-256 to a card mechanism, and encryption and decryption find no key."""

    CASES = [
        # certificate digest, "algorithm" answered, digest function, signs
        (hashes.SHA1(), "SHA1", hashlib.sha1, True),
        (hashes.SHA384(), "SHA256", hashlib.sha256, False),
    ]

    def test_card_variants(self):
        for digest, name, digest_fn, signs in self.CASES:
            with self.subTest(digest=digest.name):
                tmp = tempfile.mkdtemp(prefix="harbseal-card-")
                try:
                    card = SoftHsmCard(os.path.join(tmp, "hsm"), digest=digest, keyx=False)
                    with Server(config={"Card.module": SOFTHSM},
                                env={"SOFTHSM2_CONF": card.conf}) as server:
                        self.check_card(server, card, digest, name, digest_fn, signs)
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)

    def check_card(self, server, card, digest, name, digest_fn, signs):
        cert = call(server, "/ws/cert", CARD)["data"]
        self.assertEqual(set(cert), {"func", "certInfo", "certPem"})

        answer = call(server, "/ws/digest", card_request(data="abc", pin="x"))
        self.assertTrue(answer["success"], answer)
        self.assertEqual((answer["data"]["algorithm"], answer["data"]["digest"]),
                         (name, digest_fn(b"abc").hexdigest().upper()))

        answer = call(server, "/ws/sign", card_request(data="abc", pin=USER_PIN))
        if signs:
            self.assertTrue(answer["success"], answer)
            signature = answer["data"]["signature"]
            card.sign.cert.public_key().verify(bytes.fromhex(signature), b"abc",
                                               padding.PKCS1v15(), digest)
            verified = call(server, "/ws/selfVerify", card_request(data="abc", pin=USER_PIN,
                                                                  sign=signature))
            self.assertEqual(verified["data"].get("verifyResult"), True, verified)
        else:
            # No card mechanism for this algorithm: a failed signing, not an empty one.
            self.assertEqual((answer.get("error"), messages_of(answer)), ("EM0015", ["簽章失敗"]))
            self.assertNotIn("signature", answer["data"])

        answer = call(server, "/ws/encrypt", card_request(data="abc"))
        self.assertEqual((answer.get("error"), messages_of(answer)),
                         ("EM0077", ["進行資料加密, 但無有效金鑰"]))
        self.assertNotIn("data", answer)
        answer = call(server, "/ws/decrypt", card_request(pin=USER_PIN, ciph="00" * 256))
        self.assertEqual((answer.get("error"), messages_of(answer)),
                         ("ES0003", ["解密錯誤", "讀取解密KEY錯誤", "資料解密錯誤, MOICA=ffffffff"]))
        self.assertEqual((answer["data"]["data"], answer["data"]["decryptResult"]), ("", False))


class CardModuleMissing(unittest.TestCase):
    def test_a_slot_without_a_module_answers_es0008(self):
        with Server(config={"Card.module": "/nonexistent/HiCOSPKCS11.so"}) as server:
            answer = call(server, "/ws/sign", card_request(data="abc", pin="123456"))
            self.assertEqual(answer["error"], "ES0008")
            self.assertEqual(messages_of(answer), ["讀取 CORVEXIA LIB 失敗, Error Code=DA000006"])
            version = call(server, "/ws/version", {})
            self.assertEqual(version["data"]["hiCOS"], "HiCOS3 Not installed")
            listed = call(server, "/ws/list", {"type": "2"})
            self.assertEqual(listed["error"], "EM0066")


if __name__ == "__main__":
    unittest.main()
