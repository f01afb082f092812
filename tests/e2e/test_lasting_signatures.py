"""CMS and S/MIME signatures at the baseline levels: B-B (SHA-256 with CAdES signed
attributes) and B-T (B-B with an RFC 3161 time-stamp of the signature value from the
configured authority, a test TSA on 127.0.0.1). The results are checked with
`openssl cms -verify -cades` and `openssl ts -verify`. XML signatures carry XAdES
signed properties (B-B) and a SignatureTimeStamp (B-T), checked with xmlsec1 and
`openssl ts -verify`."""

import base64
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import Server, AnswerChecks, messages_of
from tsa_server import TimestampAuthority, closed_port_url, der_children

PIN = "pass1234"
ALICE = "CN=Alice, O=Harbour, C=TW"
TSA_SUBJECT = "CN=Harbour TSA"
TIMESTAMP_OID = "1.2.840.113549.1.9.16.2.14"
XADES = "http://uri.etsi.org/01903/v1.3.2#"
DSIG = "http://www.w3.org/2000/09/xmldsig#"
SIGNED_PROPERTIES_TYPE = "http://uri.etsi.org/01903#SignedProperties"

# signing route, verifying route, detached, S/MIME
FORMS = [
    ("/ws/P7_Sign", "/ws/P7_Verify", False, False),
    ("/ws/P7_Sign_Detach", "/ws/P7_Verify_Detach", True, False),
    ("/ws/SMIME_Sign", "/ws/SMIME_Verify", False, True),
]


def children(data):
    """The elements inside one DER element's content: (tag, content) pairs."""
    return [(tag, data[at + header:at + header + length]) for tag, at, header, length in der_children(data)]


def oid_text(content):
    first, rest = divmod(content[0], 40)
    parts, value = [first, rest], 0
    for byte in content[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    return ".".join(map(str, parts))


def signer_info(der):
    """The first SignerInfo's elements of a CMS ContentInfo in DER."""
    [(_, content_info)] = children(der)
    signed_data = children(children(content_info)[1][1])[0][1]
    signer_infos = [c for t, c in children(signed_data) if t == 0x31][-1]
    return children(children(signer_infos)[0][1])


def signature_and_timestamps(der):
    """The SignerInfo's signature value and the DER of its time-stamp tokens."""
    info = signer_info(der)
    value = [c for t, c in info if t == 0x04][0]
    tokens = []
    for tag, attributes in info:
        if tag != 0xA1:  # unsigned attributes
            continue
        for _, attribute in children(attributes):
            (_, oid), (_, values) = children(attribute)
            if oid_text(oid) == TIMESTAMP_OID:
                tokens += [bytes([t]) + der_length(c) + c for t, c in children(values)]
    return value, tokens


def der_length(content):
    if len(content) < 128:
        return bytes([len(content)])
    size = (len(content).bit_length() + 7) // 8
    return bytes([0x80 | size]) + len(content).to_bytes(size, "big")


class LastingSignatures(AnswerChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-lasting-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"))
        cls.ca = pki.issue(pki.cn("Harbour Files CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                   (NameOID.COMMON_NAME, "Alice")]
        cls.alice = pki.issue(subject, cls.ca, usages=("digital_signature", "content_commitment"))
        cls.appdata = os.path.join(cls.tmp, "appdata")
        q = os.path.join(cls.appdata, "quellmar")
        os.makedirs(os.path.join(q, "alice"))
        pki.write_pfx(os.path.join(q, "alice", "Auth_alice.pfx"), PIN, cls.alice)
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[cls.ca, cls.card.ca])
        cls.files = {"type": "0", "slot": "alice", "pin": PIN}
        cls.card_params = {"type": "2", "slot": 0, "pin": USER_PIN}
        cls.tsa = TimestampAuthority(os.path.join(cls.tmp, "tsa"))
        cls.other_root = os.path.join(cls.tmp, "other-root.pem")
        pki.write_pem(cls.other_root, certs=[pki.issue(pki.cn("Other Root"), ca=True,
                                                        usages=("key_cert_sign",))], with_key=False)
        cls.servers = {}

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.cleanup()
        cls.tsa.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.tsa.mode = "good"

    # --- helpers -------------------------------------------------------------------

    def settings(self, **more):
        config = {"Card.module": SOFTHSM, "CertificateFolders.appData": self.appdata}
        config.update(more)
        return config

    def server(self, **settings):
        """One running agent per distinct settings, kept for the class."""
        key = tuple(sorted(settings.items()))
        if key not in self.servers:
            self.servers[key] = Server(config=self.settings(**settings),
                                       env={"SOFTHSM2_CONF": self.card.conf}).start()
        return self.servers[key]

    def timestamped(self, policy="required", url=None, trust=None):
        return self.server(**{"Signature.level": "B-T", "Timestamp.url": url or self.tsa.url,
                              "Timestamp.trust": trust or self.tsa.root_file, "Timestamp.policy": policy})

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def pem_file(self, name, identity):
        return self.file(name, identity.cert.public_bytes(serialization.Encoding.PEM))

    def signature_file(self, signature, smime):
        text = signature if smime else "-----BEGIN CMS-----\n" + signature + "-----END CMS-----\n"
        return self.file("signature.in", text), ("SMIME" if smime else "PEM")

    def cades_verify(self, signature, ca, smime, content=None):
        """`openssl cms -verify -cades` of a signature against the signer's CA."""
        path, form = self.signature_file(signature, smime)
        args = ["openssl", "cms", "-verify", "-cades", "-inform", form, "-in", path,
                "-CAfile", self.pem_file("ca.pem", ca), "-out", os.devnull]
        if content is not None:
            args += ["-content", self.file("content.in", content), "-binary"]
        return subprocess.run(args, capture_output=True)

    def der(self, signature, smime):
        path, form = self.signature_file(signature, smime)
        return subprocess.run(["openssl", "cms", "-cmsout", "-inform", form, "-in", path, "-outform", "DER"],
                              capture_output=True, check=True).stdout

    def printed(self, signature, smime):
        path, form = self.signature_file(signature, smime)
        return subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", form, "-in", path],
                              capture_output=True, check=True, text=True).stdout

    def ts_verify(self, token, digest_hex, root):
        return subprocess.run(["openssl", "ts", "-verify", "-in", self.file("token.der", token), "-token_in",
                               "-digest", digest_hex, "-CAfile", root], capture_output=True, text=True)

    def sign_and_check(self, server, route, detached, smime, params, ca, data="a\nb 資料"):
        """Signs with `route`, checks the result with the tool and Harbseal's own
        verifying route; gives the answer and the signature's DER."""
        signed = data.replace("\n", "\r\n")
        answer = server.call(route, dict(params, data=data))
        self.assertTrue(answer["success"], answer)
        signature = answer["data"]["signature"]
        result = self.cades_verify(signature, ca, smime, signed.encode() if detached else None)
        self.assertEqual(result.returncode, 0, result.stderr)
        return answer, signature

    # --- settings --------------------------------------------------------------------

    def test_bad_settings_stop_the_start(self):
        missing = os.path.join(self.tmp, "missing.pem")
        no_certs = self.file("no-certs.pem", "not a certificate\n")
        good = {"Signature.level": "B-T", "Timestamp.url": "http://127.0.0.1:9/tsa",
                "Timestamp.trust": self.tsa.root_file}
        cases = [
            ("Signature.level", {"Signature.level": "B-LT"}),
            ("Signature.level", {"Signature.level": "b-b"}),
            ("Timestamp.policy", dict(good, **{"Timestamp.policy": "sometimes"})),
            ("Timestamp.url", dict(good, **{"Timestamp.url": "ftp://127.0.0.1/tsa"})),
            ("Timestamp.url", {"Signature.level": "B-B", "Timestamp.url": "127.0.0.1:80"}),
            ("Timestamp.url", dict(good, **{"Timestamp.url": None})),
            ("Timestamp.trust", dict(good, **{"Timestamp.trust": None})),
            ("Timestamp.trust", dict(good, **{"Timestamp.trust": missing})),
            ("Timestamp.trust", dict(good, **{"Timestamp.trust": no_certs})),
        ]
        for key, config in cases:
            with self.subTest(config=config):
                server = Server(config=self.settings(**config))
                try:
                    with self.assertRaises(RuntimeError) as raised:
                        server.start()
                    self.assertIn(key, str(raised.exception))
                finally:
                    server.cleanup()

    # --- B-B -------------------------------------------------------------------------

    def test_baseline_b_per_form_and_token(self):
        server = self.server(**{"Signature.level": "B-B"})
        tokens = [("files", self.files, self.ca, ALICE), ("card", self.card_params, self.card.ca, None)]
        for token, params, ca, subject in tokens:
            for route, verify_route, detached, smime in FORMS:
                with self.subTest(token=token, route=route):
                    answer, signature = self.sign_and_check(server, route, detached, smime, params, ca)
                    self.assertNotIn("timestamp", answer["data"])
                    printed = self.printed(signature, smime)
                    self.assertIn("id-smime-aa-signingCertificateV2", printed)
                    self.assertIn("sha256", printed)
                    self.assertEqual(signature_and_timestamps(self.der(signature, smime))[1], [])
                    # The agent's own verification takes it too.
                    more = {"data": "a\r\nb 資料"} if detached else {}
                    verified = server.call(verify_route, dict(params, sign=signature, **more))
                    self.assertTrue(verified["data"].get("verifyResult"), verified)
                    if subject:
                        self.assertEqual(verified["data"]["singer"], subject)

    def test_plain_level_keeps_the_bare_signature(self):
        # Set explicitly, "plain" signs as with no setting: SHA-1, no signed attributes.
        server = self.server(**{"Signature.level": "plain", "Timestamp.url": self.tsa.url})
        before = self.tsa.requests
        answer = server.call("/ws/P7_Sign", dict(self.files, data="abc"))
        self.assertTrue(answer["success"], answer)
        printed = self.printed(answer["data"]["signature"], False)
        self.assertIn("signedAttrs:\n          <ABSENT>", printed)
        self.assertNotIn("timestamp", answer["data"])
        self.assertEqual(self.tsa.requests, before)

    # --- XML at B-B ---------------------------------------------------------------------

    def xmlsec_verify(self, text, ca, *id_attr):
        """xmlsec1's verification against the signer's CA, with the SignedProperties'
        Id and `id_attr` known as IDs."""
        return subprocess.run(["xmlsec1", "--verify", "--trusted-pem", self.pem_file("ca.pem", ca),
                               "--id-attr:Id", XADES + ":SignedProperties", *id_attr,
                               self.file("signed.xml", text)], capture_output=True, text=True)

    def test_xml_baseline_b_signed_properties(self):
        server = self.server(**{"Signature.level": "B-B"})
        # route, extra parameters, the signature's Id, xmlsec1's ID attributes, whether
        # the signature covers the whole document
        forms = [
            ("/ws/XML_EnvelopingSign", {"data": '<a xmlns="urn:x">text 資料</a>'}, "Sig0",
             ["--id-attr:Id", DSIG + ":Object"], "true"),
            ("/ws/XML_EnvelopedSign", {"data": '<r><b Id="x">part</b><c/></r>', "refId": "x", "sigId": "s1"},
             "s1", ["--id-attr:Id", "b"], "false"),
            ("/ws/XML_EnvelopedSign", {"data": '<r xmlns="urn:r" Id="all"><b>1</b></r>', "refId": "all"},
             None, ["--id-attr:Id", "urn:r:r"], "true"),
        ]
        tokens = [("files", self.files, self.ca, self.alice.cert), ("card", self.card_params, self.card.ca, None)]
        for token, params, ca, cert in tokens:
            for route, more, signature_id, id_attr, covers in forms:
                with self.subTest(token=token, route=route, more=more):
                    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                    answer = server.call(route, dict(params, **more))
                    after = datetime.datetime.now(datetime.timezone.utc)
                    self.assertTrue(answer["success"], answer)
                    text = answer["data"]["signature"]
                    result = self.xmlsec_verify(text, ca, *id_attr)
                    self.assertEqual(result.returncode, 0, result.stderr)

                    signature_id = signature_id or re.search(r'<ds:Signature [^>]*Id="(SIG\d{17})"', text)[1]
                    self.assertRegex(text, r'<ds:Signature [^>]*Id="%s"' % signature_id)
                    properties_id = signature_id + "-SignedProperties"
                    self.assertIn('<ds:Reference Type="%s" URI="#%s">' % (SIGNED_PROPERTIES_TYPE, properties_id),
                                  text)
                    self.assertIn('Target="#%s"' % signature_id, text)
                    self.assertIn('<xades:SignedProperties Id="%s">' % properties_id, text)
                    signing_time = datetime.datetime.strptime(
                        re.search(r"<xades:SigningTime>([^<]*)</xades:SigningTime>", text)[1],
                        "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
                    self.assertTrue(before <= signing_time <= after, (before, signing_time, after))
                    signer = re.search(r"<ds:X509Certificate>([^<]*)</ds:X509Certificate>", text)[1]
                    if cert is not None:
                        self.assertEqual(base64.b64decode(signer),
                                         cert.public_bytes(serialization.Encoding.DER))
                    digest = re.search(r"<xades:CertDigest><ds:DigestMethod Algorithm="
                                       r'"http://www.w3.org/2001/04/xmlenc#sha256"/>'
                                       r"<ds:DigestValue>([^<]*)</ds:DigestValue>", text)[1]
                    self.assertEqual(base64.b64decode(digest), hashlib.sha256(base64.b64decode(signer)).digest())

                    verified = server.call("/ws/XML_Verify", dict(params, sign=text))
                    self.assertTrue(verified["data"].get("verifyResult"), verified)
                    # The properties are the signer's, not the content: what was signed
                    # and whether it is the whole document read as without them.
                    self.assertEqual(verified["data"]["coversDocument"], covers)
                    self.assertNotIn("SignedProperties", verified["data"]["signedXml"])

                    # The properties are signed: another signing time breaks the signature.
                    changed = re.sub(r"<xades:SigningTime>[^<]*<", "<xades:SigningTime>2001-01-01T00:00:00Z<",
                                     text)
                    self.assertNotEqual(self.xmlsec_verify(changed, ca, *id_attr).returncode, 0)
                    refused = server.call("/ws/XML_Verify", dict(params, sign=changed))
                    self.assertError(refused, "EM0005")

    def test_xml_signed_properties_id_taken_by_the_document(self):
        # The SignedProperties' Id must name them alone, or the reference would be ambiguous.
        server = self.server(**{"Signature.level": "B-B"})
        cases = [
            ("/ws/XML_EnvelopingSign", {"data": '<r><b Id="Sig0-SignedProperties"/></r>'}, "EM0022",
             "XML格式解析失敗: the Id Sig0-SignedProperties names more than one element"),
            ("/ws/XML_EnvelopedSign", {"data": '<r><b Id="x"/><c Id="s-SignedProperties"/></r>', "refId": "x",
                                       "sigId": "s"}, "EM0015",
             "XML Siganature Fail : the Id s-SignedProperties names more than one element"),
        ]
        for route, more, code, line in cases:
            with self.subTest(route=route):
                self.assertError(server.call(route, dict(self.files, **more)), code, line)

    # --- B-T -------------------------------------------------------------------------

    def test_baseline_t_token_covers_the_signature_value(self):
        server = self.timestamped()
        for token, params, ca in [("files", self.files, self.ca), ("card", self.card_params, self.card.ca)]:
            for route, _, detached, smime in FORMS:
                with self.subTest(token=token, route=route):
                    answer, signature = self.sign_and_check(server, route, detached, smime, params, ca)
                    stamp = answer["data"]["timestamp"]
                    self.assertEqual(stamp["tsa"], TSA_SUBJECT)
                    self.assertRegex(stamp["time"], r"^\d{14}Z$")
                    value, tokens = signature_and_timestamps(self.der(signature, smime))
                    self.assertEqual(len(tokens), 1)
                    digest = hashlib.sha256(value).hexdigest()
                    result = self.ts_verify(tokens[0], digest, self.tsa.root_file)
                    self.assertIn("Verification: OK", result.stdout, result.stderr)
                    # The token is bound to this signature value and to the TSA's roots.
                    other = hashlib.sha256(value + b"x").hexdigest()
                    self.assertNotIn("Verification: OK", self.ts_verify(tokens[0], other, self.tsa.root_file).stdout)
                    self.assertNotIn("Verification: OK", self.ts_verify(tokens[0], digest, self.other_root).stdout)

    def test_xml_baseline_t_token_covers_the_signature_value(self):
        server = self.timestamped()
        forms = [("/ws/XML_EnvelopingSign", {"data": "<a>stamped</a>"}, ["--id-attr:Id", DSIG + ":Object"]),
                 ("/ws/XML_EnvelopedSign", {"data": '<r><b Id="x">part</b></r>', "refId": "x"}, ["--id-attr:Id", "b"])]
        for token, params, ca in [("files", self.files, self.ca), ("card", self.card_params, self.card.ca)]:
            for route, more, id_attr in forms:
                with self.subTest(token=token, route=route):
                    answer = server.call(route, dict(params, **more))
                    self.assertTrue(answer["success"], answer)
                    self.assertEqual(answer["data"]["timestamp"]["tsa"], TSA_SUBJECT)
                    text = answer["data"]["signature"]
                    result = self.xmlsec_verify(text, ca, *id_attr)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(server.call("/ws/XML_Verify", dict(params, sign=text))["data"].get("verifyResult"))
                    self.assertIn('<xades:SignatureTimeStamp><ds:CanonicalizationMethod '
                                  'Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>', text)
                    [stamp] = re.findall(r"<xades:EncapsulatedTimeStamp>([^<]*)<", text)
                    # The exclusive canonical form of a SignatureValue without attributes:
                    # the element with the one namespace it uses, its text unchanged.
                    value = re.search(r"<ds:SignatureValue>([^<]*)</ds:SignatureValue>", text)[1]
                    canonical = ('<ds:SignatureValue xmlns:ds="%s">%s</ds:SignatureValue>' % (DSIG, value)).encode()
                    digest = hashlib.sha256(canonical).hexdigest()
                    result = self.ts_verify(base64.b64decode(stamp), digest, self.tsa.root_file)
                    self.assertIn("Verification: OK", result.stdout, result.stderr)
                    other = hashlib.sha256(canonical + b" ").hexdigest()
                    self.assertNotIn("Verification: OK",
                                     self.ts_verify(base64.b64decode(stamp), other, self.tsa.root_file).stdout)

    def test_xml_timestamp_failure_by_policy(self):
        for policy in ("required", "optional"):
            with self.subTest(policy=policy):
                self.tsa.mode = "refused"
                server = self.timestamped(policy)
                answer = server.call("/ws/XML_EnvelopingSign", dict(self.files, data="<a>pay 100</a>"))
                if policy == "required":
                    self.assertError(answer, "EH0013")
                    self.assertNotIn("signature", answer["data"])
                    continue
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["timestamp"]["error"], "EH0013")
                self.assertIn("refused the request (status 2)", answer["data"]["timestamp"]["reason"])
                # The B-B signature is given, without the time-stamp.
                text = answer["data"]["signature"]
                self.assertNotIn("UnsignedProperties", text)
                result = self.xmlsec_verify(text, self.ca, "--id-attr:Id", DSIG + ":Object")
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_https_authority_is_checked_against_the_system_roots(self):
        tsa = TimestampAuthority(os.path.join(self.tmp, "tsa-tls"), tls=True)
        self.addCleanup(tsa.close)
        config = self.settings(**{"Signature.level": "B-T", "Timestamp.url": tsa.url,
                                  "Timestamp.trust": tsa.root_file})
        # The TLS root as the system's roots, and a system that does not know it.
        for roots, expected in [(tsa.tls_root_file, None), (self.other_root, "no answer")]:
            with self.subTest(roots=os.path.basename(roots)):
                server = Server(config=config, env={"SOFTHSM2_CONF": self.card.conf, "SSL_CERT_FILE": roots,
                                                    "SSL_CERT_DIR": self.tmp}).start()
                try:
                    answer = server.call("/ws/P7_Sign", dict(self.files, data="over tls"))
                finally:
                    server.cleanup()
                if expected:
                    self.assertError(answer, "EH0013")
                    self.assertTrue(any(expected in line for line in messages_of(answer)), answer)
                    continue
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["timestamp"]["tsa"], TSA_SUBJECT)
                value, tokens = signature_and_timestamps(self.der(answer["data"]["signature"], False))
                result = self.ts_verify(tokens[0], hashlib.sha256(value).hexdigest(), tsa.root_file)
                self.assertIn("Verification: OK", result.stdout, result.stderr)

    def test_timestamp_failures_by_policy(self):
        # how the TSA fails: (TSA mode, address, trust file), part of the reason
        down = closed_port_url()
        cases = [
            ("down", ("good", down, None), "no answer"),
            ("refused", ("refused", None, None), "refused the request (status 2)"),
            ("wrong nonce", ("wrong-nonce", None, None), "does not verify"),
            ("non-critical key usage", ("noncritical", None, None), "not critical"),
            ("untrusted root", ("good", None, self.other_root), "does not verify"),
        ]
        for name, (mode, url, trust), reason in cases:
            for policy in ("required", "optional"):
                with self.subTest(case=name, policy=policy):
                    self.tsa.mode = mode
                    server = self.timestamped(policy, url, trust)
                    answer = server.call("/ws/SMIME_Sign", dict(self.files, data="pay 100"))
                    if policy == "required":
                        self.assertError(answer, "EH0013")
                        self.assertNotIn("signature", answer["data"])
                        self.assertTrue(any(reason in line for line in messages_of(answer)), answer)
                        continue
                    self.assertTrue(answer["success"], answer)
                    stamp = answer["data"]["timestamp"]
                    self.assertEqual(stamp["error"], "EH0013")
                    self.assertIn(reason, stamp["reason"])
                    signature = answer["data"]["signature"]
                    # A B-B signature is still given, without the time-stamp.
                    self.assertEqual(self.cades_verify(signature, self.ca, True).returncode, 0)
                    self.assertEqual(signature_and_timestamps(self.der(signature, True))[1], [])


if __name__ == "__main__":
    unittest.main()
