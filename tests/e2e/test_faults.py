"""Faults from outside: the card taken away while requests use it."""

import json
import os
import shutil
import tempfile
import threading
import time
import unittest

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


if __name__ == "__main__":
    unittest.main()
