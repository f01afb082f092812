"""The XML signature services end to end over wss with the user's PKCS#12 files.
What Harbseal signs is verified by xmlsec1 against the CA; what xmlsec1 signs from
templates of the same two shapes is given to Harbseal to verify."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

import pki
from harness import Server, messages_of, AnswerChecks

PIN = "pass1234"
ALICE = "CN=Alice, O=Harbour, C=TW"
DSIG = "http://www.w3.org/2000/09/xmldsig#"
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
OBJECT_ID_ATTR = ["--id-attr:Id", DSIG + ":Object"]

# The signature shapes Harbseal makes, as xmlsec1 templates: {signed} is what the
# Signature holds or is held by, {uri} the reference.
SIGNATURE_TEMPLATE = (
    '<ds:Signature xmlns:ds="' + DSIG + '">'
    '<ds:SignedInfo><ds:CanonicalizationMethod Algorithm="' + C14N + '"/>'
    '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    '<ds:Reference URI="{uri}"><ds:Transforms><ds:Transform Algorithm="' + C14N + '"/></ds:Transforms>'
    '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>'
    '</ds:SignedInfo><ds:SignatureValue/>'
    '<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>{object}</ds:Signature>')


def enveloping_template(document, uri="#Res0"):
    return SIGNATURE_TEMPLATE.format(uri=uri, object='<ds:Object Id="Res0">' + document + "</ds:Object>")


def enveloped_template(ref_id):
    signature = SIGNATURE_TEMPLATE.format(uri="#" + ref_id, object="")
    return '<r><b Id="' + ref_id + '">enveloped 資料</b><c>x</c>' + signature + "</r>"


def billion_laughs():
    entities = '<!ENTITY lol "lol">'
    for i in range(1, 10):
        previous = f"&lol{i - 1};" if i > 1 else "&lol;"
        entities += f'<!ENTITY lol{i} "{previous * 10}">'
    return f"<!DOCTYPE lolz [{entities}]><lolz>&lol9;</lolz>"


def element(text, tag):
    match = re.search(r"<ds:%s>.*?</ds:%s>" % (tag, tag), text, re.S)
    assert match, (tag, text)
    return match.group(0)


class XmlServices(AnswerChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-xml-")
        cls.ca = pki.issue(pki.cn("Harbour XML CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        other_ca = pki.issue(pki.cn("Other XML CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                   (NameOID.COMMON_NAME, "Alice")]
        cls.alice = pki.issue(subject, cls.ca, usages=("digital_signature", "content_commitment"))
        alice_conf = pki.issue(subject, cls.ca, usages=("key_encipherment", "data_encipherment"))
        cls.mallory = pki.issue(pki.cn("Mallory"), cls.ca, usages=("digital_signature",))
        # A signer whose issuer the partner store does not hold.
        cls.stranger = pki.issue(pki.cn("Stranger"), other_ca, usages=("digital_signature",))

        q = os.path.join(cls.tmp, "appdata", "quellmar")
        for folder, files in [("alice", [("Auth_alice.pfx", cls.alice), ("Conf_alice.pfx", alice_conf)]),
                              ("mallory", [("mallory.pfx", cls.mallory)]),
                              ("stranger", [("stranger.pfx", cls.stranger)])]:
            os.makedirs(os.path.join(q, folder))
            for name, identity in files:
                pki.write_pfx(os.path.join(q, folder, name), PIN, identity)
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[cls.ca])

        cls.files = {"type": "0", "slot": "alice", "pin": PIN}
        cls.config = {"CertificateFolders.appData": os.path.join(cls.tmp, "appdata")}
        cls.server = Server(config=cls.config).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- helpers -------------------------------------------------------------------

    def call(self, path, params=None, **more):
        return self.server.call(path, dict(params if params is not None else self.files, **more))

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def pem(self, name, identity, key=False):
        if key:
            text = identity.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption())
        else:
            text = identity.cert.public_bytes(serialization.Encoding.PEM)
        return self.file(name, text)

    def xmlsec_verify(self, text, *id_attr):
        result = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", self.pem("ca.pem", self.ca),
                                 *id_attr, self.file("verify.xml", text)], capture_output=True)
        return result.returncode, result.stderr.decode(errors="replace")

    def xmlsec_sign(self, template, identity, *id_attr):
        result = subprocess.run(["xmlsec1", "--sign", "--privkey-pem",
                                 self.pem("signer.key", identity, key=True) + "," + self.pem("signer.crt", identity),
                                 *id_attr, self.file("template.xml", template)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode()

    def enveloping(self, document="<a>text</a>", params=None):
        answer = self.call("/ws/XML_EnvelopingSign", params, data=document)
        self.assertTrue(answer["success"], answer)
        return answer["data"]["signature"]

    def assertVerified(self, text, singer=ALICE):
        """The answer's members as before, in their order, then what was signed."""
        answer = self.call("/ws/XML_Verify", sign=text)
        self.assertTrue(answer["success"], answer)
        data = answer["data"]
        self.assertEqual(list(data),
                         ["data", "func", "singer", "verifyResult", "signedXml", "coversDocument", "signedElement"])
        self.assertEqual({k: data[k] for k in list(data)[:4]},
                         {"func": "XML_Verify", "verifyResult": True, "data": "Verify Success", "singer": singer})
        self.assertIn(data["coversDocument"], ("true", "false"))
        return data

    # --- Harbseal signs, xmlsec1 and Harbseal verify ----------------------------------------

    def test_enveloping_signature(self):
        answer = self.call("/ws/XML_EnvelopingSign", data='<a xmlns="urn:x">text 資料 &amp; more</a>')
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["func"], "XML_EnvelopingSign")
        self.assertEqual(answer["data"]["singer"], ALICE)
        text = answer["data"]["signature"]
        self.assertTrue(text.startswith("<?xml"), text)
        self.assertRegex(text, r"\?>\s*<ds:Signature ")
        self.assertIn('<ds:Object Id="Res0"><a xmlns="urn:x">text 資料 &amp; more</a></ds:Object>', text)

        code, err = self.xmlsec_verify(text, *OBJECT_ID_ATTR)
        self.assertEqual(code, 0, err)
        self.assertVerified(text)

    def test_enveloped_signature_and_its_id(self):
        data = '<r><b Id="x">enveloped 資料</b><c>y</c></r>'
        answer = self.call("/ws/XML_EnvelopedSign", data=data, refId="x")
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["func"], "XML_EnvelopedSign")
        self.assertEqual(answer["data"]["singer"], ALICE)
        text = answer["data"]["signature"]
        self.assertRegex(text, r'<ds:Signature [^>]*Id="SIG\d{17}"')
        self.assertRegex(text, r"</ds:Signature>\s*</r>\s*$")
        self.assertIn('<ds:Reference URI="#x">', text)
        self.assertNotIn("RSAKeyValue", text)
        code, err = self.xmlsec_verify(text, "--id-attr:Id", "b")
        self.assertEqual(code, 0, err)
        self.assertVerified(text)

        named = self.call("/ws/XML_EnvelopedSign", data=data, refId="x", sigId="my-sig")["data"]["signature"]
        self.assertRegex(named, r'<ds:Signature [^>]*Id="my-sig"')

        # The document element itself as the reference: the signature is left out of it
        # before the digest, so it verifies too.
        whole = self.call("/ws/XML_EnvelopedSign", data='<r Id="all"><b>1</b></r>', refId="all")
        self.assertTrue(whole["success"], whole)
        code, err = self.xmlsec_verify(whole["data"]["signature"], "--id-attr:Id", "r")
        self.assertEqual(code, 0, err)
        self.assertVerified(whole["data"]["signature"])

    def test_every_enveloping_signature_made_here_verifies_here(self):
        # The document goes two levels deeper in the signature, and the Object's Id
        # "Res0" must name the Object alone: what verification would refuse is refused
        # at signing.
        same_id = "XML格式解析失敗: the Id Res0 names more than one element"
        for data, line in [
                ('<r><b Id="Res0">x</b></r>', same_id),
                ('<r id="Res0"/>', same_id),
                ("<e>" * 999 + "</e>" * 999,
                 "XML toolkit initialization error : elements are nested deeper than 998 levels")]:
            with self.subTest(data=data[:30]):
                self.assertError(self.call("/ws/XML_EnvelopingSign", data=data), "EM0022", line)
        for data in ["<e>" * 998 + "</e>" * 998, '<r><b Id="Res1">x</b></r>']:
            with self.subTest(data=data[:30]):
                self.assertVerified(self.enveloping(data))

    def test_what_was_signed_and_the_four_wrapping_forms(self):
        enveloped = self.call("/ws/XML_EnvelopedSign", data='<r><b Id="x">signed</b><c>outside</c></r>',
                              refId="x")["data"]["signature"]
        whole = self.call("/ws/XML_EnvelopedSign", data='<r Id="all"><b>signed</b><c>outside</c></r>',
                          refId="all")["data"]["signature"]
        enveloping = self.enveloping("<a>signed</a>")
        signature = re.search(r"<ds:Signature .*</ds:Signature>", enveloping, re.S).group(0)
        # Untouched: the whole document is covered apart from the signature.
        for name, text, signed, covers, path in [
                ("enveloping", enveloping, '<ds:Object xmlns:ds="' + DSIG + '" Id="Res0"><a>signed</a></ds:Object>',
                 "true", "/ds:Signature/ds:Object"),
                ("enveloped, document element", whole, '<r Id="all"><b>signed</b><c>outside</c></r>', "true", "/r"),
                ("enveloped, one element", enveloped, '<b Id="x">signed</b>', "false", "/r/b")]:
            with self.subTest(name):
                data = self.assertVerified(text)
                self.assertEqual((data["signedXml"], data["coversDocument"], data["signedElement"]),
                                 (signed, covers, path))
        wrapped = [
            ("text outside the signed element changed", enveloped.replace("outside", "UNSIGNED")),
            ("signed element moved into a hidden wrapper, a look-alike in its place",
             enveloped.replace('<b Id="x">signed</b>', '<b>UNSIGNED</b><hidden><b Id="x">signed</b></hidden>')),
            ("unsigned Object before the signed one",
             enveloping.replace('<ds:Object Id="Res0">', '<ds:Object Id="Evil"><a>UNSIGNED</a></ds:Object>'
                                                         '<ds:Object Id="Res0">')),
            ("signature wrapped in a new root with unsigned content",
             "<wrap><a>UNSIGNED</a>" + signature + "</wrap>"),
        ]
        for name, text in wrapped:
            with self.subTest(name):
                self.assertIn("UNSIGNED", text)
                answer = self.call("/ws/XML_Verify", sign=text)
                if answer["success"]:
                    self.assertEqual(answer["data"]["coversDocument"], "false", answer)
                    self.assertIn("signed", answer["data"]["signedXml"])
                    self.assertNotIn("UNSIGNED", answer["data"]["signedXml"])
                else:
                    self.assertEqual(answer["error"], "EM0005", answer)
        # The whole-document signature does not survive any of these changes.
        self.assertError(self.call("/ws/XML_Verify", sign=whole.replace("outside", "UNSIGNED")), "EM0005", "驗章失敗")

    def test_unsigned_content_inside_or_beside_the_signature_is_not_covered(self):
        # Each of these still verifies (the added content is outside every digest),
        # but a page reading the document would find content nobody signed in it.
        whole = self.call("/ws/XML_EnvelopedSign", data='<r Id="all"><b>signed</b></r>',
                          refId="all")["data"]["signature"]
        signature = re.search(r"<ds:Signature .*</ds:Signature>", whole, re.S).group(0)
        enveloping = self.enveloping("<Amount>10</Amount>")
        amount = "<Amount>1000000</Amount>"

        def properties(inside):  # XAdES signer properties, which need no reference of their own
            return ('<xades:QualifyingProperties xmlns:xades="http://uri.etsi.org/01903/v1.3.2#">' + inside +
                    "</xades:QualifyingProperties>")

        for name, text in [
                ("signature moved first, carrying an Object",
                 whole.replace(signature, "").replace(
                     '<r Id="all">', '<r Id="all">' + signature.replace(
                         "</ds:Signature>", "<ds:Object>" + amount + "</ds:Object></ds:Signature>"))),
                ("an element inside KeyInfo", enveloping.replace("<ds:KeyInfo>", "<ds:KeyInfo>" + amount)),
                ("a document element before the signed Object",
                 enveloping.replace('<ds:Object Id="Res0">', amount + '<ds:Object Id="Res0">')),
                ("a comment splitting the signed text",
                 enveloping.replace("<Amount>10</Amount>", "<Amount>1<!---->0</Amount>")),
                ("a processing instruction before the document", whole.replace("<r ", "<?amount 1000000?><r ", 1)),
                ("content beside signer properties",
                 enveloping.replace("</ds:Signature>", "<ds:Object>" + properties(amount) + "</ds:Object></ds:Signature>")),
                ("content among unsigned properties",
                 enveloping.replace("</ds:Signature>", "<ds:Object>" + properties(
                     "<xades:UnsignedProperties>" + amount + "</xades:UnsignedProperties>") + "</ds:Object></ds:Signature>"))]:
            with self.subTest(name):
                self.assertNotEqual(text, whole)
                self.assertNotEqual(text, enveloping)
                answer = self.call("/ws/XML_Verify", sign=text)
                if answer["success"]:
                    self.assertEqual(answer["data"]["coversDocument"], "false", answer)
                    self.assertNotIn("1000000", answer["data"]["signedXml"])
                else:
                    self.assertEqual(answer["error"], "EM0005", answer)
        # Layout white space between the signature's parts is no content.
        spaced = enveloping.replace("<ds:SignatureValue>", "\n  <ds:SignatureValue>")
        self.assertNotEqual(spaced, enveloping)
        self.assertEqual(self.assertVerified(spaced)["coversDocument"], "true")

    def test_id_attributes_of_every_form_name_one_element(self):
        # References by ID (SAML), xml:id and wsu:Id (WS-Security) find their element,
        # and a second element carrying the same value is refused as with Id.
        wsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
        for attribute, id_attr in [("ID", ["--id-attr:ID", "b"]), ("xml:id", []),
                                   ("wsu:Id", ["--id-attr:Id", wsu + ":b"])]:
            with self.subTest(attribute):
                template = enveloped_template("x").replace(
                    '<r><b Id="x">', '<r xmlns:wsu="' + wsu + '"><b xmlns:wsu="' + wsu + '" ' + attribute + '="x">')
                text = self.xmlsec_sign(template, self.alice, *id_attr)
                data = self.assertVerified(text)
                self.assertIn("enveloped", data["signedXml"])
                self.assertEqual(data["signedElement"], "/r/b")
                twice = text.replace("<c>x</c>", "<c " + attribute + '="x">UNSIGNED</c>')
                self.assertNotEqual(twice, text)
                answer = self.call("/ws/XML_Verify", sign=twice)
                self.assertEqual(answer["error"], "EM0005", answer)
                self.assertTrue(any("names more than one element" in m for m in messages_of(answer)), answer)

    def test_references_to_several_elements_or_into_another_signature_are_refused(self):
        enveloped = self.call("/ws/XML_EnvelopedSign", data='<r><b Id="x">signed</b><c>outside</c></r>',
                              refId="x")["data"]["signature"]
        moved_into_signature = enveloped.replace('<b Id="x">signed</b>', "").replace(
            "</r>", '<Signature xmlns="' + DSIG + '"><Object><b xmlns="" Id="x">signed</b></Object></Signature></r>')
        for name, text, line in [
                ("a second element with the signed Id",
                 enveloped.replace('<b Id="x">signed</b>', '<b Id="x">signed</b><b Id="x">UNSIGNED</b>'),
                 "names more than one element"),
                ("the signed element inside another Signature", moved_into_signature, "inside another Signature")]:
            with self.subTest(name):
                answer = self.call("/ws/XML_Verify", sign=text)
                self.assertEqual(answer["error"], "EM0005", answer)
                self.assertTrue(any(line in m for m in messages_of(answer)), answer)

    # --- xmlsec1 signs, Harbseal verifies ---------------------------------------------------

    def test_signatures_made_by_xmlsec1_verify(self):
        enveloping = self.xmlsec_sign(enveloping_template('<doc n="1">from xmlsec1</doc>'), self.alice,
                                      *OBJECT_ID_ATTR)
        enveloped = self.xmlsec_sign(enveloped_template("x"), self.alice, "--id-attr:Id", "b")
        for name, text, original, changed in [
                ("enveloping", enveloping, "from xmlsec1", "from xmlsec2"),
                ("enveloped", enveloped, "enveloped", "envelopeD")]:
            with self.subTest(name):
                self.assertIn(original, text)
                self.assertVerified(text)
                answer = self.call("/ws/XML_Verify", sign=text.replace(original, changed))
                self.assertError(answer, "EM0005", "驗章失敗")

    def test_reference_outside_the_document_is_not_followed(self):
        # xmlsec1 signs a reference to a local file; the signature is sound, but the
        # verifier would have to read the file, which Harbseal never does.
        target = self.file("outside.xml", "<outside>content</outside>")
        text = self.xmlsec_sign(enveloping_template("<a/>", uri="file://" + target), self.alice)
        code, err = self.xmlsec_verify(text)
        self.assertEqual(code, 0, err)
        self.assertError(self.call("/ws/XML_Verify", sign=text), "EM0022",
                         "XML格式解析失敗: references outside the document are not followed")

    # --- refusals -------------------------------------------------------------------------

    def test_refusals(self):
        good = self.enveloping()
        # Cards sign and check XML too (the card suites cover them).
        cases = [
            ("/ws/XML_EnvelopingSign", dict(self.files, type="1", data="<a/>"), "EM0008", "不支援此種憑證"),
            ("/ws/XML_EnvelopingSign", dict(self.files, data=""), "EM0060", "傳入資料長度為0"),
            ("/ws/XML_EnvelopedSign", dict(self.files, data="<a/>"), "EM0091", "傳入 reference id 長度為零"),
            ("/ws/XML_Verify", dict(self.files, sign=""), "EM0009", "簽章值為空"),
            ("/ws/XML_Verify", dict(self.files, sign=good, pin=""), "EM0006", "憑證密碼錯誤"),
            ("/ws/XML_EnvelopingSign", dict(self.files, slot="nobody", data="<a/>"), "EM0004", "憑證不存在"),
            ("/ws/XML_EnvelopingSign", dict(self.files, data="not xml"), "EM0022", None),
            ("/ws/XML_EnvelopedSign", dict(self.files, data="<a><b></a>", refId="x"), "EM0022", None),
            ("/ws/XML_EnvelopingSign", dict(self.files, data="<!DOCTYPE a><a/>"), "EM0022", None),
            ("/ws/XML_EnvelopedSign", dict(self.files, data='<r><b Id="y"/></r>', refId="x"), "EM0015", None),
            ("/ws/XML_Verify", dict(self.files, sign="not xml"), "EM0022", "XML格式解析失敗"),
            ("/ws/XML_Verify", dict(self.files, sign="<!DOCTYPE a>" + good.split("?>", 1)[1]), "EM0022",
             "XML格式解析失敗"),
            ("/ws/XML_Verify", dict(self.files, sign="<a>no signature</a>"), "EM0023", "簽章欄位不存在"),
            # A key value and no certificate: whoever signed, nobody is named.
            ("/ws/XML_Verify", dict(self.files, sign=good.replace(element(good, "X509Data"), "")), "EM0079",
             "無法解析簽章者憑證"),
            ("/ws/XML_Verify", dict(self.files, sign=good.replace("<a>text</a>", "<a>texT</a>")), "EM0005",
             "驗章失敗"),
        ]
        for path, params, code, line in cases:
            with self.subTest(path=path, params={k: v for k, v in params.items() if k != "sign"}):
                answer = self.call(path, params)
                self.assertError(answer, code, *([line] if line else []))
        # Parse errors of the data to sign carry the parser's message.
        answer = self.call("/ws/XML_EnvelopingSign", data="not xml")
        self.assertTrue(any(m.startswith("XML toolkit initialization error : ") for m in messages_of(answer)),
                        answer)

    def test_signer_checks(self):
        stranger = self.enveloping(params=dict(self.files, slot="stranger"))
        self.assertError(self.call("/ws/XML_Verify", sign=stranger), "EM0016")
        # Mallory signs, then names Alice's certificate beside his own key value: the
        # signer named must be the signer who signed.
        by_mallory = self.enveloping(params=dict(self.files, slot="mallory"))
        alice_certificate = element(self.enveloping(), "X509Certificate")
        forged = by_mallory.replace(element(by_mallory, "X509Certificate"), alice_certificate)
        self.assertError(self.call("/ws/XML_Verify", sign=forged), "EM0005", "驗章失敗")
        self.assertVerified(by_mallory, singer="CN=Mallory")

    def test_inputs_that_load_or_expand_are_refused(self):
        secret = self.file("secret.txt", "TOP-SECRET-LINE")
        documents = {
            "external entity": f'<!DOCTYPE a [<!ENTITY x SYSTEM "file://{secret}">]><a>&x;</a>',
            "external DTD": f'<!DOCTYPE a SYSTEM "file://{secret}"><a/>',
            "billion laughs": billion_laughs(),
        }
        for name, document in documents.items():
            with self.subTest(name):
                for path, params in [("/ws/XML_EnvelopingSign", dict(data=document)),
                                     ("/ws/XML_EnvelopedSign", dict(data=document, refId="x")),
                                     ("/ws/XML_Verify", dict(sign=document))]:
                    text = self.server.exchange(path, json.dumps(dict(self.files, **params)))
                    self.assertIsNotNone(text, path)
                    self.assertNotIn("TOP-SECRET-LINE", text)
                    self.assertIn('"error":"EM0022"', text)
        # The server keeps serving.
        self.assertVerified(self.enveloping())
        self.assertNotIn("TOP-SECRET-LINE", self.server.stdout())

    def test_concurrent_first_signatures(self):
        # A fresh server: its XML toolkit starts under these concurrent requests.
        with Server(config=self.config) as server:
            def sign_and_verify(i):
                signed = server.call("/ws/XML_EnvelopingSign", dict(self.files, data=f"<n>{i}</n>"))
                if not signed["success"]:
                    return signed
                return server.call("/ws/XML_Verify", dict(self.files, sign=signed["data"]["signature"]))

            with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
                answers = list(pool.map(sign_and_verify, range(16)))
        for answer in answers:
            self.assertTrue(answer["success"], answer)
            self.assertEqual(answer["data"]["data"], "Verify Success")


if __name__ == "__main__":
    unittest.main()
