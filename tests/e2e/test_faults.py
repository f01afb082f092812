"""Faults from outside: the card taken away while requests use it; a disk too full
for the save of a partner store."""

import json
import os
import resource
import shutil
import signal
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives import serialization

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import Server

CARD_SIGN = {"type": "2", "slot": 0, "pin": USER_PIN, "data": "fault"}


class CardRemoved(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-faults-")
        self.card = SoftHsmCard(os.path.join(self.tmp, "hsm"))
        self.tokens = os.path.join(self.card.folder, "tokens")
        self.server = Server(config={"Card.module": SOFTHSM},
                             env={"SOFTHSM2_CONF": self.card.conf}).start()

    def tearDown(self):
        self.server.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def remove_card(self):
        os.rename(self.tokens, self.tokens + ".away")
        os.makedirs(self.tokens)

    def insert_card(self):
        shutil.rmtree(self.tokens)
        os.rename(self.tokens + ".away", self.tokens)

    def test_card_taken_away_between_and_during_requests(self):
        self.assertTrue(self.server.call("/ws/sign", CARD_SIGN)["success"])

        # Taken away between requests: an error answer, then the card works again.
        self.remove_card()
        answer = self.server.call("/ws/sign", CARD_SIGN)
        self.assertFalse(answer["success"], answer)
        self.assertTrue(answer.get("error"), answer)
        self.insert_card()
        self.assertTrue(self.server.call("/ws/sign", CARD_SIGN)["success"])

        # Taken away and put back while four clients keep signing: every request
        # gets an answer (signed or an error), none is left without one.
        answers, lost = [], []
        stop = threading.Event()

        def client():
            while not stop.is_set():
                text = self.server.exchange("/ws/sign", json.dumps(CARD_SIGN))
                (answers if text is not None else lost).append(text)

        clients = [threading.Thread(target=client) for _ in range(4)]
        for t in clients:
            t.start()
        for _ in range(10):
            time.sleep(0.15)
            self.remove_card()
            time.sleep(0.15)
            self.insert_card()
        stop.set()
        for t in clients:
            t.join()
        errors = sum(1 for a in answers if '"success":false' in a.replace(" ", ""))
        print(f"\n{len(answers)} answers while the card came and went, {errors} of them errors")
        self.assertEqual(lost, [])
        self.assertGreater(len(answers), 10)

        # The next request after the card is back is served.
        self.assertTrue(self.server.call("/ws/sign", CARD_SIGN)["success"])
        self.assertTrue(self.server.call("/ws/echo", {"data": "still here"})["success"])



class DiskFull(unittest.TestCase):
    """The server may write no file beyond a size limit (as on a full disk, writes
    fail with EFBIG). A partner store that would grow past it is not saved: the old
    store stays as it was, the answer is an error, and no temporary file is left."""

    PIN = "pass1234"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-diskfull-")
        ca = pki.issue(pki.cn("Disk CA"), ca=True, usages=("key_cert_sign",))
        user = pki.issue(pki.cn("Disk User"), ca, usages=("digital_signature", "content_commitment"))
        self.partner = pki.issue(pki.cn("Disk Partner"), ca, usages=("digital_signature",))
        self.quellmar = os.path.join(self.tmp, "appdata", "quellmar")
        os.makedirs(os.path.join(self.quellmar, "disk"))
        pki.write_pfx(os.path.join(self.quellmar, "disk", "Auth_disk.pfx"), self.PIN, user)
        self.store = os.path.join(self.quellmar, "TP.pfx")
        pki.write_pfx(self.store, "", None, cas=[ca])
        with open(self.store, "rb") as f:
            self.before = f.read()
        limit = len(self.before) + 256  # less than one more certificate takes

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a kill
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        # The first start makes the agent's TLS identity; the limit applies from the second.
        self.server = Server(config={"CertificateFolders.appData": os.path.join(self.tmp, "appdata")})
        self.server.start()
        self.server.stop()
        self.server.preexec = limited
        self.server.start()

    def tearDown(self):
        self.server.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_save_that_does_not_fit_keeps_the_old_store(self):
        pem = self.partner.cert.public_bytes(serialization.Encoding.PEM).decode()
        answer = self.server.call("/ws/importCert", {"type": "0", "slot": "disk", "pin": self.PIN,
                                                     "authCert": pem})
        # The save's own failure (the file could not be written), not a refusal of
        # the request.
        self.assertFalse(answer["success"], answer)
        self.assertEqual(answer.get("error"), "EM0096", answer)
        with open(self.store, "rb") as f:
            self.assertEqual(f.read(), self.before)
        # Besides the change lock of the store, nothing new in the folder.
        self.assertEqual(sorted(n for n in os.listdir(self.quellmar) if n != ".TP.pfx.lock"), ["TP.pfx", "disk"])
        # The server goes on serving.
        self.assertTrue(self.server.call("/ws/echo", {"data": "after"})["success"])


if __name__ == "__main__":
    unittest.main()
