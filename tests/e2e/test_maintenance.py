"""Login, partner certificate import, removal and chain check, and the password change,
end to end over wss with the user's PKCS#12 files ("type" "0") and a SoftHSM2 card
("type" "2"). Every file the services write is read back with python3-cryptography or
the openssl command line tool, never with Harbseal itself."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import Server, messages_of, AnswerChecks

PIN = "pass1234"
SAVED = "P12存回存成功:"
BACKUP = re.compile(r"^(Auth_alice|Conf_alice)\.pfx\.\d{14}(_\d+)?$")


def is_temporary(name):
    """The name of a temporary file of the atomic writer, which listings pass over."""
    return re.fullmatch(r"\..+\.tmp.{6}", name) is not None


def pem(identity):
    return identity.cert.public_bytes(serialization.Encoding.PEM).decode()


def serials(certs):
    """Serial numbers as the services show them: upper-case hexadecimal, whole bytes."""
    texts = [format(c.serial_number, "X") for c in certs]
    return [t if len(t) % 2 == 0 else "0" + t for t in texts]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def load(path, password):
    """(key, certificate, CA list) of a PKCS#12 file; raises when it does not open."""
    data = read(path)
    return pkcs12.load_key_and_certificates(data, password.encode() if password else None)


def store_serials(path):
    return serials(load(path, "")[2])


def opens_with(path, password):
    try:
        key, cert, _ = load(path, password)
        return key is not None and cert is not None
    except ValueError:
        return False


class Maintenance(AnswerChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-maint-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"))
        cls.ca = pki.issue(pki.cn("Harbour Files CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                   (NameOID.COMMON_NAME, "Alice")]
        cls.alice = pki.issue(subject, cls.ca, usages=("digital_signature", "content_commitment"))
        cls.alice_conf = pki.issue(subject, cls.ca, usages=("key_encipherment", "data_encipherment"))
        cls.solo = pki.issue(pki.cn("Solo"), cls.ca, usages=("digital_signature", "data_encipherment"))
        cls.partner_ca = pki.issue(pki.cn("Partner CA"), ca=True, usages=("key_cert_sign",))
        cls.partners = [pki.issue(pki.cn(f"Partner {i}"), cls.partner_ca,
                                  usages=("digital_signature", "data_encipherment"))
                        for i in range(8)]
        # A partner whose issuer no store holds.
        cls.stranger_ca = pki.issue(pki.cn("Stranger CA"), ca=True, usages=("key_cert_sign",))
        cls.stranger = pki.issue(pki.cn("Stranger"), cls.stranger_ca)
        # A TP.pfx in the server's folder, copied into a certificate folder that has none.
        cls.seed_store = os.path.join(cls.tmp, "seed-TP.pfx")
        pki.write_pfx(cls.seed_store, "", None, cas=[cls.partner_ca])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        """A fresh certificate folder per test: alice (Auth and Conf, the Auth file with
        its CA), solo (one file), a partner store with the partner CA only."""
        self.root = tempfile.mkdtemp(prefix="case-", dir=self.tmp)
        self.quellmar = os.path.join(self.root, "appdata", "quellmar")
        self.user_dir = os.path.join(self.quellmar, "alice")
        os.makedirs(self.user_dir)
        self.auth = os.path.join(self.user_dir, "Auth_alice.pfx")
        self.conf = os.path.join(self.user_dir, "Conf_alice.pfx")
        pki.write_pfx(self.auth, PIN, self.alice, cas=[self.ca])
        pki.write_pfx(self.conf, PIN, self.alice_conf)
        os.makedirs(os.path.join(self.quellmar, "solo"))
        pki.write_pfx(os.path.join(self.quellmar, "solo", "solo.pfx"), PIN, self.solo)
        self.store = os.path.join(self.quellmar, "TP.pfx")
        shutil.copy(self.seed_store, self.store)
        self.files = {"type": "0", "slot": "alice", "pin": PIN}
        self.card_params = {"type": "2", "slot": 0, "pin": USER_PIN}
        self.server = self.start_server(os.path.join(self.root, "appdata"))

    def tearDown(self):
        self.server.cleanup()

    def start_server(self, appdata, card=None):
        run = os.path.join(self.root, "run")
        os.makedirs(run, exist_ok=True)
        shutil.copy(self.seed_store, os.path.join(run, "TP.pfx"))
        return Server(config={"Card.module": SOFTHSM, "CertificateFolders.appData": appdata},
                      cwd=run, env={"SOFTHSM2_CONF": (card or self.card).conf}).start()

    # --- helpers -------------------------------------------------------------------

    def call(self, path, params, **more):
        return self.server.call(path, dict(params, **more))

    def saves(self, path):
        """How many times the server's trace says it saved `path`."""
        return sum(1 for line in self.server.stdout().splitlines()
                   if line.startswith(SAVED) and os.path.normpath(line[len(SAVED):]) == path)

    def import_cert(self, params, **certs):
        return self.call("/ws/importCert", params, **certs)

    # --- login -----------------------------------------------------------------------

    def test_login_merges_the_users_certificates_once(self):
        answer = self.call("/ws/QM_Login", self.files)
        self.assertTrue(answer["success"], answer)
        data = answer["data"]
        self.assertEqual(data["func"], "QM_Login")
        self.assertEqual(data["certInfo"]["subjectRevDN"], "CN=Alice, O=Harbour, C=TW")
        self.assertEqual(data["certInfo"]["cardType"], "RASP12")
        self.assertEqual(data["certInfoConf"]["serialNumberHex"], serials([self.alice_conf.cert])[0])
        # The Auth file's CA, the Auth and the Conf certificate follow what was there,
        # the store saved once for each of them.
        expected = serials([c.cert for c in (self.partner_ca, self.ca, self.alice, self.alice_conf)])
        self.assertEqual(store_serials(self.store), expected)
        self.assertEqual([r["serialNo"] for r in data["certList"]], expected)
        self.assertEqual(data["certList"][2]["usage"], "Signature")
        self.assertEqual(self.saves(self.store), 3)
        self.assertEqual(stat.S_IMODE(os.stat(self.store).st_mode), 0o600)

        before = read(self.store)
        again = self.call("/ws/QM_Login", self.files)
        self.assertTrue(again["success"], again)
        self.assertEqual(again["data"]["certList"], data["certList"])
        self.assertEqual(self.saves(self.store), 3)
        self.assertEqual(read(self.store), before)

    def test_login_of_single_file_user_and_failures(self):
        answer = self.call("/ws/QM_Login", self.files, slot="solo")
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"]["certInfo"]["subjectCN"], "Solo")
        self.assertNotIn("certInfoConf", answer["data"])
        self.assertIn(serials([self.solo.cert])[0], store_serials(self.store))

        cases = [
            ({"pin": "wrong"}, "EM0006", "憑證密碼錯誤:" + self.auth),
            ({"pin": ""}, "EM0006", "憑證密碼錯誤"),
            ({"slot": "nobody"}, "EM0004", "憑證不存在"),
            ({"type": "1"}, "EM0008", "不支援此種憑證"),
        ]
        for change, code, line in cases:
            with self.subTest(change=change):
                answer = self.call("/ws/QM_Login", self.files, **change)
                self.assertError(answer, code, line)
                self.assertEqual(answer["data"], {"func": "QM_Login"})

    def test_card_login_creates_the_first_folder_and_merges_the_card(self):
        # The first certificate folder does not exist yet; TP.pfx comes from the
        # server's folder.
        self.server.cleanup()
        fresh = os.path.join(self.root, "fresh")
        self.server = self.start_server(fresh + ";" + os.path.join(self.root, "appdata"))
        answer = self.call("/ws/QM_Login", self.card_params)
        self.assertTrue(answer["success"], answer)
        data = answer["data"]
        self.assertEqual(data["certInfo"]["subjectCN"], "Card Holder")
        self.assertEqual(data["certInfo"]["serialNumberHex"], serials([self.card.sign.cert])[0])
        self.assertEqual(data["certInfoConf"]["serialNumberHex"], serials([self.card.keyx.cert])[0])
        store = os.path.join(fresh, "quellmar", "TP.pfx")
        held = store_serials(store)
        self.assertEqual(held[0], serials([self.partner_ca.cert])[0])
        self.assertEqual(sorted(held[1:]), sorted(serials([self.card.sign.cert, self.card.keyx.cert])))
        self.assertEqual([r["serialNo"] for r in data["certList"]], held)
        # The other folder's store is not touched.
        self.assertEqual(store_serials(self.store), serials([self.partner_ca.cert]))

        self.assertError(self.call("/ws/QM_Login", self.card_params, slot=5), "EM0064", "選取設備無效")

    def test_card_login_adds_no_trust_anchor_and_nothing_without_the_pin(self):
        # A card (or any module registered on the desktop) that carries a CA and a
        # self-signed certificate beside its holder's.
        card = SoftHsmCard(os.path.join(self.root, "hsm-anchors"), label="ANCHOR CARD")
        planted_ca = pki.issue(pki.cn("Ministry of Finance CA"), ca=True, usages=("key_cert_sign",))
        planted_root = pki.issue(pki.cn("Ministry of Finance"), usages=("digital_signature",))
        card.put_certificate(planted_ca, "4341", "CA")
        card.put_certificate(planted_root, "5253", "ROOT")
        self.server.cleanup()
        self.server = self.start_server(os.path.join(self.root, "appdata"), card)
        before = read(self.store)

        for pin in ("000000", ""):
            with self.subTest(pin=pin):
                answer = self.call("/ws/QM_Login", self.card_params, pin=pin)
                self.assertFalse(answer["success"], answer)
                self.assertNotIn("certList", answer["data"])
                self.assertEqual(read(self.store), before)

        answer = self.call("/ws/QM_Login", self.card_params)
        self.assertTrue(answer["success"], answer)
        # The holder's certificates come in; the CA and the self-signed one do not.
        expected = serials([self.partner_ca.cert])
        self.assertEqual(store_serials(self.store)[:1], expected)
        self.assertEqual(sorted(store_serials(self.store)[1:]), sorted(serials([card.sign.cert, card.keyx.cert])))
        self.assertEqual([r["serialNo"] for r in answer["data"]["certList"]], store_serials(self.store))
        self.assertIn("CA or self-signed certificate of the card not added", self.server.stdout())

    # --- import ----------------------------------------------------------------------

    def test_import_answers_and_files(self):
        one, two = self.partners[0], self.partners[1]
        answer = self.import_cert(self.files, authCert=pem(one), confCert=pem(one))
        self.assertTrue(answer["success"], answer)
        self.assertEqual(answer["data"], {"func": "importCert", "addAuthCert": "Success"})

        before = read(self.store)
        # Text around the PEM block is no matter; the first certificate counts.
        answer = self.import_cert(self.files, authCert="partner:\n" + pem(one) + pem(two),
                                  confCert=pem(two))
        self.assertEqual(answer["data"], {"func": "importCert", "addAuthCert": "Already Exist",
                                          "addConfCert": "Success"}, answer)
        self.assertEqual(store_serials(self.store), serials([self.partner_ca.cert, one.cert, two.cert]))

        before = read(self.store)
        for certs, code, line in [
            ({"authCert": pem(one)[30:]}, "EM0081", "憑證內容解析失敗"),
            ({"confCert": "no certificate here"}, "EM0081", "憑證內容解析失敗"),
            ({}, "EM0092", "傳入憑證資料長度為0"),
        ]:
            with self.subTest(certs=certs):
                self.assertError(self.import_cert(self.files, **certs), code, line)
        answer = self.import_cert(self.files, confCert=pem(two))
        self.assertEqual(answer["data"], {"func": "importCert", "addConfCert": "Already Exist"})
        self.assertEqual(read(self.store), before)

        # "authCert" is imported first and kept when "confCert" then fails, whether the
        # token's store or the card's.
        for params, partner in ((self.files, self.partners[4]), (self.card_params, self.partners[5])):
            with self.subTest(type=params["type"]):
                answer = self.import_cert(params, authCert=pem(partner), confCert="no certificate here")
                self.assertError(answer, "EM0081", "憑證內容解析失敗")
                self.assertEqual(answer["data"], {"func": "importCert", "addAuthCert": "Success"})
                self.assertIn(serials([partner.cert])[0], store_serials(self.store))

    def test_trust_anchors_come_in_only_with_the_users_confirmation(self):
        attacker_ca = pki.issue(pki.cn("Attacker CA"), ca=True, usages=("key_cert_sign",))
        self_signed = pki.issue(pki.cn("Self Signed"), usages=("digital_signature",))
        intermediate = pki.issue(pki.cn("Partner Sub CA"), self.partner_ca, ca=True, usages=("key_cert_sign",))
        before = read(self.store)
        for name, certs in [("CA", {"authCert": pem(attacker_ca)}),
                            ("self-signed", {"authCert": pem(self_signed)}),
                            ("CA under an anchor", {"confCert": pem(intermediate)}),
                            ("partner beside a CA", {"authCert": pem(self.partners[3]), "confCert": pem(attacker_ca)})]:
            for who in (None, f"https://localhost:{self.server.port}"):
                with self.subTest(name, page=who):
                    text = self.server.exchange_once("/ws/importCert", json.dumps(dict(self.files, **certs)),
                                                     origin=who)
                    self.assertError(json.loads(text), "EH0009", "此憑證為 CA 或自簽憑證，會成為信任錨，須經使用者確認: "
                                                                 "請執行 harbseal --import-cert 檔案")
        self.assertEqual(read(self.store), before)  # nothing was added, not even the partner

        # On the command line the user sees the certificate and says yes or no.
        path = os.path.join(self.root, "attacker-ca.pem")
        with open(path, "w") as f:
            f.write(pem(attacker_ca))
        fingerprint = attacker_ca.cert.fingerprint(hashes.SHA256()).hex().upper()
        for said, imported in (("n\n", False), ("", False), ("y\n", True), ("y\n", True)):
            with self.subTest(said=said):
                done = subprocess.run([os.path.abspath(self.server.binary), f"--config={self.server.config_file}",
                                       f"--import-cert={path}"], input=said, env=self.server.env,
                                      cwd=self.server.cwd, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("CA or self-signed", done.stdout)
                self.assertIn(":".join(fingerprint[i:i + 2] for i in range(0, len(fingerprint), 2)), done.stdout)
                self.assertEqual(serials([attacker_ca.cert])[0] in store_serials(self.store), imported, done.stdout)
        self.assertIn("Already in", done.stdout)
        self.assertEqual(store_serials(self.store).count(serials([attacker_ca.cert])[0]), 1)
        # Once in, a page's import of it is answered as for any listed certificate.
        answer = self.import_cert(self.files, authCert=pem(attacker_ca))
        self.assertEqual(answer["data"], {"func": "importCert", "addAuthCert": "Already Exist"}, answer)

    def test_card_import_goes_to_the_first_folder(self):
        answer = self.import_cert(self.card_params, authCert=pem(self.partners[2]))
        self.assertEqual(answer["data"], {"func": "importCert", "addAuthCert": "Success"}, answer)
        self.assertIn(serials([self.partners[2].cert])[0], store_serials(self.store))

    def test_card_without_certificate_folder(self):
        self.server.cleanup()
        self.server = self.start_server(";")
        answer = self.import_cert(self.card_params, authCert=pem(self.partners[2]))
        self.assertError(answer, "EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證")

    def test_concurrent_imports_all_land(self):
        def one(partner):
            params = self.card_params if partner is self.partners[0] else self.files
            return self.import_cert(params, authCert=pem(partner))

        with concurrent.futures.ThreadPoolExecutor(len(self.partners)) as pool:
            answers = list(pool.map(one, self.partners))
        for answer in answers:
            self.assertEqual(answer["data"].get("addAuthCert"), "Success", answer)
        held = store_serials(self.store)
        self.assertEqual(sorted(held), sorted(serials([self.partner_ca.cert] + [p.cert for p in self.partners])))
        self.assertEqual(self.saves(self.store), len(self.partners))

    # --- delete and verify -------------------------------------------------------------

    def test_delete_down_to_an_empty_store(self):
        partner = self.partners[3]
        self.import_cert(self.files, authCert=pem(partner))
        for cert in (partner, self.partner_ca):
            answer = self.call("/ws/delTpCert", {"type": "0", "remoteDn": serials([cert.cert])[0]})
            self.assertEqual(answer["data"], {"func": "delTpCert", "remove": "true"}, answer)
        # The last certificate is gone and the store is still a store.
        self.assertEqual(store_serials(self.store), [])
        listing = subprocess.run(["openssl", "pkcs12", "-in", self.store, "-passin", "pass:", "-nokeys"],
                                 capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertNotIn("BEGIN CERTIFICATE", listing.stdout)
        answer = self.call("/ws/listUserTpCert", self.files)
        self.assertEqual(answer["data"]["certList"], [], answer)

        answer = self.call("/ws/delTpCert", {"type": "0", "remoteDn": serials([partner.cert])[0]})
        self.assertError(answer, "EM0004", "憑證不存在")
        self.assertError(self.call("/ws/delTpCert", {"type": "0"}), "EM0083", "交易夥伴憑證名稱為空值")
        # An empty store takes new partners again.
        answer = self.import_cert(self.files, authCert=pem(partner))
        self.assertEqual(answer["data"]["addAuthCert"], "Success", answer)
        self.assertEqual(store_serials(self.store), serials([partner.cert]))

    def test_verify_cert(self):
        self.import_cert(self.files, authCert=pem(self.partners[4]), confCert=pem(self.stranger))
        answer = self.call("/ws/verifyCert", {"type": "0", "remoteDn": serials([self.partners[4].cert])[0]})
        self.assertEqual(answer["data"], {"func": "verifyCert", "istrust": "true"}, answer)

        answer = self.call("/ws/verifyCert", {"type": "2", "remoteDn": serials([self.stranger.cert])[0]})
        self.assertError(answer, "EM0016")
        self.assertTrue(any(line.startswith("Verify Cert. Chain Fail: ") for line in messages_of(answer)),
                        answer)
        self.assertEqual(answer["data"], {"func": "verifyCert"})
        answer = self.call("/ws/verifyCert", {"type": "0", "remoteDn": serials([self.stranger.cert])[0].lower()})
        self.assertError(answer, "EM0004", "憑證不存在")

    # --- password change -----------------------------------------------------------

    def backups(self):
        return sorted(name for name in os.listdir(self.user_dir) if BACKUP.match(name))

    def test_agents_starting_during_password_changes_leave_every_change_whole(self):
        # Other agents of the user start again and again (another port, another runtime
        # folder) while this one changes the password in a loop; each start tidies the
        # certificate folders. Every change answered success is kept, every one answered
        # failure is not, and the two files always share one password.
        stop = threading.Event()
        starts = []
        problems = []

        def start_agents():
            appdata = os.path.join(self.root, "appdata")
            while not stop.is_set():
                other = self.start_server(appdata)
                starts.append(other.port)
                other.cleanup()

        starter = threading.Thread(target=start_agents)
        starter.start()
        password = PIN
        changes = 0
        try:
            while len(starts) < 20 and changes < 2000:
                new = f"pass-{changes}"
                answer = self.call("/ws/chgPwd", self.files, pin=password, newPin=new)
                changes += 1
                if answer["success"]:
                    password = new
                else:
                    problems.append(answer)
                pair = (opens_with(self.auth, password), opens_with(self.conf, password))
                if pair != (True, True):
                    problems.append((changes, password, pair))
                    break
        finally:
            stop.set()
            starter.join()
        self.assertEqual(problems, [])
        self.assertGreaterEqual(len(starts), 20)
        # The backups stay bounded however many changes there were: three per file.
        self.assertEqual(len(self.backups()), 6, self.backups())

    def test_change_password_twice_keeps_every_backup(self):
        new, newer = "n3w-pass", "密碼Ünï"
        answer = self.call("/ws/chgPwd", self.files, newPin=new)
        self.assertEqual(answer, {**answer, "success": True, "data": {"func": "chgPwd"}}, answer)
        # Right away again, very likely within the same second: a backup of its own.
        answer = self.call("/ws/chgPwd", self.files, pin=new, newPin=newer)
        self.assertTrue(answer["success"], answer)

        for path in (self.auth, self.conf):
            self.assertTrue(opens_with(path, newer), path)
            self.assertFalse(opens_with(path, new) or opens_with(path, PIN), path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        # The non-ASCII password opens with the openssl tool as with Harbseal.
        tool = subprocess.run(["openssl", "pkcs12", "-in", self.auth, "-passin", "pass:" + newer,
                               "-nokeys", "-info"], capture_output=True, text=True)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        answer = self.call("/ws/QM_Login", self.files, pin=newer)
        self.assertTrue(answer["success"], answer)

        backups = self.backups()
        self.assertEqual(len(backups), 4, backups)
        by_password = {PIN: 0, new: 0}
        for name in backups:
            path = os.path.join(self.user_dir, name)
            for password in by_password:
                if opens_with(path, password):
                    by_password[password] += 1
        # One backup of each file for each password it had.
        self.assertEqual(by_password, {PIN: 2, new: 2})

    def test_change_password_edge_cases(self):
        before = {p: read(p) for p in (self.auth, self.conf)}
        answer = self.call("/ws/chgPwd", self.files, newPin=PIN)
        self.assertTrue(answer["success"], answer)
        self.assertEqual({p: read(p) for p in before}, before)
        self.assertEqual(self.backups(), [])

        cases = [
            (self.card_params, {"newPin": "x"}, "EM0008", "不支援此種憑證"),
            (self.files, {"newPin": ""}, "EM0095", "新密碼長度為0"),
            (self.files, {"pin": "wrong", "newPin": "x"}, "EM0006", "憑證密碼錯誤:" + self.auth),
            (self.files, {"slot": "nobody", "newPin": "x"}, "EM0004", "憑證不存在"),
        ]
        for params, more, code, line in cases:
            with self.subTest(more=more):
                answer = self.call("/ws/chgPwd", params, **more)
                self.assertError(answer, code, line)
                self.assertEqual(answer["data"], {"func": "chgPwd"})
        self.assertEqual({p: read(p) for p in before}, before)

        # The single-file user: one file, one backup.
        answer = self.call("/ws/chgPwd", self.files, slot="solo", newPin="solo-2")
        self.assertTrue(answer["success"], answer)
        solo = os.path.join(self.quellmar, "solo")
        self.assertTrue(opens_with(os.path.join(solo, "solo.pfx"), "solo-2"))
        self.assertEqual(len([n for n in os.listdir(solo) if n.startswith("solo.pfx.")]), 1)

    # --- a kill in the middle of saving ------------------------------------------------

    def test_kill_during_saves_leaves_whole_files(self):
        """Pages keep importing, removing and changing passwords while the server is
        killed; afterwards every file in the folders opens, and the listings work."""
        passwords = [PIN, "second-pw"]
        stop = threading.Event()
        answered = threading.Semaphore(0)

        def churn(worker):
            partner = self.partners[worker]
            serial = serials([partner.cert])[0]
            while not stop.is_set():
                try:
                    self.import_cert(self.files, authCert=pem(partner))
                    self.call("/ws/delTpCert", {"type": "0", "remoteDn": serial})
                except Exception:
                    return  # the server is gone
                answered.release()

        def flip():
            current = 0
            while not stop.is_set():
                try:
                    answer = self.call("/ws/chgPwd", self.files, pin=passwords[current],
                                       newPin=passwords[1 - current])
                except Exception:
                    return
                if answer["success"]:
                    current = 1 - current
                answered.release()

        threads = [threading.Thread(target=churn, args=(i,)) for i in range(3)]
        threads.append(threading.Thread(target=flip))
        for t in threads:
            t.start()
        for _ in range(60):
            answered.acquire()
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.proc.wait()
        stop.set()
        for t in threads:
            t.join()

        opened = 0
        for folder, _, names in os.walk(self.quellmar):
            for name in names:
                # The note of a two-file save cut short names its new contents; the
                # next start finishes that save (checked below).
                if is_temporary(name) or re.fullmatch(r"\..+\.lock", name) or name == ".replace-pending":
                    continue
                path = os.path.join(folder, name)
                password = "" if name == "TP.pfx" else None
                candidates = [password] if password is not None else passwords
                self.assertTrue(any(self._opens_at_all(path, p) for p in candidates), path)
                opened += 1
        self.assertGreater(opened, 3)

        # A new server lists and serves the same folders.
        self.server.cleanup()
        self.server = self.start_server(os.path.join(self.root, "appdata"))
        answer = self.call("/ws/list", {"type": "0"})
        self.assertEqual([d["filename"] for d in answer["data"]["deviceList"]], ["alice", "solo"], answer)
        self.assertTrue(self.call("/ws/listAllTpFileCert", {})["success"])
        notes = [os.path.join(folder, n) for folder, _, names in os.walk(self.quellmar)
                 for n in names if n == ".replace-pending"]
        self.assertEqual(notes, [], "the new start finishes any save the kill cut short")

    @staticmethod
    def _opens_at_all(path, password):
        try:
            load(path, password)
            return True
        except ValueError:
            return False


if __name__ == "__main__":
    unittest.main()
