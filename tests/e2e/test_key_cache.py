"""The soft-token key cache seen from a page: a user file or partner store changed on
disk while the server runs is never answered from what the server decoded before,
whether the file is replaced by a rename or rewritten in place, and with the cache
on or off ("SoftToken.cacheSeconds")."""

import os
import shutil
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

import pki
from harness import Server

PIN = "cache-pin-1"
NEW_PIN = "cache-pin-2"


def settle():
    # The server keeps a file's contents only once the file is a little older than
    # the file system's clock step; waiting makes sure the cache is really in play.
    time.sleep(0.3)


def replace_by_rename(path, password, identity=None, cas=()):
    pki.write_pfx(path + ".new", password, identity, cas=cas)
    os.replace(path + ".new", path)


def rewrite_in_place(path, password, identity=None, cas=()):
    pki.write_pfx(path + ".new", password, identity, cas=cas)
    with open(path + ".new", "rb") as f:
        data = f.read()
    os.unlink(path + ".new")
    inode = os.stat(path).st_ino
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()
    assert os.stat(path).st_ino == inode


class KeyCache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = pki.issue(pki.cn("Cache CA"), ca=True, usages=("key_cert_sign",))
        cls.other_ca = pki.issue(pki.cn("Other CA"), ca=True, usages=("key_cert_sign",))
        cls.first = pki.issue(pki.cn("Hana"), cls.ca)
        cls.second = pki.issue(pki.cn("Hana Renewed"), cls.ca)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-cache-")
        self.appdata = os.path.join(self.tmp, "appdata")
        self.folder = os.path.join(self.appdata, "quellmar", "hana")
        os.makedirs(self.folder)
        self.auth = os.path.join(self.folder, "hana.pfx")
        self.store = os.path.join(self.appdata, "quellmar", "TP.pfx")
        pki.write_pfx(self.auth, PIN, self.first)
        pki.write_pfx(self.store, "", None, cas=[self.ca])

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sign(self, server, pin, data="cached data"):
        return server.call("/ws/sign", {"type": "0", "slot": "hana", "pin": pin, "data": data})

    def assertSignedBy(self, answer, identity, data="cached data"):
        self.assertTrue(answer["success"], answer)
        identity.cert.public_key().verify(bytes.fromhex(answer["data"]["signature"]), data.encode(),
                                          padding.PKCS1v15(), hashes.SHA256())

    def test_changed_files_are_read_again(self):
        for seconds in ["60", "0"]:
            for change in [replace_by_rename, rewrite_in_place]:
                with self.subTest(cacheSeconds=seconds, change=change.__name__):
                    self.tearDown()
                    self.setUp()
                    config = {"CertificateFolders.appData": self.appdata, "SoftToken.cacheSeconds": seconds}
                    with Server(config=config) as server:
                        settle()
                        self.assertSignedBy(self.sign(server, PIN), self.first)
                        self.assertSignedBy(self.sign(server, PIN), self.first)
                        # A wrong password is answered from the file, also while the
                        # right one is remembered.
                        self.assertEqual(self.sign(server, NEW_PIN).get("error"), "EM0006")

                        # The user's file changes: a new key under a new password.
                        change(self.auth, NEW_PIN, self.second)
                        self.assertEqual(self.sign(server, PIN).get("error"), "EM0006")
                        self.assertSignedBy(self.sign(server, NEW_PIN), self.second)
                        settle()
                        self.assertSignedBy(self.sign(server, NEW_PIN), self.second)

                        # The partner store changes: the chain no longer checks out.
                        change(self.store, "", None, cas=[self.other_ca])
                        answer = self.sign(server, NEW_PIN)
                        self.assertEqual(answer.get("error"), "EM0016", answer)
                        settle()
                        self.assertEqual(self.sign(server, NEW_PIN).get("error"), "EM0016")
                        change(self.store, "", None, cas=[self.ca])
                        self.assertSignedBy(self.sign(server, NEW_PIN), self.second)

                        # A removed file is not there any more.
                        os.unlink(self.auth)
                        self.assertFalse(self.sign(server, NEW_PIN)["success"])


if __name__ == "__main__":
    unittest.main()
