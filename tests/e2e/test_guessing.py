"""PIN and password guesses counted per key, from every caller together: guesses
spread over many origins, and guesses sent all at once, meet one count."""

import asyncio
import json
import os
import shutil
import stat
import tempfile
import time
import unittest

import websockets

from card_token import USER_PIN
from harness import client_tls_context
from test_security import PIN, guessing_target


async def one(server, path, params, origin=None):
    async with websockets.connect(server.url(path), ssl=client_tls_context(), origin=origin,
                                  open_timeout=60, max_size=None) as ws:
        await ws.send(json.dumps(params))
        return json.loads(await asyncio.wait_for(ws.recv(), 60))


def burst(server, path, params, origins):
    """One request per origin (None: a local program), all sent at once."""
    async def run():
        return await asyncio.gather(*(one(server, path, params, o) for o in origins))
    return asyncio.run(run())


def tried(answers):
    """The answers whose guess reached the key (anything but the wait, EH0002)."""
    return [a for a in answers if a.get("error") != "EH0002"]


class SpreadGuesses(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-guess-")
        self.card, self.server = guessing_target(self.tmp)

    def tearDown(self):
        self.server.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_guesses_over_many_origins_meet_one_count_per_key(self):
        # After the third wrong guess on a key the next one waits 1 s, then 2, 4 ... A
        # slow run (the sanitizers) may outlast a wait: a guess tried after the third
        # must then have come at least its wait after the guess tried before it. The
        # times bound the agent's own: it counted a guess between its send and answer.
        cases = (("password of a PKCS#12 file", "/ws/digest", {"type": "0", "slot": "alice", "data": "d"},
                  "wrong-pass", PIN),
                 ("card PIN", "/ws/sign", {"type": "2", "slot": 0, "data": "d"}, "654321", USER_PIN))
        for name, path, params, wrong, right in cases:
            with self.subTest(name):
                timed = []  # (sent, answered, answer)
                for i in range(12):  # one after another, each from an origin of its own
                    sent = time.monotonic()
                    answer = burst(self.server, path, dict(params, pin=wrong), [f"https://g{i}.example"])[0]
                    timed.append((sent, time.monotonic(), answer))
                errors = [a.get("error") for _, _, a in timed]
                guessed = [(sent, answered) for sent, answered, a in timed if a.get("error") != "EH0002"]
                self.assertEqual([a.get("error") != "EH0002" for _, _, a in timed[:3]], [True] * 3, errors)
                for extra in range(3, len(guessed)):
                    wait = min(2 ** (extra - 3), 30)
                    self.assertGreaterEqual(guessed[extra][1] - guessed[extra - 1][0], wait, errors)
                print(f"\n{name}: 12 guesses from 12 origins, {len(guessed)} tried")
                # The right PIN from a caller that never guessed waits too, while the
                # last tried guess's wait cannot have passed.
                fresh = burst(self.server, path, dict(params, pin=right), [None])[0]
                if time.monotonic() < guessed[-1][0] + min(2 ** (len(guessed) - 3), 30):
                    self.assertEqual(fresh.get("error"), "EH0002", fresh)

    def test_guesses_sent_at_once_run_no_more_than_in_sequence(self):
        for origins in ([None] * 16, [f"https://p{i}.example" for i in range(16)]):
            with self.subTest(local=origins[0] is None):
                answers = burst(self.server, "/ws/digest",
                                {"type": "0", "slot": "alice", "data": "d", "pin": "wrong-pass"}, origins)
                self.assertLessEqual(len(tried(answers)), 3, [a.get("error") for a in answers])
                print(f"\n16 parallel guesses ({'one local program' if origins[0] is None else '16 origins'}):"
                      f" {len(tried(answers))} tried")
                # Wait out the count before the next case: a right password starts it again.
                for _ in range(40):
                    answer = burst(self.server, "/ws/digest",
                                   {"type": "0", "slot": "alice", "data": "d", "pin": PIN}, [None])[0]
                    if answer["success"]:
                        break
                    asyncio.run(asyncio.sleep(1))
                self.assertTrue(answer["success"], answer)

    def test_right_passwords_sent_at_once_are_all_served(self):
        answers = burst(self.server, "/ws/digest", {"type": "0", "slot": "alice", "data": "d", "pin": PIN},
                        [None] * 12)
        self.assertTrue(all(a["success"] for a in answers), [a.get("error") for a in answers])


class GuessesAcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-guess-restart-")
        self.card, self.server = guessing_target(self.tmp)

    def tearDown(self):
        self.server.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_wrong_pins_on_record_outlive_a_killed_agent(self):
        record = os.path.join(self.server.tmp, "state", "harbseal", f"pin-attempts-{self.server.port}")
        cases = (("password of a PKCS#12 file", "/ws/digest", {"type": "0", "slot": "alice", "data": "d"},
                  "wrong-pass"),
                 ("card PIN", "/ws/sign", {"type": "2", "slot": 0, "data": "d"}, "654321"))
        # Each guess from an origin of its own: only the count per key holds them back.
        origins = (f"https://r{n}.example" for n in range(100))
        for name, path, params, wrong in cases:
            with self.subTest(name):
                for _ in range(3):
                    answer = burst(self.server, path, dict(params, pin=wrong), [next(origins)])[0]
                    self.assertNotEqual(answer.get("error"), "EH0002", answer)
                    self.assertFalse(answer["success"], answer)
                # Killed: no chance to save anything at the end.
                self.server.proc.kill()
                self.server.proc.wait()
                self.server.stop()
                self.server.start()
                # The key has three wrong guesses on record: at most one more is tried
                # now (when its wait has passed), the others wait.
                answers = burst(self.server, path, dict(params, pin=wrong), [next(origins) for _ in range(3)])
                self.assertLessEqual(len(tried(answers)), 1, [a.get("error") for a in answers])
                self.assertTrue(all(a.get("error") == "EH0002" for a in answers if a not in tried(answers)))
                self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
