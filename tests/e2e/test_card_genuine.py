"""The card services over a genuine PC/SC card stack (genuine_card.py): virtual CAC cards
in the vpcd readers of pcscd, seen through OpenSC's PKCS#11 module as a card in a real
reader is, APDU by APDU. Requests go over wss to the running agent; what the card signs
is checked with the openssl command line tool against the card's certificate. Skipped
where the stack cannot run (not root, packages or the bridge missing)."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

import genuine_card
from genuine_card import OPENSC, PIN, WRONG_PIN
from harness import AnswerChecks, Server

UNAVAILABLE = genuine_card.unavailable()
HOLDER = "Card Holder"
HOLDER_DN = "CN=Card Holder, O=Harbour, C=TW"
SECOND_DN = "CN=Second Holder, O=Harbour, C=TW"
CARD = {"type": "2", "slot": 0, "pin": PIN}
ENVELOPE_HEADER = b"Content-type: text/plain\r\n\r\n"
DSIG = "http://www.w3.org/2000/09/xmldsig#"

# signing route, detached, S/MIME
CMS_FORMS = [
    ("/ws/P7_Sign", False, False),
    ("/ws/P7_Sign_Detach", True, False),
    ("/ws/SMIME_Sign", False, True),
]

# route, extra request members, xmlsec1 arguments that name the signed element's Id
XML_FORMS = [
    ("/ws/XML_EnvelopingSign", {"data": "<a>card 資料</a>"}, ["--id-attr:Id", DSIG + ":Object"]),
    ("/ws/XML_EnvelopedSign", {"data": '<r><b Id="x">card 資料</b></r>', "refId": "x"}, ["--id-attr:Id", "b"]),
]


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class GenuineCardStack(AnswerChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-genuine-test-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.stack = genuine_card.CardStack()
        cls.addClassCleanup(cls.stack.close)
        cls.card = cls.stack.make_card(HOLDER, 0)
        cls.server = Server(config={"Card.module": OPENSC}, env=cls.stack.pcsc_env()).start()
        cls.addClassCleanup(cls.server.cleanup)
        # OpenSC's first start looks at every reader and binds the card (about 7 s).
        cls.first_list = cls.server.call("/ws/list", {"type": "2"}, timeout=120)

    def setUp(self):
        # A test that pulled the card and failed before putting it back leaves it out.
        if self.card.bridge is None:
            self.card.insert(self.stack.namespace)

    # --- helpers -------------------------------------------------------------------------

    def call(self, path, params, **more):
        answer = self.server.call(path, dict(params, **more), timeout=120)
        # The emulated card can hang inside NSS (a deadlock of its own, not the agent's);
        # its bridge then ends and the card is out. It is put back and the request made
        # once more, so that the test judges the agent, not the emulation.
        hung = [card for card in self.stack.cards if card.hung()]
        if hung:
            for card in hung:
                card.put_back_after_hang()
            answer = self.server.call(path, dict(params, **more), timeout=120)
        return answer

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def pem(self, name, identity, key=False):
        if key:
            return self.file(name, identity.key.private_bytes(serialization.Encoding.PEM,
                                                              serialization.PrivateFormat.PKCS8,
                                                              serialization.NoEncryption()))
        return self.file(name, identity.cert.public_bytes(serialization.Encoding.PEM))

    def openssl(self, *args):
        result = subprocess.run(["openssl", *args], capture_output=True)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")

    def assertSignedBy(self, card, data, signature_hex):
        """openssl checks the raw signature (RSA PKCS#1 v1.5, SHA-256) with the public key of
        `card`'s signing certificate."""
        code, public, err = self.openssl("x509", "-in", card.sign_pem, "-pubkey", "-noout")
        self.assertEqual(code, 0, err)
        code, out, err = self.openssl("dgst", "-sha256", "-verify", self.file("card.pub", public),
                                      "-signature", self.file("signature.bin", bytes.fromhex(signature_hex)),
                                      self.file("signed.data", data))
        self.assertEqual((code, out.strip()), (0, b"Verified OK"), err)

    def assertSigns(self, card, params, data="genuine 資料"):
        answer = self.call("/ws/sign", params, data=data)
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["certPem"],
                         card.sign.cert.public_bytes(serialization.Encoding.PEM).decode())
        self.assertSignedBy(card, data, answer["data"]["signature"])
        return answer

    def reader_atr(self, index):
        """The ATR of the card in reader `index`, as OpenSC's tool reads it over PC/SC."""
        result = subprocess.run(["opensc-tool", "--reader", str(index), "--atr"], capture_output=True, text=True,
                                env=dict(os.environ, **self.stack.pcsc_env()))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip().replace(":", "").lower()

    def token_serials(self):
        """{reader: token serial number} as OpenSC's pkcs11-tool lists the slots."""
        result = subprocess.run(["pkcs11-tool", "--module", OPENSC, "--list-slots"], capture_output=True,
                                text=True, env=dict(os.environ, **self.stack.pcsc_env()))
        self.assertEqual(result.returncode, 0, result.stderr)
        serials = {}
        for block in re.split(r"\nSlot \d+ ", "\n" + result.stdout):
            reader = re.search(r"\(0x[0-9a-f]+\): (.+)", block)
            serial = re.search(r"serial num\s*:\s*(\S+)", block)
            if reader and serial:
                serials[reader.group(1).strip()] = serial.group(1)
        return serials

    def second_card(self, **options):
        """A card of another holder in the second reader for this test, pulled at its end;
        the readers are listed again, as a page does after the user changed a card."""
        card = self.stack.make_card("Second Holder", 1, **options)
        self.addCleanup(card.pull)
        self.assertTrue(self.call("/ws/list", {"type": "2"})["success"])
        return card

    # --- listing and reading ------------------------------------------------------------

    def test_list_shows_the_reader_and_its_card(self):
        self.assertTrue(self.first_list["success"], self.first_list)
        answer = self.call("/ws/list", {"type": "2"})
        self.assertTrue(answer["success"], answer)
        first, second = answer["data"]["deviceList"]
        atr = self.reader_atr(0)
        self.assertEqual(first, {
            "readerName": "Virtual PCD 00 00", "isReady": "true",
            # The card type is the ATR's printable bytes from the ninth on.
            "cardType": bytes.fromhex(atr)[8:].split(b"\0")[0].decode(),
            # OpenSC names a CAC token after the holder of its first certificate.
            "cardVender": HOLDER,
            "cardATRId": atr,
            "moicaId": self.token_serials()["Virtual PCD 00 00"]})
        self.assertEqual(second, {"readerName": "Virtual PCD 00 01", "isReady": "false", "cardType": "",
                                  "cardVender": "", "cardATRId": "", "moicaId": ""})

    def test_cert_reads_both_card_certificates(self):
        answer = self.call("/ws/cert", CARD)
        self.assertTrue(answer["success"], answer)
        data = answer["data"]
        self.assertEqual(data["certPem"], self.card.sign.cert.public_bytes(serialization.Encoding.PEM).decode())
        self.assertEqual(int(data["certInfo"]["serialNumberHex"], 16), self.card.sign.cert.serial_number)
        self.assertEqual(data["certInfo"]["subjectRevDN"], HOLDER_DN)
        self.assertEqual(data["certInfo"]["issuerCN"], "Genuine Card Test CA")
        self.assertEqual(int(data["certInfoConf"]["serialNumberHex"], 16), self.card.keyx.cert.serial_number)

    # --- signing ---------------------------------------------------------------------------

    def test_sign_verifies_with_openssl(self):
        answer = self.assertSigns(self.card, CARD, data="簽章 genuine data")
        self.assertEqual(answer["data"]["signer"], HOLDER_DN)

    def test_cms_signatures_verify_with_openssl(self):
        data = "CMS 資料 on a genuine card"
        for route, detached, smime in CMS_FORMS:
            with self.subTest(route=route):
                answer = self.call(route, CARD, data=data)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["signer"], HOLDER_DN)
                signature = answer["data"]["signature"]
                text = signature if smime else "-----BEGIN CMS-----\n" + signature + "-----END CMS-----\n"
                args = ["cms", "-verify", "-inform", "SMIME" if smime else "PEM", "-in", self.file("cms.in", text),
                        "-CAfile", self.stack.ca_pem]
                if detached:
                    args += ["-content", self.file("cms.content", data), "-binary"]
                code, content, err = self.openssl(*args)
                self.assertEqual(code, 0, err)
                if not detached:
                    self.assertEqual(content.decode(), data)

    # --- encryption to the card, decryption on it ---------------------------------------

    def test_encrypt_then_decrypt_on_the_card(self):
        plain = "機密 genuine text"
        encrypted = self.call("/ws/encrypt", CARD, data=plain)
        self.assertTrue(encrypted["success"], encrypted)
        self.assertEqual(encrypted["data"]["receiver"], HOLDER_DN)
        cipher = encrypted["data"]["cipherText"]
        # Made for the encipherment certificate: its key opens it.
        self.assertEqual(self.card.keyx.key.decrypt(bytes.fromhex(cipher), padding.PKCS1v15()).decode(), plain)
        decrypted = self.call("/ws/decrypt", CARD, ciph=cipher)
        self.assertTrue(decrypted["success"], decrypted)
        self.assertEqual((decrypted["data"]["data"], decrypted["data"]["decryptResult"]), (plain, True))

    def smime_envelope(self, plain):
        encrypted = self.call("/ws/SMIME_Encrypt", CARD, data=plain)
        self.assertTrue(encrypted["success"], encrypted)
        return encrypted["data"]["cipherText"]

    def test_smime_envelope_is_made_for_a_card_certificate(self):
        plain = "機密 envelope"
        envelope = self.smime_envelope(plain)
        # openssl opens it with the key of one of the card's two certificates.
        opened = []
        for name, identity in (("sign", self.card.sign), ("keyx", self.card.keyx)):
            code, content, _ = self.openssl("smime", "-decrypt", "-in", self.file("envelope.txt", envelope),
                                            "-recip", self.pem(name + ".pem", identity),
                                            "-inkey", self.pem(name + ".key", identity, key=True), "-binary")
            if code == 0:
                opened.append((name, content))
        self.assertEqual([content for _, content in opened], [ENVELOPE_HEADER + plain.encode()], opened)

    # The agent makes S/MIME envelopes for the card's signature certificate and opens them
    # with the signature key. A card's signature key may only sign (OpenSC gives the CAC
    # key of a digitalSignature certificate the usage "sign"; C_DecryptInit answers
    # CKR_KEY_TYPE_INCONSISTENT), so the card cannot open the envelope the agent made for
    # it: "EC0001" without an APDU of decryption. "/ws/encrypt" and "/ws/decrypt" use the
    # encipherment pair and work.
    @unittest.expectedFailure
    def test_smime_envelope_opens_on_the_card(self):
        plain = "機密 envelope"
        opened = self.call("/ws/SMIME_Decrypt", CARD, sign=self.smime_envelope(plain))
        self.assertTrue(opened["success"], opened)
        self.assertEqual(opened["data"]["data"], (ENVELOPE_HEADER + plain.encode()).hex().upper())

    # --- PIN --------------------------------------------------------------------------------

    def test_wrong_pin_fails_and_the_right_pin_works_next(self):
        # OpenSC's CAC driver reports a wrong PIN as CKR_GENERAL_ERROR (the card answers
        # 69 85), so the agent can only say the card refused the login.
        cases = [
            ("/ws/sign", {"data": "abc"}),
            ("/ws/P7_Sign", {"data": "abc"}),
            ("/ws/decrypt", {"ciph": self.call("/ws/encrypt", CARD, data="abc")["data"]["cipherText"]}),
        ]
        for route, members in cases:
            with self.subTest(route=route):
                wrong = self.call(route, dict(CARD, pin=WRONG_PIN), **members)
                self.assertError(wrong, "EM0075")
                self.assertNotIn("signature", wrong.get("data", {}))
                self.assertFalse(wrong.get("data", {}).get("data"), wrong)
                right = self.call(route, CARD, **members)
                self.assertTrue(right["success"], right)
        self.assertSigns(self.card, CARD)

    # --- the card taken out and put back ------------------------------------------------

    def test_card_pulled_between_requests_then_put_back(self):
        self.assertSigns(self.card, CARD)
        self.card.pull()
        answer = self.call("/ws/sign", CARD, data="abc")
        self.assertError(answer, "EM0065", "選取設備無憑證")
        self.assertNotIn("signature", answer["data"])
        # Put back: the next request works, with no agent restart and no listing first.
        self.card.insert(self.stack.namespace)
        self.assertSigns(self.card, CARD)

    def test_card_pulled_during_a_signature(self):
        self.assertSigns(self.card, CARD)
        self.card.hold_next_operation()
        answers = []
        request = threading.Thread(target=lambda: answers.append(self.call("/ws/sign", CARD, data="abc")))
        request.start()
        try:
            # The card has the signing APDU and will not answer it: pull it now.
            self.card.wait_until_held()
        finally:
            self.card.pull(wait=False)
            request.join(timeout=300)
        self.assertFalse(request.is_alive(), "the request was never answered")
        self.assertFalse(answers[0]["success"], answers[0])
        self.assertTrue(answers[0].get("error"), answers[0])
        self.assertNotIn("signature", answers[0].get("data", {}))
        # The agent keeps serving, and the card works again once it is back.
        self.assertTrue(self.call("/ws/echo", {"data": "still here"})["success"])
        self.card.insert(self.stack.namespace)
        self.assertSigns(self.card, CARD)

    # --- two readers ------------------------------------------------------------------------

    def test_two_readers_each_card_signs_with_its_own_certificate(self):
        second = self.second_card()
        listed = self.call("/ws/list", {"type": "2"})["data"]["deviceList"]
        self.assertEqual([(d["readerName"], d["isReady"], d["cardVender"]) for d in listed],
                         [("Virtual PCD 00 00", "true", HOLDER), ("Virtual PCD 00 01", "true", "Second Holder")])
        cards = [(self.card, dict(CARD, slot=0), HOLDER_DN), (second, dict(CARD, slot=1), SECOND_DN)]
        for card, params, subject in cards:
            with self.subTest(reader=card.reader):
                answer = self.call("/ws/cert", params)
                self.assertEqual(answer["data"]["certPem"],
                                 card.sign.cert.public_bytes(serialization.Encoding.PEM).decode())
                self.assertEqual(self.assertSigns(card, params)["data"]["signer"], subject)
        # Both readers at once.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            answers = list(pool.map(lambda c: self.call("/ws/sign", c[1], data=f"at once {c[0].index}"), cards))
        for (card, _, _), answer in zip(cards, answers):
            with self.subTest(reader=card.reader, at_once=True):
                self.assertTrue(answer["success"], answer)
                self.assertSignedBy(card, f"at once {card.index}", answer["data"]["signature"])

    # A card's certificates carry no CKA_ID "SIGN" or "KEYX" through OpenSC, so the agent
    # looks for the signature certificate by its key usage: a signature certificate with
    # digitalSignature and nonRepudiation (0xC0), as signature certificates often have,
    # is found when no certificate has digitalSignature alone.
    def test_signature_certificate_with_non_repudiation_signs(self):
        second = self.second_card(sign_usages=("digital_signature", "content_commitment"))
        params = dict(CARD, slot=1)
        answer = self.call("/ws/cert", params)
        self.assertTrue(answer["success"], answer)
        self.assertIn("certInfo", answer["data"], answer)
        self.assertEqual(int(answer["data"]["certInfo"]["serialNumberHex"], 16), second.sign.cert.serial_number)
        self.assertSigns(second, params)

    # --- XML signatures -------------------------------------------------------------------

    def test_xml_signing_with_the_card_verifies_with_xmlsec1(self):
        for route, members, id_attr in XML_FORMS:
            with self.subTest(route=route):
                answer = self.call(route, CARD, **members)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["singer"], HOLDER_DN)
                result = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", self.stack.ca_pem, *id_attr,
                                         self.file("card.xml", answer["data"]["signature"])], capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
