"""The PKCS#7 and S/MIME services end to end over wss, with the user's PKCS#12 files
("type" "0") and a SoftHSM2 card ("type" "2"). What Harbseal signs and encrypts is
checked with the openssl command line tool, and what the tool signs and encrypts is
given to Harbseal."""

import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import Server, AnswerChecks

PIN = "pass1234"
HOLDER = "CN=Card Holder, O=Harbour, C=TW"
ALICE = "CN=Alice, O=Harbour, C=TW"
ENVELOPE_HEADER = b"Content-type: text/plain\r\n\r\n"

# route of the signing service, route of the verifying service, detached, S/MIME
FORMS = [
    ("/ws/P7_Sign", "/ws/P7_Verify", False, False),
    ("/ws/P7_Sign_Detach", "/ws/P7_Verify_Detach", True, False),
    ("/ws/SMIME_Sign", "/ws/SMIME_Verify", False, True),
]


def pem_body(pem_text):
    """The base64 lines of a PEM text without its BEGIN and END lines, each with LF."""
    lines = pem_text.strip("\n").split("\n")
    assert lines[0] == "-----BEGIN CMS-----" and lines[-1] == "-----END CMS-----", pem_text
    return "\n".join(lines[1:-1]) + "\n"


class CmsServices(AnswerChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-cms-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"))
        cls.ca = pki.issue(pki.cn("Harbour Files CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                   (NameOID.COMMON_NAME, "Alice")]
        cls.alice = pki.issue(subject, cls.ca, usages=("digital_signature", "content_commitment"))
        alice_conf = pki.issue(subject, cls.ca, usages=("key_encipherment", "data_encipherment"))
        # A certificate of a trusted issuer that may not sign.
        cls.nosig = pki.issue(pki.cn("No Signer"), cls.ca, usages=("key_encipherment",))

        q = os.path.join(cls.tmp, "appdata", "quellmar")
        for folder, files in [("alice", [("Auth_alice.pfx", cls.alice), ("Conf_alice.pfx", alice_conf)]),
                              ("nosig", [("nosig.pfx", cls.nosig)])]:
            os.makedirs(os.path.join(q, folder))
            for name, identity in files:
                pki.write_pfx(os.path.join(q, folder, name), PIN, identity)
        # The partner store trusts the files' CA and the card's.
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[cls.ca, cls.card.ca])
        # A signer that names itself, and one under an issuer the store does not hold.
        cls.impostor = pki.issue(pki.cn("Ministry of Finance"), usages=("digital_signature",))
        stranger_ca = pki.issue(pki.cn("Stranger CA"), ca=True, usages=("key_cert_sign",))
        cls.stranger = pki.issue(pki.cn("Stranger"), stranger_ca, usages=("digital_signature",))

        cls.files = {"type": "0", "slot": "alice", "pin": PIN}
        cls.card_params = {"type": "2", "slot": 0, "pin": USER_PIN}
        # params, signing identity, its CA, subject text
        cls.tokens = [("files", cls.files, cls.alice, cls.ca, ALICE),
                      ("card", cls.card_params, cls.card.sign, cls.card.ca, HOLDER)]
        cls.server = Server(config={"Card.module": SOFTHSM,
                                    "CertificateFolders.appData": os.path.join(cls.tmp, "appdata")},
                            env={"SOFTHSM2_CONF": cls.card.conf}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- helpers -------------------------------------------------------------------

    def call(self, path, params, **more):
        return self.server.call(path, dict(params, **more))

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def pem_file(self, name, identity, key=False):
        text = identity.cert.public_bytes(serialization.Encoding.PEM)
        if key:
            text += identity.key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption())
        return self.file(name, text)

    def openssl(self, *args, stdin=None):
        result = subprocess.run(["openssl", *args], input=stdin, capture_output=True)
        return result.returncode, result.stdout

    def openssl_verify(self, signature, ca, smime, content=None):
        """The tool's verification of a Harbseal signature against the signer's CA:
        (return code, verified content)."""
        text = signature if smime else "-----BEGIN CMS-----\n" + signature + "-----END CMS-----\n"
        args = ["cms", "-verify", "-inform", "SMIME" if smime else "PEM",
                "-in", self.file("verify.in", text), "-CAfile", self.pem_file("ca.pem", ca)]
        if content is not None:
            args += ["-content", self.file("verify.content", content), "-binary"]
        return self.openssl(*args)

    def openssl_sign(self, identity, data, detached, smime):
        """A signature made by the tool the way Harbseal makes them (SHA-1, no signed
        attributes), in the text form a verifying route takes."""
        args = ["cms", "-sign", "-noattr", "-md", "sha1", "-signer", self.pem_file("signer.pem", identity, key=True),
                "-in", self.file("sign.in", data), "-outform", "SMIME" if smime else "PEM"]
        if not detached:
            args.append("-nodetach")
        code, out = self.openssl(*args)
        self.assertEqual(code, 0)
        return out.decode() if smime else pem_body(out.decode())

    # --- signing and verifying --------------------------------------------------------

    def test_round_trips_per_form_and_token(self):
        data = "a\nb 資料"
        signed = "a\r\nb 資料"  # line ends are signed as CR LF
        for token, params, identity, ca, subject in self.tokens:
            for sign_route, verify_route, detached, smime in FORMS:
                with self.subTest(token=token, route=sign_route):
                    answer = self.call(sign_route, params, data=data)
                    self.assertTrue(answer["success"], answer)
                    self.assertEqual(answer["data"]["func"], sign_route[len("/ws/"):])
                    self.assertEqual(answer["data"]["signer"], subject)
                    signature = answer["data"]["signature"]
                    if smime:
                        self.assertIn("smime-type=signed-data", signature)
                    else:
                        self.assertNotIn("-----", signature)
                        self.assertTrue(signature.endswith("\n"))

                    # Independent check with the signer's CA.
                    code, content = self.openssl_verify(signature, ca, smime,
                                                        signed.encode() if detached else None)
                    self.assertEqual(code, 0)
                    if not detached:
                        self.assertEqual(content, signed.encode())
                    else:
                        # Nothing embedded: without the content there is nothing to verify.
                        self.assertNotEqual(self.openssl_verify(signature, ca, smime)[0], 0)

                    more = {"data": signed} if detached else {}
                    answer = self.call(verify_route, params, sign=signature, **more)
                    self.assertTrue(answer["success"], answer)
                    self.assertEqual(answer["data"], {"func": verify_route[len("/ws/"):],
                                                      "verifyResult": True, "singer": subject,
                                                      "data": signed})

    def test_detached_content_is_checked_as_signed(self):
        signature = self.call("/ws/P7_Sign_Detach", self.files, data="a\nb")["data"]["signature"]
        # The signed content had CR LF line ends; the given content is taken unchanged,
        # so only its CR LF form verifies, and the answer echoes it as sent.
        cases = [("a\r\nb", None), ("a\nb", "EM0005"), ("a\r\nbc", "EM0005"), ("a\nb\n", "EM0005")]
        for data, code in cases:
            with self.subTest(data=data):
                answer = self.call("/ws/P7_Verify_Detach", self.files, sign=signature, data=data)
                if code:
                    self.assertError(answer, code, "驗章失敗")
                    self.assertEqual(answer["data"], {"func": "P7_Verify_Detach"})
                else:
                    self.assertEqual(answer["data"]["verifyResult"], True, answer)
                    self.assertEqual(answer["data"]["data"], "a\r\nb")

    def test_texts_of_another_form_are_refused(self):
        pem = self.call("/ws/P7_Sign", self.files, data="x")["data"]["signature"]
        smime = self.call("/ws/SMIME_Sign", self.files, data="x")["data"]["signature"]
        cases = [
            ("/ws/P7_Verify", pem.rstrip("\n")),  # the END line would not begin a line
            ("/ws/P7_Verify", smime),
            ("/ws/SMIME_Verify", pem),
            ("/ws/P7_Verify", "not a signature"),
        ]
        for route, text in cases:
            with self.subTest(route=route, text=text[:20]):
                answer = self.call(route, self.files, sign=text)
                self.assertError(answer, "EM0010", "簽章格式解析錯誤")
                self.assertNotIn("verifyResult", answer["data"])

    def test_signatures_made_by_the_tool_verify(self):
        data = "tool\nsigned"
        for token, params, identity, _, subject in self.tokens:
            for _, verify_route, detached, smime in FORMS:
                with self.subTest(token=token, route=verify_route):
                    signature = self.openssl_sign(identity, data, detached, smime)
                    more = {"data": "tool\r\nsigned"} if detached else {}
                    answer = self.call(verify_route, params, sign=signature, **more)
                    self.assertTrue(answer["success"], answer)
                    self.assertEqual(answer["data"]["singer"], subject)
                    self.assertEqual(answer["data"]["data"], "tool\r\nsigned")

    def test_untrusted_signers_are_refused_whatever_the_token(self):
        # Every token checks the signer's chain against the partner store: a card
        # request (whatever its PIN, the card is not logged in to verify) too.
        tokens = [("files", self.files), ("card", self.card_params), ("card, wrong PIN", dict(self.card_params, pin="000000"))]
        for signer in (self.impostor, self.stranger):
            for _, verify_route, detached, smime in FORMS:
                signature = self.openssl_sign(signer, "chain", detached, smime)
                more = {"data": "chain"} if detached else {}
                for token, params in tokens:
                    with self.subTest(signer=signer.cert.subject.rfc4514_string(), route=verify_route, token=token):
                        answer = self.call(verify_route, params, sign=signature, **more)
                        self.assertError(answer, "EM0016")
                        self.assertEqual(answer["data"], {"func": verify_route[len("/ws/"):]})

    def test_signer_checks_follow_the_token(self):

        # A signer without digitalSignature is refused only after its signature has
        # verified: with the wrong content the signature fails first.
        signature = self.openssl_sign(self.nosig, "usage", True, False)
        for token_params in (self.files, self.card_params):
            self.assertError(self.call("/ws/P7_Verify_Detach", token_params, sign=signature, data="other"),
                             "EM0005", "驗章失敗")
            answer = self.call("/ws/P7_Verify_Detach", token_params, sign=signature, data="usage")
            self.assertError(answer, "EM0019", "不合法的keyUsage")
            self.assertEqual(answer["data"], {"func": "P7_Verify_Detach"})

        # The same rule before signing with the user's files.
        answer = self.call("/ws/P7_Sign", dict(self.files, slot="nosig"), data="x")
        self.assertError(answer, "EM0019", "不合法的keyUsage")
        self.assertEqual(answer["data"], {"func": "P7_Sign"})

    def test_request_checks_in_order(self):
        cases = [
            ("/ws/P7_Sign", dict(type="1", data=""), "EM0008", "不支援此種憑證"),
            ("/ws/P7_Sign", dict(type="0", data="", slot="nobody"), "EM0060", "傳入資料長度為0"),
            ("/ws/SMIME_Sign", dict(type="0", data="x", slot="nobody"), "EM0004", "憑證不存在"),
            ("/ws/P7_Sign_Detach", dict(type="0", data="x", slot="alice"), "EM0006", "憑證密碼錯誤"),
            ("/ws/P7_Sign", dict(self.files, pin="wrong", data="x"), "EM0006", None),
            ("/ws/P7_Verify", dict(type="1", sign=""), "EM0009", "簽章值為空"),
            ("/ws/P7_Verify", dict(type="1", sign="x", slot="alice", pin=PIN), "EM0008", "不支援此種憑證"),
            ("/ws/SMIME_Verify", dict(self.files, pin="", sign="x"), "EM0006", "憑證密碼錯誤"),
            ("/ws/P7_Verify_Detach", dict(self.card_params, pin="", sign="x"), "EM0006", "憑證密碼錯誤"),
            ("/ws/P7_Sign", dict(self.card_params, slot=5, data="x"), "EM0064", "選取設備無效"),
            # SoftHSM2 gives no status word and flags a wrong PIN "count low".
            ("/ws/SMIME_Sign", dict(self.card_params, pin="000000", data="x"), "EM0073",
             "登入失敗，密碼錯誤，剩餘兩次機會:da0000a0"),
        ]
        for route, params, code, line in cases:
            with self.subTest(route=route, params=params):
                answer = self.call(route, params)
                self.assertError(answer, code, *([line] if line else []))
                self.assertEqual(answer["data"], {"func": route[len("/ws/"):]})

    # --- S/MIME envelopes --------------------------------------------------------------

    def decrypt(self, **params):
        return self.call("/ws/SMIME_Decrypt", self.card_params, **params)

    def test_envelope_round_trip_and_the_tool(self):
        plain = "機密 envelope\ncontent"
        answer = self.call("/ws/SMIME_Encrypt", self.card_params, data=plain)
        self.assertTrue(answer["success"], answer)
        self.assertEqual(set(answer["data"]), {"cipherText"})
        cipher = answer["data"]["cipherText"]
        self.assertIn("smime-type=enveloped-data", cipher)
        expected = ENVELOPE_HEADER + plain.encode()

        # The card holder's key opens it with the tool, to the header and the bytes.
        code, content = self.openssl("smime", "-decrypt", "-in", self.file("env.txt", cipher),
                                     "-recip", self.pem_file("holder.pem", self.card.sign),
                                     "-inkey", self.pem_file("holder.key", self.card.sign, key=True),
                                     "-binary")
        self.assertEqual((code, content), (0, expected))

        # "sign" is opened when set, else "data".
        for params in ({"data": cipher}, {"sign": cipher, "data": "not S/MIME"}):
            with self.subTest(fields=sorted(params)):
                answer = self.decrypt(**params)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"], {"data": expected.hex().upper()})

        # A message the tool makes for the card's certificate.
        tool_plain = b"tool \xe6\xa9\x9f\xe5\xaf\x86 bytes"
        code, made = self.openssl("smime", "-encrypt", "-des3", "-binary",
                                  "-in", self.file("tool.plain", tool_plain),
                                  self.pem_file("holder.pem", self.card.sign))
        self.assertEqual(code, 0)
        answer = self.decrypt(sign=made.decode())
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"], {"data": tool_plain.hex().upper()})

        # The decrypted content never reaches the server's log, in either form.
        log = self.server.stdout() + self.server.stderr()
        for secret in (expected.hex().upper(), tool_plain.hex().upper(), "機密", "tool 機密"):
            self.assertNotIn(secret, log)

    def test_envelope_failures(self):
        cipher = self.call("/ws/SMIME_Encrypt", self.card_params, data="x")["data"]["cipherText"]
        # Made for another recipient: the card's key cannot open it.
        _, foreign = self.openssl("smime", "-encrypt", "-des3", "-in", self.file("f.plain", "x"),
                                  self.pem_file("alice.pem", self.alice))
        cases = [
            ("/ws/SMIME_Encrypt", dict(self.card_params, data=""), "EM0060", "傳入資料長度為0"),
            ("/ws/SMIME_Encrypt", dict(self.card_params, data="x", pin=""), "EM0006", "憑證密碼錯誤"),
            ("/ws/SMIME_Encrypt", dict(self.card_params, data="x", slot=5), "EM0064", "選取設備無效"),
            ("/ws/SMIME_Encrypt", dict(self.card_params, data="x", pin="000000"), "EM0073", None),
            # These services use the card only; another token kind is refused.
            ("/ws/SMIME_Encrypt", dict(self.files, data="x"), "EM0008", "不支援此種憑證"),
            ("/ws/SMIME_Encrypt", dict(slot=0, pin=USER_PIN, data="x"), "EM0008", "不支援此種憑證"),
            ("/ws/SMIME_Decrypt", dict(self.files, sign=cipher), "EM0008", "不支援此種憑證"),
            ("/ws/SMIME_Decrypt", dict(self.card_params, sign="not S/MIME text"), "EC0001", "解密錯誤"),
            ("/ws/SMIME_Decrypt", dict(self.card_params), "EC0001", "解密錯誤"),
            ("/ws/SMIME_Decrypt", dict(self.card_params, sign=foreign.decode()), "EC0001", "解密錯誤"),
            ("/ws/SMIME_Decrypt", dict(self.card_params, sign=cipher, pin="000000"), "EM0073", None),
            ("/ws/SMIME_Decrypt", dict(self.card_params, sign=cipher, slot=5), "EM0066", "找不到讀卡機設備"),
        ]
        for route, params, code, line in cases:
            with self.subTest(route=route, params=params):
                answer = self.call(route, params)
                self.assertError(answer, code, *([line] if line else []))
                self.assertNotIn("data", answer)  # no "func", no result


if __name__ == "__main__":
    unittest.main()
