"""Card keys beyond RSA with a plain login, end to end on SoftHSM2 tokens: EC signing
keys on P-256 and P-384 (the bare signature, CMS and S/MIME, each checked by openssl
or the cryptography library), keys that ask for the PIN before each signature
(CKA_ALWAYS_AUTHENTICATE), and the formats that take RSA keys only, which answer their
own code for an EC key."""

import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard, call
from harness import Server, messages_of

CARD = {"type": "2", "slot": 0, "pin": USER_PIN}
HOLDER_DN = "CN=Card Holder, O=Harbour, C=TW"
DSIG = "http://www.w3.org/2000/09/xmldsig#"
RSA_ONLY = ["此卡片的金鑰為橢圓曲線金鑰，此格式只能使用 RSA 金鑰"]

# signing route, detached, S/MIME
CMS_FORMS = [
    ("/ws/P7_Sign", False, False),
    ("/ws/P7_Sign_Detach", True, False),
    ("/ws/SMIME_Sign", False, True),
]


class CardWithServer(unittest.TestCase):
    card_options = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-card-ec-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"), **cls.card_options)
        cls.ca_pem = os.path.join(cls.tmp, "ca.pem")
        with open(cls.ca_pem, "wb") as f:
            f.write(cls.card.ca.cert.public_bytes(serialization.Encoding.PEM))
        # The partner store that the card's own signatures are checked against.
        appdata = os.path.join(cls.tmp, "appdata")
        os.makedirs(os.path.join(appdata, "quellmar"))
        cls.partner_store = os.path.join(appdata, "quellmar", "TP.pfx")
        cls.write_partner_store([cls.card.ca])
        cls.server = Server(config={"Card.module": SOFTHSM, "CertificateFolders.appData": appdata},
                            env={"SOFTHSM2_CONF": cls.card.conf}).start()

    @classmethod
    def write_partner_store(cls, cas):
        pki.write_pfx(cls.partner_store, "", None, cas=cas)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, path, **members):
        return call(self.server, path, dict(CARD, **members))

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def assertCmsVerifies(self, data):
        for route, detached, smime in CMS_FORMS:
            with self.subTest(route=route):
                answer = self.call(route, data=data)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["signer"], HOLDER_DN)
                signature = answer["data"]["signature"]
                text = signature if smime else "-----BEGIN CMS-----\n" + signature + "-----END CMS-----\n"
                args = ["openssl", "cms", "-verify", "-inform", "SMIME" if smime else "PEM",
                        "-in", self.file("cms.in", text), "-CAfile", self.ca_pem]
                if detached:
                    args += ["-content", self.file("cms.content", data), "-binary"]
                result = subprocess.run(args, capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                if not detached:
                    self.assertEqual(result.stdout.decode(), data)


class EcCardKeys(CardWithServer):
    """A P-256 signing key and a P-256 encipherment key: signing works every way the
    agent signs; the RSA-only formats answer their own code."""
    card_options = {"sign_key": ec.generate_private_key(ec.SECP256R1()),
                    "keyx_key": ec.generate_private_key(ec.SECP256R1())}

    def test_bare_signature_is_ecdsa_over_sha256(self):
        answer = self.call("/ws/sign", data="EC 簽章")
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["signer"], HOLDER_DN)
        self.card.sign.cert.public_key().verify(bytes.fromhex(answer["data"]["signature"]), "EC 簽章".encode(),
                                                ec.ECDSA(hashes.SHA256()))
        checked = self.call("/ws/selfVerify", data="EC 簽章", sign=answer["data"]["signature"])
        self.assertTrue(checked["success"], checked)

    def test_cms_and_smime_signatures_verify_with_openssl(self):
        self.assertCmsVerifies("CMS 資料 signed with an EC card key")

    def test_xml_signatures_verify_with_xmlsec1_and_the_agent(self):
        forms = [("/ws/XML_EnvelopingSign", {"data": "<a>EC 資料</a>"}, ["--id-attr:Id", DSIG + ":Object"]),
                 ("/ws/XML_EnvelopedSign", {"data": '<r><b Id="x">EC 資料</b></r>', "refId": "x"},
                  ["--id-attr:Id", "b"])]
        for route, members, id_attr in forms:
            with self.subTest(route=route):
                answer = self.call(route, **members)
                self.assertTrue(answer["success"], answer)
                self.assertIn("ecdsa-sha256", answer["data"]["signature"])
                result = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", self.ca_pem, *id_attr,
                                         self.file("card.xml", answer["data"]["signature"])], capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                checked = self.call("/ws/XML_Verify", sign=answer["data"]["signature"])
                self.assertTrue(checked["success"], checked)
                self.assertEqual(checked["data"]["singer"], HOLDER_DN)
                # A partner store that does not trust the card's issuer refuses it.
                self.write_partner_store([pki.issue(pki.cn("Other CA"), ca=True, usages=("key_cert_sign",))])
                try:
                    checked = self.call("/ws/XML_Verify", sign=answer["data"]["signature"])
                finally:
                    self.write_partner_store([self.card.ca])
                self.assertFalse(checked["success"], checked)
                self.assertEqual(checked["error"], "EM0016", checked)
                self.assertNotIn("verifyResult", checked["data"])

    def test_qm_signed_message_verifies_on_the_agent(self):
        signed = self.call("/ws/QM_P7Sign", data="QM 資料")
        self.assertTrue(signed["success"], signed)
        checked = self.call("/ws/QM_P7Verify", sign=signed["data"]["signature"])
        self.assertTrue(checked["success"], checked)
        self.assertEqual(checked["data"]["data"], "QM 資料")

    def test_rsa_only_formats_answer_their_code(self):
        cases = [("/ws/encrypt", {"data": "abc"}),
                 ("/ws/decrypt", {"ciph": "00" * 64})]
        for route, members in cases:
            with self.subTest(route=route):
                answer = self.call(route, **members)
                self.assertFalse(answer["success"], answer)
                self.assertEqual((answer["error"], messages_of(answer)), ("EH0011", RSA_ONLY))


class P384CardKey(CardWithServer):
    card_options = {"sign_key": ec.generate_private_key(ec.SECP384R1()), "digest": hashes.SHA384()}

    def test_signatures_use_the_certificates_digest(self):
        answer = self.call("/ws/sign", data="P-384")
        self.assertTrue(answer["success"], answer)
        self.card.sign.cert.public_key().verify(bytes.fromhex(answer["data"]["signature"]), b"P-384",
                                                ec.ECDSA(hashes.SHA384()))
        self.assertCmsVerifies("CMS on P-384")


class AlwaysAuthenticateKeys(unittest.TestCase):
    """Keys made on the token that ask for the PIN before each signature: each
    signature gets its own context-specific login."""

    def test_rsa_and_ec_keys_sign_with_a_login_per_signature(self):
        for key_type, check in (("rsa:2048", lambda key, sig, data: key.verify(sig, data, padding.PKCS1v15(),
                                                                                  hashes.SHA256())),
                                ("EC:prime256v1", lambda key, sig, data: key.verify(sig, data,
                                                                                      ec.ECDSA(hashes.SHA256())))):
            with self.subTest(key_type=key_type):
                tmp = tempfile.mkdtemp(prefix="harbseal-card-auth-")
                self.addCleanup(shutil.rmtree, tmp, True)
                card = SoftHsmCard(os.path.join(tmp, "hsm"), generate_sign=key_type)
                with Server(config={"Card.module": SOFTHSM}, env={"SOFTHSM2_CONF": card.conf}) as server:
                    for attempt in range(2):
                        answer = call(server, "/ws/sign", dict(CARD, data=f"signed {attempt}"))
                        self.assertTrue(answer["success"], answer)
                        check(card.sign.cert.public_key(), bytes.fromhex(answer["data"]["signature"]),
                              f"signed {attempt}".encode())
                    cms = call(server, "/ws/P7_Sign", dict(CARD, data="CMS"))
                    self.assertTrue(cms["success"], cms)
                    self.assertIn("context-specific login on slot", server.stdout())
                    wrong = call(server, "/ws/sign", dict(CARD, pin="000000", data="x"))
                    self.assertFalse(wrong["success"], wrong)


if __name__ == "__main__":
    unittest.main()
