"""QM signed messages and QM envelopes end to end over wss, with the user's PKCS#12 files
("type" "0") and a SoftHSM2 card ("type" "2"). The texts are taken apart here from the
format alone (three header lines, a base64 body of fields "dd" + decimal length + value)
and checked with python3-cryptography and the openssl command line tool; envelopes built
here the same way are given to Harbseal to open."""

import base64
import datetime
import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import NameOID

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import Server, AnswerChecks

PIN = "pass1234"
HOLDER = "CN=Card Holder, O=Harbour, C=TW"
ALICE = "CN=Alice, O=Harbour, C=TW"
SINGLE = "CN=Single, O=Harbour, C=TW"
HEADER = (b"MIME-Version: 1.4\r\nContent-Type: application/x-qmscef\r\n"
          b"Content-Transfer-Encoding: base64\r\n\r\n")
IV = b"vexoda !"


# --- the format, written from its description -------------------------------------------

def field(value):
    length = str(len(value)).encode()
    return b"%02d" % len(length) + length + value


def text_of(body):
    """Header block and the body in base64 lines of 76 characters, CR LF after each."""
    flat = base64.b64encode(body)
    lines = [flat[i:i + 76] for i in range(0, len(flat), 76)] or [b""]
    return (HEADER + b"".join(line + b"\r\n" for line in lines)).decode()


def body_of(text):
    raw = text.encode()
    assert raw.startswith(HEADER), text[:120]
    lines = raw[len(HEADER):].split(b"\r\n")
    assert lines[-1] == b"" and all(len(line) == 76 for line in lines[:-2]), "76-character lines"
    return base64.b64decode(b"".join(lines))


def fields_of(body, count):
    fields, pos = [], 0
    for _ in range(count):
        digits = int(body[pos:pos + 2])
        length = int(body[pos + 2:pos + 2 + digits]) if digits else 0
        fields.append(body[pos + 2 + digits:pos + 2 + digits + length])
        pos += 2 + digits + length
    assert pos == len(body), "nothing after the last field"
    return fields


def der(identity):
    return identity.cert.public_bytes(serialization.Encoding.DER)


class QmServices(AnswerChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-qm-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"))
        cls.ca = pki.issue(pki.cn("Harbour Files CA"), ca=True, usages=("key_cert_sign", "crl_sign"))

        def person(name, *usages, **more):
            subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                       (NameOID.COMMON_NAME, name)]
            return pki.issue(subject, cls.ca, usages=usages, **more)

        cls.alice = person("Alice", "digital_signature", "content_commitment")
        cls.alice_conf = person("Alice", "key_encipherment", "data_encipherment")
        cls.single = person("Single", "digital_signature", "key_encipherment", "data_encipherment")
        cls.bob_conf = person("Bob", "key_encipherment", "data_encipherment")
        cls.no_encipherment = person("Signer Only", "digital_signature")

        cls.q = os.path.join(cls.tmp, "appdata", "quellmar")
        for folder, files in [("alice", [("Auth_alice.pfx", cls.alice), ("Conf_alice.pfx", cls.alice_conf)]),
                              ("single", [("single.pfx", cls.single)])]:
            os.makedirs(os.path.join(cls.q, folder))
            for name, identity in files:
                pki.write_pfx(os.path.join(cls.q, folder, name), PIN, identity)
        cls.partners = [cls.alice_conf, cls.bob_conf, cls.no_encipherment, cls.card.keyx]
        cls.write_partner_store(trust_card=True)

        cls.files = {"type": "0", "slot": "alice", "pin": PIN}
        cls.card_params = {"type": "2", "slot": 0, "pin": USER_PIN}
        # name, params, signing identity, second certificate, subject text
        cls.tokens = [("files", cls.files, cls.alice, cls.alice_conf, ALICE),
                      ("card", cls.card_params, cls.card.sign, cls.card.keyx, HOLDER)]
        cls.server = Server(config={"Card.module": SOFTHSM,
                                    "CertificateFolders.appData": os.path.join(cls.tmp, "appdata")},
                            env={"SOFTHSM2_CONF": cls.card.conf}).start()

    @classmethod
    def write_partner_store(cls, trust_card):
        cas = [cls.ca] + ([cls.card.ca] if trust_card else [])
        pki.write_pfx(os.path.join(cls.q, "TP.pfx"), "", None, cas=cas + cls.partners)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- helpers -----------------------------------------------------------------------

    def call(self, path, params, **more):
        return self.server.call(path, dict(params, **more))

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def openssl(self, *args):
        result = subprocess.run(["openssl", *args], capture_output=True)
        return result.returncode, result.stdout

    def openssl_verifies(self, identity, data, signature):
        """The tool's check of an RSA PKCS#1 v1.5 SHA-256 signature with the certificate's key."""
        public = identity.cert.public_key().public_bytes(serialization.Encoding.PEM,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo)
        code, _ = self.openssl("dgst", "-sha256", "-verify", self.file("pub.pem", public),
                               "-signature", self.file("sig.bin", signature), self.file("data.bin", data))
        return code == 0

    def des3(self, decrypt, key, data):
        code, out = self.openssl("enc", "-des-ede3-cbc", "-d" if decrypt else "-e", "-K", key.hex(),
                                 "-iv", IV.hex(), "-in", self.file("des.in", data))
        return out if code == 0 else None

    def open_by_hand(self, text, recipient):
        """Takes a Harbseal envelope apart: (inner fields, sender DER, recipient DER)."""
        content, key_block, iv_block, sender, receiver = fields_of(body_of(text), 5)
        rsa_key = recipient.key
        content_key = rsa_key.decrypt(key_block, padding.PKCS1v15())
        self.assertEqual(len(content_key), 24)
        self.assertEqual(rsa_key.decrypt(iv_block, padding.PKCS1v15()), IV)
        self.assertEqual(len(key_block), rsa_key.key_size // 8)
        inner = self.des3(True, content_key, content)
        self.assertIsNotNone(inner)
        return fields_of(inner, 2), sender, receiver

    def envelope_by_hand(self, recipient, data, signature, sender=None, inner=None, outer=b""):
        """An envelope built from the format with a fresh key, for Harbseal to open."""
        content_key = os.urandom(24)
        public = recipient.cert.public_key()
        inner = field(data) + field(signature) if inner is None else inner
        body = (field(self.des3(False, content_key, inner)) +
                field(public.encrypt(content_key, padding.PKCS1v15())) +
                field(public.encrypt(IV, padding.PKCS1v15())) +
                field(der(sender) if sender else b"") + field(der(recipient)))
        return text_of(outer + body)

    # --- signed messages ---------------------------------------------------------------

    def test_signed_message_round_trip_per_token(self):
        data = "資料 abc\nline"
        for token, params, identity, second, subject in self.tokens:
            with self.subTest(token=token):
                answer = self.call("/ws/QM_P7Sign", params, data=data)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(set(answer["data"]), {"func", "signature", "signer"})
                self.assertEqual(answer["data"]["func"], "QM_P7Sign")
                self.assertEqual(answer["data"]["signer"], subject)
                text = answer["data"]["signature"]
                message, signature, cert3, cert4 = fields_of(body_of(text), 4)
                self.assertEqual(message, data.encode())
                self.assertEqual((cert3, cert4), (der(identity), der(second)))
                self.assertTrue(self.openssl_verifies(identity, message, signature))

                # Both token kinds read it; the request's own "data" plays no part.
                for _, verify_params, *_ in self.tokens:
                    answer = self.call("/ws/QM_P7Verify", verify_params, sign=text, data="other")
                    self.assertTrue(answer["success"], answer)
                    self.assertEqual(answer["data"], {"func": "QM_P7Verify", "verifyResult": True,
                                                      "singer": subject, "data": data})

    def test_single_file_user_writes_its_certificate_twice(self):
        answer = self.call("/ws/QM_P7Sign", dict(self.files, slot="single"), data="one file")
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["signer"], SINGLE)
        _, _, cert3, cert4 = fields_of(body_of(answer["data"]["signature"]), 4)
        self.assertEqual((cert3, cert4), (der(self.single), der(self.single)))

    def test_signed_messages_built_by_hand(self):
        data = b"hand made"
        good = self.alice.sign(data)
        lf_header = text_of(field(data) + field(good) + field(der(self.alice)) + field(b"")).replace("\r\n", "\n")
        expired = pki.issue([(NameOID.COMMON_NAME, "Expired")], self.ca,
                            not_before=datetime.datetime(2020, 1, 1),
                            not_after=datetime.datetime(2021, 1, 1))
        # body, code, error line, "singer" in the answer
        cases = [
            (field(data) + field(good) + field(der(self.alice)) + field(b""), None, None, ALICE),
            (lf_header, None, None, ALICE),
            (field(data) + field(good) + field(b"") + field(der(self.alice_conf)), "EM0079", "無法解析簽章者憑證", None),
            (field(b"hand mADe") + field(good) + field(der(self.alice)) + field(b""), "EM0005", "驗章失敗", ALICE),
            (field(data) + field(expired.sign(data)) + field(der(expired)) + field(b""), "EM0011", "憑證已過期", None),
            (field(data) + field(good) + field(der(self.alice)), "EM0010", "簽章格式解析錯誤", None),
            (b"16" + field(data) + field(good) + field(der(self.alice)) + field(b""), "EM0010", "簽章格式解析錯誤", None),
            (b"00" + field(good) + field(der(self.alice)) + field(b""), "EM0005", "驗章失敗", ALICE),
        ]
        for body, code, line, singer in cases:
            text = body if isinstance(body, str) else text_of(body)
            with self.subTest(body=text[-60:]):
                answer = self.call("/ws/QM_P7Verify", self.files, sign=text)
                if code is None:
                    self.assertEqual(answer["data"], {"func": "QM_P7Verify", "verifyResult": True,
                                                      "singer": singer, "data": data.decode()})
                    continue
                self.assertError(answer, code, line)
                expected = {"func": "QM_P7Verify"}
                if singer:
                    expected["singer"] = singer
                self.assertEqual(answer["data"], expected)

    def test_request_checks_in_order(self):
        cases = [
            ("/ws/QM_P7Sign", dict(type="1", data=""), "EM0008", "不支援此種憑證"),
            ("/ws/QM_P7Sign", dict(type="0", data="", slot="nobody"), "EM0060", "傳入資料長度為0"),
            ("/ws/QM_P7Sign", dict(type="0", data="x", slot="nobody"), "EM0004", "憑證不存在"),
            ("/ws/QM_P7Sign", dict(type="0", data="x", slot="alice"), "EM0006", "憑證密碼錯誤"),
            ("/ws/QM_P7Sign", dict(self.card_params, slot=5, data="x"), "EM0064", "選取設備無效"),
            ("/ws/QM_P7Verify", dict(type="1", sign=""), "EM0009", "簽章值為空"),
            ("/ws/QM_P7Verify", dict(type="1", sign="x", slot="alice", pin=PIN), "EM0008", "不支援此種憑證"),
            # The card's keys are not used, yet the PIN is required.
            ("/ws/QM_P7Verify", dict(self.card_params, pin="", sign="x"), "EM0006", "憑證密碼錯誤"),
            # The files must open with the PIN although no key is needed.
            ("/ws/QM_P7Verify", dict(self.files, pin="wrong", sign="x"), "EM0006", None),
            ("/ws/QM_Envelope", dict(type="1", data=""), "EM0008", "不支援此種憑證"),
            ("/ws/QM_Envelope", dict(self.files, data=""), "EM0060", "傳入資料長度為0"),
            ("/ws/QM_Envelope", dict(self.files, data="x", pin="", remoteDn=""), "EM0006", "憑證密碼錯誤"),
            ("/ws/QM_Envelope", dict(self.files, data="x", remoteDn=""), "EM0083", "交易夥伴憑證名稱為空值"),
            ("/ws/QM_Envelope", dict(self.files, data="x", remoteDn="ABCDEF"), "EM0004", "憑證不存在"),
            ("/ws/QM_DeEnvelope", dict(type="1", sign=""), "EM0009", "簽章值為空"),
            ("/ws/QM_DeEnvelope", dict(type="1", sign="x", slot="alice", pin=PIN), "EM0008", "不支援此種憑證"),
            ("/ws/QM_DeEnvelope", dict(self.card_params, pin="", sign="x"), "EM0006", "憑證密碼錯誤"),
        ]
        for route, params, code, line in cases:
            with self.subTest(route=route, params=params):
                answer = self.call(route, params)
                self.assertError(answer, code, *([line] if line else []))
                self.assertEqual(answer["data"], {"func": route[len("/ws/"):]})

    # --- envelopes ---------------------------------------------------------------------

    def seal(self, params, partner, data):
        answer = self.call("/ws/QM_Envelope", params, data=data, remoteDn=partner.serial_hex)
        self.assertTrue(answer["success"], answer)
        return answer

    def test_envelope_round_trips_between_token_kinds(self):
        data = "機密 envelope\ncontent"
        # sender params, sender identity, sender text, opener params, its key pair, receiver text
        routes = [
            (self.files, self.alice, ALICE, self.files, self.alice_conf, ALICE),
            (self.files, self.alice, ALICE, self.card_params, self.card.keyx, HOLDER),
            (self.card_params, self.card.sign, HOLDER, self.files, self.alice_conf, ALICE),
            (self.card_params, self.card.sign, HOLDER, self.card_params, self.card.keyx, HOLDER),
        ]
        for sender_params, sender, sender_text, opener, recipient, receiver_text in routes:
            with self.subTest(sender=sender_params["type"], opener=opener["type"]):
                answer = self.seal(sender_params, recipient, data)
                self.assertEqual(answer["data"]["func"], "QM_Envelope")
                self.assertEqual(answer["data"]["sender"], sender_text)
                self.assertEqual(answer["data"]["receiver"],
                                 ALICE if recipient is self.alice_conf else HOLDER)
                text = answer["data"]["signature"]

                # Opened with the recipient's key outside Harbseal.
                (inner_data, signature), sender_der, receiver_der = self.open_by_hand(text, recipient)
                self.assertEqual(inner_data, data.encode())
                self.assertEqual((sender_der, receiver_der), (der(sender), der(recipient)))
                self.assertTrue(self.openssl_verifies(sender, inner_data, signature))

                answer = self.call("/ws/QM_DeEnvelope", opener, sign=text)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"], {"func": "QM_DeEnvelope", "verifyResult": True,
                                                  "singer": sender_text, "sender": sender_text,
                                                  "receiver": receiver_text, "data": data})
        # The opened plaintext never reaches the server's log.
        log = self.server.stdout() + self.server.stderr()
        self.assertNotIn("機密", log)

    def test_envelopes_built_by_hand_open(self):
        for opener, recipient in [(self.files, self.alice_conf), (self.card_params, self.card.keyx)]:
            with self.subTest(opener=opener["type"]):
                data = "hand sealed 資料".encode()
                text = self.envelope_by_hand(recipient, data, self.alice.sign(data), sender=self.alice)
                answer = self.call("/ws/QM_DeEnvelope", opener, sign=text)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["data"], data.decode())
                self.assertEqual(answer["data"]["singer"], ALICE)

    def test_card_sender_needs_its_issuer_in_the_partner_store(self):
        # Whichever token opens it, the sender is checked against the partner store.
        sealed = [(self.files, self.seal(self.card_params, self.alice_conf, "chain")["data"]["signature"]),
                  (self.card_params, self.seal(self.card_params, self.card.keyx, "chain")["data"]["signature"])]
        signed = self.call("/ws/QM_P7Sign", self.card_params, data="chain")["data"]["signature"]
        self.write_partner_store(trust_card=False)
        try:
            answers = [("/ws/QM_DeEnvelope", self.call("/ws/QM_DeEnvelope", opener, sign=text))
                       for opener, text in sealed]
            answers += [("/ws/QM_P7Verify", self.call("/ws/QM_P7Verify", params, sign=signed))
                        for params in (self.files, self.card_params)]
        finally:
            self.write_partner_store(trust_card=True)
        for route, answer in answers:
            with self.subTest(route=route):
                self.assertError(answer, "EM0016")
                self.assertEqual(answer["data"], {"func": route[len("/ws/"):]})

    def test_self_signed_senders_are_refused_whatever_the_token(self):
        impostor = pki.issue([(NameOID.COMMON_NAME, "Ministry of Finance")], usages=("digital_signature",))
        data = b"pay 1000000"
        signed = text_of(field(data) + field(impostor.sign(data)) + field(der(impostor)) + field(b""))
        for params in (self.files, self.card_params, dict(self.card_params, pin="000000")):
            with self.subTest(type=params["type"], pin=params["pin"]):
                answer = self.call("/ws/QM_P7Verify", params, sign=signed)
                self.assertError(answer, "EM0016")
                self.assertEqual(answer["data"], {"func": "QM_P7Verify"})
        for opener, recipient in [(self.files, self.alice_conf), (self.card_params, self.card.keyx)]:
            with self.subTest(opener=opener["type"]):
                text = self.envelope_by_hand(recipient, data, impostor.sign(data), sender=impostor)
                answer = self.call("/ws/QM_DeEnvelope", opener, sign=text)
                self.assertError(answer, "EM0016")
                self.assertNotIn("data", answer["data"])

    def test_envelope_failures(self):
        data = b"sealed"
        good_sig = self.alice.sign(data)
        for_bob = self.seal(self.files, self.bob_conf, "for bob")["data"]["signature"]
        for_alice = self.seal(self.files, self.alice_conf, "for alice")["data"]["signature"]

        # Flipping the top bit of the last byte of the second-to-last block flips the
        # last padding byte to a value above 8; changing the last block garbles it.
        content, *rest = fields_of(body_of(for_alice), 5)
        bad_padding = bytearray(content)
        bad_padding[-9] ^= 0x80
        last_block = bytearray(content)
        last_block[-1] ^= 0x55

        def with_content(new):
            return text_of(field(bytes(new)) + b"".join(field(f) for f in rest))

        alice = lambda text: ("/ws/QM_DeEnvelope", dict(self.files, sign=text))
        # request, code(s), error line, answer data beyond "func"
        cases = [
            (alice(for_bob), "EM0076", "解密失敗", {}),
            (("/ws/QM_DeEnvelope", dict(self.card_params, sign=for_bob)), "EM0076", "解密失敗", {}),
            (alice(with_content(bad_padding)), "EM0076", "解密失敗", {}),
            (alice(with_content(last_block)), ("EM0076", "EM0010", "EM0005"), None, None),
            (("/ws/QM_DeEnvelope", dict(self.files, slot="single", sign=for_alice)), "EM0089", "加密憑證不存在", {}),
            (alice("not an envelope"), "EM0010", "簽章格式解析錯誤", {}),
            (alice(self.envelope_by_hand(self.alice_conf, data, good_sig, inner=b"09garbage")),
             "EM0010", "簽章格式解析錯誤", {}),
            (alice(self.envelope_by_hand(self.alice_conf, data, good_sig, inner=b"00" + field(good_sig))),
             "EM0090", "數位信封拆解失敗", {}),
            (alice(self.envelope_by_hand(self.alice_conf, data, good_sig, outer=b"00")),
             "EM0090", "數位信封拆解失敗", {}),
            (alice(self.envelope_by_hand(self.alice_conf, data, good_sig)), "EM0079", "無法解析簽章者憑證", {}),
            (alice(self.envelope_by_hand(self.alice_conf, b"sealeD", good_sig, sender=self.alice)),
             "EM0005", "驗章失敗", {"singer": ALICE}),
            (("/ws/QM_Envelope", dict(self.files, data="x", remoteDn=self.no_encipherment.serial_hex)),
             "EM0085", "加密憑證的keyUsage不合法", {}),
        ]
        for (route, params), code, line, more in cases:
            with self.subTest(route=route, code=code, sign=params.get("sign", "")[-40:]):
                answer = self.call(route, params)
                if isinstance(code, tuple):
                    self.assertFalse(answer["success"], answer)
                    self.assertIn(answer.get("error"), code, answer)
                    self.assertNotIn("verifyResult", answer["data"])
                    continue
                self.assertError(answer, code, line)
                self.assertEqual(answer["data"], dict({"func": route[len("/ws/"):]}, **more))


if __name__ == "__main__":
    unittest.main()
