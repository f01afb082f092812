"""The soft-token services end to end over wss: user certificate files and the partner
store in a certificate folder, "type" "0"."""

import datetime
import hashlib
import json
import os
import re
import shutil
import tempfile
import unittest

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import NameOID

import pki
from harness import Server, messages_of

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"
PIN = "pass1234"


def answer_without_time(text):
    match = re.search(r',"transaction":"' + TIMESTAMP + '"}$', text)
    assert match, text
    return text[:match.start()] + "}"


def rev_dn(identity):
    return ", ".join(f"{a.rfc4514_attribute_name}={a.value}"
                     for a in reversed(list(identity.cert.subject)))


class SoftToken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-softtoken-")
        appdata = os.path.join(cls.tmp, "appdata")
        q = os.path.join(appdata, "quellmar")
        os.makedirs(q)
        cls.q = q
        ca = pki.issue(pki.cn("Harbour Test CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        foreign_ca = pki.issue(pki.cn("Foreign CA"), ca=True, usages=("key_cert_sign",))
        cls.ca = ca
        alice_subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                         (NameOID.COMMON_NAME, "Alice")]
        cls.alice_auth = pki.issue(alice_subject, ca, usages=("digital_signature", "content_commitment"))
        cls.alice_conf = pki.issue(alice_subject, ca, usages=("key_encipherment", "data_encipherment"))
        cls.bob = pki.issue([(NameOID.ORGANIZATION_NAME, "Bob, Co"),
                             (NameOID.COMMON_NAME, 'Bob "B"')], ca,
                            usages=("digital_signature", "data_encipherment"), directory_count=2)
        cls.carol = pki.issue(pki.cn("Carol"), ca, not_before=NOW - 400 * pki.ONE_DAY,
                              not_after=NOW - 2 * pki.ONE_DAY)
        cls.dave = pki.issue(pki.cn("Dave"), foreign_ca)
        cls.erin = pki.issue(pki.cn("Erin"), ca, not_before=NOW + 30 * pki.ONE_DAY)
        cls.sha1_user = pki.issue(pki.cn("Frank"), ca, digest=hashes.SHA1(), directory_count=3)

        def user_folder(name, files):
            folder = os.path.join(q, name)
            os.makedirs(folder)
            for file_name, identity, legacy in files:
                pki.write_pfx(os.path.join(folder, file_name), PIN, identity, legacy=legacy)

        user_folder("alice", [("Auth_alice.pfx", cls.alice_auth, True),
                              ("Conf_alice.pfx", cls.alice_conf, False)])
        user_folder("bob", [("bob.pfx", cls.bob, False)])
        user_folder("carol", [("carol.pfx", cls.carol, True)])
        user_folder("dave", [("dave.pfx", cls.dave, False)])
        user_folder("erin", [("Auth_erin.pfx", cls.erin, False)])
        user_folder("frank", [("frank.pfx", cls.sha1_user, False)])
        os.makedirs(os.path.join(q, "nofile"))

        cls.p_conf = pki.issue(pki.cn("Partner Conf"), ca, usages=("data_encipherment",))
        cls.p_auth = pki.issue([(NameOID.ORGANIZATION_NAME, 'Trade "X", Ltd'),
                                (NameOID.COMMON_NAME, "Partner Auth")], ca,
                               usages=("digital_signature",), directory_count=3)
        cls.p_both = pki.issue(pki.cn("Partner Both"), ca,
                               usages=("digital_signature", "data_encipherment"))
        cls.p_none = pki.issue(pki.cn("Partner None"), ca, usages=None)
        cls.p_expired = pki.issue(pki.cn("Partner Expired"), ca, not_before=NOW - 9 * pki.ONE_DAY,
                                  not_after=NOW - pki.ONE_DAY)
        cls.p_foreign = pki.issue(pki.cn("Partner Foreign"), foreign_ca)
        cls.partners = [cls.p_conf, cls.p_auth, cls.p_both, cls.p_none, cls.p_expired,
                        cls.p_foreign]
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[ca] + cls.partners)
        cls.server = Server(config={"CertificateFolders.appData": appdata}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, path, **params):
        return self.server.call(path, params)

    def assertError(self, answer, code, *messages):
        self.assertFalse(answer["success"], answer)
        self.assertEqual(answer.get("error"), code, answer)
        got = messages_of(answer)
        for message in messages:
            self.assertIn(message, got)

    # --- /ws/list ------------------------------------------------------------------

    def test_list_names_user_certificates(self):
        answer = self.call("/ws/list", type="0")
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["deviceList"],
                         [{"filename": n} for n in ["alice", "bob", "carol", "dave", "erin", "frank"]])
        self.assertEqual(answer["data"]["func"], "list")
        # No card layer yet: a card list is an error, never a made-up list.
        self.assertError(self.call("/ws/list", type="2"), "EM0066", "找不到讀卡機設備")

    def test_card_requests_never_succeed(self):
        # This server has no card module: a "type" "2" request answers an error,
        # never a made-up success.
        params = dict(type="2", slot=0, pin=PIN, data="d", sign="00", algo="default",
                      remoteDn=self.p_auth.serial_hex)
        for path in ["/ws/cert", "/ws/digest", "/ws/sign", "/ws/verify", "/ws/selfVerify"]:
            with self.subTest(path=path):
                answer = self.call(path, **params)
                self.assertFalse(answer["success"], answer)
                self.assertIn(answer.get("error"), ("ES0008", "EM0066", "ES0007"), answer)
                self.assertTrue(messages_of(answer), answer)
                self.assertEqual(set(answer["data"]), {"func"}, answer)

    # --- /ws/cert ------------------------------------------------------------------

    def test_cert_answers_records_and_pem(self):
        data = self.call("/ws/cert", type="0", slot="alice", pin=PIN)["data"]
        self.assertEqual(data["func"], "cert")
        self.assertEqual(x509.load_pem_x509_certificate(data["certPem"].encode()), self.alice_auth.cert)
        info = data["certInfo"]
        self.assertEqual(info["cardType"], "RASP12")
        self.assertEqual(info["subjectRevDN"], "CN=Alice, O=Harbour, C=TW")
        self.assertEqual(info["subjectCN"], "Alice")
        self.assertEqual(info["issuerCN"], "Harbour Test CA")
        self.assertEqual(info["serialNumberHex"], self.alice_auth.serial_hex)
        self.assertEqual(info["serialNumber"], str(self.alice_auth.cert.serial_number))
        self.assertEqual(info["sigAlogName"], "sha256WithRSAEncryption")
        self.assertEqual(info["usageSignature"], "1")
        self.assertEqual(info["filler"], "OK")
        self.assertEqual(info["notAfterDate"],
                         self.alice_auth.cert.not_valid_after.strftime("%Y-%m-%d %H:%M:%S GMT"))
        self.assertEqual(data["certInfoConf"]["usageSignature"], "0")
        self.assertEqual(data["certInfoConf"]["serialNumberHex"], self.alice_conf.serial_hex)

        # One file for both purposes: no "certInfoConf"; odd characters come back unchanged.
        data = self.call("/ws/cert", type="0", slot="bob", pin=PIN)["data"]
        self.assertNotIn("certInfoConf", data)
        self.assertEqual(data["certInfo"]["subjectRevDN"], 'CN=Bob "B", O=Bob, Co')
        self.assertEqual(data["certInfo"]["citizenID"], "ID1")

    def test_cert_company_id_and_sha1_certificate(self):
        info = self.call("/ws/cert", type="0", slot="frank", pin=PIN)["data"]["certInfo"]
        self.assertEqual(info["companyID"], "ID2")
        self.assertNotIn("citizenID", info)
        self.assertEqual(info["sigAlogName"], "sha1WithRSAEncryption")

    def test_concurrent_requests(self):
        # The user and partner lists are rebuilt by every request; concurrent rebuilds
        # and lookups must not disturb each other.
        from concurrent.futures import ThreadPoolExecutor
        sign = self.p_auth.sign(b"c").hex()
        jobs = [("/ws/sign", dict(type="0", slot="alice", pin=PIN, data="c")),
                ("/ws/verify", dict(type="0", slot="bob", pin=PIN, data="c", sign=sign,
                                    remoteDn=self.p_auth.serial_hex)),
                ("/ws/listAllTpFileCert", {}),
                ("/ws/list", dict(type="0"))] * 6
        with ThreadPoolExecutor(max_workers=12) as pool:
            answers = list(pool.map(lambda job: self.server.call(*job), jobs))
        for (path, _), answer in zip(jobs, answers):
            self.assertTrue(answer["success"], (path, answer))

    def test_cert_failures(self):
        cases = [
            (dict(type="0", slot="alice", pin="wrong"), "EM0006", ["憑證密碼錯誤:" + os.path.join(self.q, "alice", "Auth_alice.pfx")]),
            (dict(type="0", slot="nobody", pin=PIN), "EM0004", ["憑證不存在"]),
            (dict(type="0", slot="nofile", pin=PIN), "EM0004", ["憑證不存在"]),
            (dict(type="0", slot=0, pin=PIN), "EM0004", ["憑證不存在"]),
            (dict(type="1", slot="alice", pin=PIN), "EM0008", ["不支援此種憑證"]),
            (dict(slot="alice", pin=PIN), "EM0008", ["不支援此種憑證"]),
        ]
        for params, code, messages in cases:
            with self.subTest(params=params):
                answer = self.call("/ws/cert", **params)
                self.assertError(answer, code, *messages)
                self.assertEqual(answer["data"], {"func": "cert"})

    # --- /ws/digest ----------------------------------------------------------------

    def test_digest_in_software_is_byte_exact(self):
        text = self.server.exchange("/ws/digest", json.dumps({"algo": "SHA256", "data": "abc"}))
        self.assertEqual(answer_without_time(text),
                         '{"data":{"algorithm":"sha256","digest":"'
                         + hashlib.sha256(b"abc").hexdigest().upper()
                         + '","func":"digest","hashEng":"OPENSSL"},"success":true}')
        for algo, name, fn in [("sha1", "sha1", hashlib.sha1), ("SHA1", "sha1", hashlib.sha1),
                               ("sha256", "sha256", hashlib.sha256)]:
            data = self.call("/ws/digest", algo=algo, data="資料")["data"]
            self.assertEqual(data["algorithm"], name)
            self.assertEqual(data["digest"], fn("資料".encode()).hexdigest().upper())

    def test_digest_with_the_certificates_algorithm(self):
        for slot, fn in [("alice", hashlib.sha256), ("frank", hashlib.sha1)]:
            for algo in ["", "default", "CERT"]:
                with self.subTest(slot=slot, algo=algo):
                    answer = self.call("/ws/digest", type="0", slot=slot, pin=PIN, algo=algo, data="abc")
                    self.assertTrue(answer["success"], answer)
                    self.assertEqual(answer["data"]["digest"], fn(b"abc").hexdigest().upper())
                    self.assertEqual(answer["data"]["algorithm"], "")
                    self.assertEqual(answer["data"]["hashEng"], "OPENSSL")

    def test_digest_failures(self):
        cases = [
            (dict(algo="md5", data="abc"), "EM0029", "查無此演算法"),
            (dict(algo="Sha256", data="abc"), "EM0029", "查無此演算法"),
            (dict(algo="sha256", data=""), "EM0060", "傳入資料長度為0"),
            (dict(algo="sha256", data=123), "EM0060", "傳入資料長度為0"),
            (dict(type="0", slot="alice", data="abc"), "EM0006", "憑證密碼錯誤"),
            (dict(type="3", slot="alice", pin=PIN, data="abc"), "EM0008", "不支援此種憑證"),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                self.assertError(self.call("/ws/digest", **params), code, message)

    # --- /ws/sign, /ws/selfVerify ---------------------------------------------------

    def test_sign_verifies_independently_and_self_verifies(self):
        for slot, identity, digest in [("alice", self.alice_auth, hashes.SHA256()),
                                       ("bob", self.bob, hashes.SHA256()),
                                       ("frank", self.sha1_user, hashes.SHA1())]:
            with self.subTest(slot=slot):
                data = "簽章 data " + slot
                answer = self.call("/ws/sign", type="0", slot=slot, pin=PIN, data=data)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(set(answer["data"]), {"func", "signature", "signer"})
                self.assertEqual(answer["data"]["signer"], rev_dn(identity))
                signature = bytes.fromhex(answer["data"]["signature"])
                self.assertEqual(answer["data"]["signature"], signature.hex().upper())
                identity.cert.public_key().verify(signature, data.encode(), padding.PKCS1v15(), digest)
                with self.assertRaises(InvalidSignature):
                    identity.cert.public_key().verify(signature, b"other", padding.PKCS1v15(), digest)

                # The same signature self-verifies, in either hex case; other data does not.
                for sign in [answer["data"]["signature"], answer["data"]["signature"].lower()]:
                    verified = self.call("/ws/selfVerify", type="0", slot=slot, pin=PIN, data=data, sign=sign)
                    self.assertTrue(verified["success"], verified)
                    self.assertEqual(verified["data"], {"func": "selfVerify", "verifyResult": True,
                                                        "singer": rev_dn(identity), "data": data})
                self.assertError(self.call("/ws/selfVerify", type="0", slot=slot, pin=PIN,
                                           data=data + "x", sign=answer["data"]["signature"]),
                                 "EM0005", "驗章失敗")

    def test_sign_failures(self):
        cases = [
            (dict(type="0", slot="carol", pin=PIN, data="d"), "EM0011", ["憑證已過期"]),
            (dict(type="0", slot="erin", pin=PIN, data="d"), "EM0012", ["憑證尚未合法"]),
            (dict(type="0", slot="dave", pin=PIN, data="d"), "EM0016",
             ["Verify Cert. Chain Fail: unable to get local issuer certificate"]),
            (dict(type="0", slot="alice", pin=PIN.upper(), data="d"), "EM0006", []),
            (dict(type="0", slot="alice", pin="", data="d"), "EM0006", ["憑證密碼錯誤"]),
            (dict(type="0", slot="alice", pin=PIN, data=""), "EM0060", ["傳入資料長度為0"]),
            (dict(type="0", slot="", pin=PIN, data="d"), "EM0004", ["憑證不存在"]),
        ]
        for params, code, messages in cases:
            with self.subTest(params=params):
                answer = self.call("/ws/sign", **params)
                self.assertError(answer, code, *messages)
                self.assertNotIn("signature", answer["data"])

    def test_error_lines_stay_with_their_request(self):
        # The serving threads are reused: a request's error lines go into its own
        # answer, whole and in order, and never into the answer of a later request.
        chain = ["Verify Cert. Chain Fail: unable to get local issuer certificate"]
        for _ in range(4):
            answer = self.call("/ws/sign", type="0", slot="dave", pin=PIN, data="d")
            self.assertEqual(answer.get("error"), "EM0016", answer)
            self.assertEqual(messages_of(answer), chain)
            answer = self.call("/ws/sign", type="0", slot="alice", pin=PIN, data="")
            self.assertEqual(answer.get("error"), "EM0060", answer)
            self.assertEqual(messages_of(answer), ["傳入資料長度為0"])
            answer = self.call("/ws/sign", type="0", slot="alice", pin=PIN, data="d")
            self.assertTrue(answer["success"], answer)
            self.assertNotIn("messages", answer)

    def test_sign_error_answer_is_byte_exact(self):
        text = self.server.exchange("/ws/sign", json.dumps({"type": "1", "data": "d"}))
        self.assertEqual(answer_without_time(text),
                         '{"data":{"func":"sign"},"error":"EM0008",'
                         '"messages":"[ \\"不支援此種憑證\\" ]","success":false}')

    def test_self_verify_failures(self):
        cases = [
            (dict(type="0", slot="alice", pin=PIN, data="d", sign="zz"), "EM0005", "驗章失敗"),
            (dict(type="0", slot="alice", pin=PIN, data="d"), "EM0009", "簽章值為空"),
            (dict(type="0", slot="alice", pin="bad", data="d", sign="00"), "EM0006", None),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                answer = self.call("/ws/selfVerify", **params)
                self.assertError(answer, code, *([message] if message else []))
                self.assertNotIn("verifyResult", answer["data"])

    # --- /ws/verify ----------------------------------------------------------------

    def test_verify_partner_signature(self):
        data = "合約 contract"
        for partner in [self.p_auth, self.p_both]:
            with self.subTest(partner=partner.serial_hex):
                sign = partner.sign(data.encode()).hex()
                answer = self.call("/ws/verify", type="0", slot="alice", pin=PIN, data=data,
                                   sign=sign, remoteDn=partner.serial_hex)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"], {"func": "verify", "verifyResult": True,
                                                  "singer": rev_dn(partner), "data": data})

    def test_verify_failures(self):
        data = "contract"
        good = self.p_auth.sign(data.encode()).hex()
        base = dict(type="0", slot="alice", pin=PIN, data=data)
        cases = [
            (dict(sign=good, remoteDn=""), "EM0083", ["交易夥伴憑證名稱為空值"]),
            (dict(sign=good, remoteDn=self.p_auth.serial_hex.lower() + "Z"), "EM0004", ["憑證不存在"]),
            (dict(sign=good, remoteDn="00" + self.p_auth.serial_hex), "EM0004", ["憑證不存在"]),
            (dict(sign="not hex", remoteDn=self.p_auth.serial_hex), "EM0005", ["驗章失敗"]),
            (dict(sign=good[:-2], remoteDn=self.p_auth.serial_hex), "EM0005", ["驗章失敗"]),
            (dict(sign=self.p_both.sign(data.encode()).hex(), remoteDn=self.p_auth.serial_hex),
             "EM0005", ["驗章失敗"]),
            (dict(sign=self.p_conf.sign(data.encode()).hex(), remoteDn=self.p_conf.serial_hex),
             "EM0019", ["不合法的keyUsage"]),
            (dict(sign=self.p_expired.sign(data.encode()).hex(), remoteDn=self.p_expired.serial_hex),
             "EM0011", ["憑證已過期"]),
            (dict(sign=self.p_foreign.sign(data.encode()).hex(), remoteDn=self.p_foreign.serial_hex),
             "EM0016", []),
            (dict(sign="", remoteDn=self.p_auth.serial_hex), "EM0009", ["簽章值為空"]),
            (dict(sign=good, remoteDn=self.p_auth.serial_hex, pin="bad"), "EM0006", []),
        ]
        for extra, code, messages in cases:
            with self.subTest(extra=extra):
                params = dict(base)
                params.update(extra)
                answer = self.call("/ws/verify", **params)
                self.assertError(answer, code, *messages)
                self.assertNotIn("verifyResult", answer["data"])
        # A lower-case serial number names nothing when it differs from the listed form.
        if self.p_auth.serial_hex != self.p_auth.serial_hex.lower():
            answer = self.call("/ws/verify", **dict(base, sign=good, remoteDn=self.p_auth.serial_hex.lower()))
            self.assertError(answer, "EM0004", "憑證不存在")

    # --- partner listings -----------------------------------------------------------

    def test_partner_listings(self):
        def serials(identities):
            return [i.serial_hex for i in identities]

        cases = [
            ("/ws/listTpCert", "listTpCert", [self.p_conf, self.p_both]),
            ("/ws/listTpAuthCert", "listTpAuthCert",
             [self.p_auth, self.p_both, self.p_expired, self.p_foreign]),
            ("/ws/listAllTpFileCert", "listAllTpFileCert", [self.ca] + self.partners),
        ]
        for path, func, expected in cases:
            with self.subTest(path=path):
                answer = self.call(path, type="7")  # "type" plays no part here
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"]["func"], func)
                records = answer["data"]["certList"]
                self.assertEqual([r["serialNo"] for r in records], serials(expected))
                for record in records:
                    self.assertEqual(set(record), {"subject", "subjectCn", "serialNo", "notBefore",
                                                   "notAfter", "isCA"})
        records = self.call("/ws/listAllTpFileCert")["data"]["certList"]
        self.assertEqual(records[0]["isCA"], "true")
        self.assertEqual(records[2]["subject"], 'CN=Partner Auth, O=Trade "X", Ltd')
        self.assertEqual(records[2]["subjectCn"], "Partner Auth")
        self.assertEqual(records[5]["notAfter"],
                         self.p_expired.cert.not_valid_after.strftime("%Y-%m-%d %H:%M:%S GMT"))

    def test_list_user_partner_store(self):
        answer = self.call("/ws/listUserTpCert", type="0", slot="bob")
        self.assertTrue(answer["success"], answer)
        records = answer["data"]["certList"]
        self.assertEqual([r["serialNo"] for r in records],
                         [self.ca.serial_hex] + [p.serial_hex for p in self.partners])
        usage = {r["serialNo"]: (r["isConf"], r["isAuth"], r["isCA"], r["usage"]) for r in records}
        self.assertEqual(usage[self.p_both.serial_hex], ("true", "true", "false", "Signature, Encipherment"))
        self.assertEqual(usage[self.p_conf.serial_hex], ("true", "false", "false", "Encipherment"))
        self.assertEqual(usage[self.p_auth.serial_hex], ("false", "true", "false", "Signature"))
        self.assertEqual(usage[self.p_none.serial_hex], ("false", "false", "false", ""))
        self.assertEqual(usage[self.ca.serial_hex][2], "true")
        self.assertEqual(records[1]["issuer"], "CN=Harbour Test CA")
        self.assertEqual(records[1]["issuerCn"], "Harbour Test CA")

        self.assertError(self.call("/ws/listUserTpCert", type="0", slot="nobody"), "EM0004", "憑證不存在")
        self.assertError(self.call("/ws/listUserTpCert", type="9", slot="bob"), "EM0008", "不支援此種憑證")

    def test_no_pin_in_the_log(self):
        self.call("/ws/sign", type="0", slot="alice", pin="Secret-Pin-77", data="x")
        self.call("/ws/sign", type="0", slot="alice", pin=PIN, data="x")
        # An answer that carries the request back: the logged copy must have it masked.
        request = json.dumps(dict(type="0", slot="alice", pin=PIN, data="echoed"))
        echoed = self.call("/ws/echo", type="0", slot="alice", pin=PIN, data="echoed")
        self.assertEqual(echoed["data"]["echo"], request)
        logs = self.server.stdout() + self.server.stderr()
        self.assertIn("echoed", logs)
        self.assertNotIn("Secret-Pin-77", logs)
        self.assertNotIn(PIN, logs)


class ConfFileWithAnotherPassword(unittest.TestCase):
    """A user whose Conf file does not open with the Auth file's password: the digest
    opens the Auth file only, the certificate reading opens both."""

    def test_digest_needs_only_the_auth_file(self):
        tmp = tempfile.mkdtemp(prefix="harbseal-conf-")
        try:
            ca = pki.issue(pki.cn("CA"), ca=True, usages=("key_cert_sign",))
            subject = pki.cn("Gina")
            auth = pki.issue(subject, ca, digest=hashes.SHA1())
            conf = pki.issue(subject, ca, usages=("key_encipherment",))
            folder = os.path.join(tmp, "appdata", "quellmar", "gina")
            os.makedirs(folder)
            pki.write_pfx(os.path.join(folder, "Auth_gina.pfx"), PIN, auth)
            conf_path = os.path.join(folder, "Conf_gina.pfx")
            pki.write_pfx(conf_path, "another password", conf)
            pki.write_pfx(os.path.join(tmp, "appdata", "quellmar", "TP.pfx"), "", None, cas=[ca])
            request = {"type": "0", "slot": "gina", "pin": PIN, "data": "abc"}
            with Server(config={"CertificateFolders.appData": os.path.join(tmp, "appdata")}) as server:
                answer = server.call("/ws/digest", request)
                self.assertTrue(answer["success"], answer)
                self.assertEqual(answer["data"], {"func": "digest", "hashEng": "OPENSSL", "algorithm": "",
                                                  "digest": hashlib.sha1(b"abc").hexdigest().upper()})
                answer = server.call("/ws/cert", request)
                self.assertEqual(answer.get("error"), "EM0006", answer)
                self.assertEqual(messages_of(answer), ["憑證密碼錯誤:" + conf_path])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class PartnerStorePlacement(unittest.TestCase):
    """A certificate folder without TP.pfx gets a copy of the TP.pfx of the working
    folder; without any, the lists answer EM0020."""

    def test_copy_and_missing(self):
        tmp = tempfile.mkdtemp(prefix="harbseal-tp-")
        try:
            ca = pki.issue(pki.cn("CA"), ca=True, usages=("key_cert_sign",))
            partner = pki.issue(pki.cn("Partner"), ca, usages=("data_encipherment",))
            user = pki.issue(pki.cn("User"), ca)
            appdata = os.path.join(tmp, "appdata")
            os.makedirs(os.path.join(appdata, "quellmar", "user"))
            pki.write_pfx(os.path.join(appdata, "quellmar", "user", "user.pfx"), PIN, user)
            run = os.path.join(tmp, "run")
            os.makedirs(run)
            with Server(config={"CertificateFolders.appData": appdata}, cwd=run) as server:
                for path in ["/ws/listTpCert", "/ws/listAllTpFileCert"]:
                    answer = server.call(path, {})
                    self.assertEqual(answer.get("error"), "EM0020", answer)
                    self.assertTrue(any(m.startswith("Can't Find TP.pfx : ") for m in messages_of(answer)))
                self.assertEqual(server.call("/ws/list", {"type": "0"}).get("error"), "EM0020")
                self.assertEqual(server.call("/ws/sign", {"type": "0", "slot": "user", "pin": PIN,
                                                          "data": "d"}).get("error"), "EM0020")

                pki.write_pfx(os.path.join(run, "TP.pfx"), "", None, cas=[ca, partner])
                answer = server.call("/ws/listTpCert", {})
                self.assertEqual([r["serialNo"] for r in answer["data"]["certList"]], [partner.serial_hex])
                copied = os.path.join(appdata, "quellmar", "TP.pfx")
                self.assertEqual(os.stat(copied).st_mode & 0o777, 0o600)
                answer = server.call("/ws/sign", {"type": "0", "slot": "user", "pin": PIN, "data": "d"})
                self.assertTrue(answer["success"], answer)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
