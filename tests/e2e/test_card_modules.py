"""Card modules and tokens that change while the agent runs: SoftHSM2 tokens made and
deleted between requests, and modules registered with p11-kit beside Card.module (a
token offered only through a module file of the user's, a broken module file, a file
registered that is loaded already). Signatures are checked with python3-cryptography."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from card_token import SOFTHSM, SO_PIN, USER_PIN, SoftHsmCard, call
from harness import Server

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
TEST_MODULE = os.path.abspath(os.path.join(BUILD, "tests", "libcorvexia_test_module.so"))


def devices(server):
    answer = call(server, "/ws/list", {"type": "2"})
    if not answer["success"]:
        raise AssertionError(answer)
    return answer["data"]["deviceList"]


def cards(server):
    """Label -> reader position of every token with a serial number."""
    return {d["cardVender"]: position for position, d in enumerate(devices(server)) if d["moicaId"]}


class TokensComeAndGo(unittest.TestCase):
    """SoftHSM2 reads its tokens when it is initialised; the reader list sees tokens
    made or deleted by another program since the last request, with no restart."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-hotplug-")
        self.card = SoftHsmCard(self.tmp)
        self.server = Server(config={"Card.module": SOFTHSM}, env={"SOFTHSM2_CONF": self.card.conf}).start()

    def tearDown(self):
        self.server.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def softhsm(self, *args):
        subprocess.run(["softhsm2-util", *args], check=True, capture_output=True, env=self.card.env)

    def sign(self, position):
        return call(self.server, "/ws/sign", {"type": "2", "slot": position, "pin": USER_PIN, "data": "abc"})

    def test_tokens_made_and_deleted_while_running(self):
        self.assertEqual(list(cards(self.server)), [self.card.label])

        self.softhsm("--init-token", "--free", "--label", "SECOND CARD", "--so-pin", SO_PIN, "--pin", USER_PIN)
        seen = cards(self.server)
        self.assertEqual(sorted(seen), sorted([self.card.label, "SECOND CARD"]))
        # The card services reach the first card at its new position.
        answer = self.sign(seen[self.card.label])
        self.assertTrue(answer["success"], answer)
        self.card.sign.cert.public_key().verify(bytes.fromhex(answer["data"]["signature"]), b"abc",
                                                padding.PKCS1v15(), hashes.SHA256())

        self.softhsm("--delete-token", "--token", self.card.label)
        seen = cards(self.server)
        self.assertEqual(list(seen), ["SECOND CARD"])
        self.assertFalse(self.sign(seen["SECOND CARD"])["success"], "the second card has no key")
        # The card session's log line names the token it used by its URI.
        self.assertIn("card token: pkcs11:", self.server.stdout())
        self.assertIn(f"serial={self.card.serial}", self.server.stdout())


@unittest.skipUnless(os.geteuid() == 0, "running the agent as another account needs root")
class RegisteredModules(unittest.TestCase):
    """p11-kit reads the user's module files only for programs not run as root: the
    agent runs as "nobody" here, with a HOME of its own."""

    @classmethod
    def setUpClass(cls):
        cls.account = pwd.getpwnam("nobody")
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-p11kit-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"), label="REGISTERED CARD")
        # A copy of SoftHSM2 of its own, so that the token is offered through this
        # user's module file and no other.
        cls.library = os.path.join(cls.tmp, "lib", "softhsm-copy.so")
        os.makedirs(os.path.dirname(cls.library))
        shutil.copy(SOFTHSM, cls.library)
        cls.server = Server(config={"Card.module": TEST_MODULE, "Card.p11kit": "true"},
                            env={"SOFTHSM2_CONF": cls.card.conf, "CORVEXIA_TEST_SLOT_IDS": "11",
                                 "HOME": cls.tmp}, preexec=cls.as_nobody)
        modules = os.path.join(cls.server.config_home, "pkcs11", "modules")
        os.makedirs(modules)
        files = {
            "test-card.module": f"module: {cls.library}\n",
            # A module file of the same name replaces the system's: these are off.
            "softhsm2.module": f"module: {SOFTHSM}\nenable-in: no-such-program\n",
            "opensc-pkcs11.module": "module: opensc-pkcs11.so\nenable-in: no-such-program\n",
            # No library at all, and the configured module once more.
            "broken.module": f"module: {cls.card.conf}\n",
            "again.module": f"module: {TEST_MODULE}\n",
        }
        for name, text in files.items():
            with open(os.path.join(modules, name), "w") as f:
                f.write(text)
        for folder in (cls.tmp, cls.server.tmp):
            for root, dirs, names in os.walk(folder):
                for name in [root] + [os.path.join(root, n) for n in names]:
                    os.chown(name, cls.account.pw_uid, cls.account.pw_gid)
        cls.server.start()

    @staticmethod
    def as_nobody():
        account = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(account.pw_gid)
        os.setuid(account.pw_uid)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_configured_module_first_then_the_registered_ones(self):
        first = devices(self.server)
        # Test Reader 11 of Card.module; SoftHSM2's token and its empty slot through
        # the module file, once although two files name the configured module.
        self.assertEqual([(d["cardVender"], d["moicaId"]) for d in first],
                         [("", ""), (self.card.label, self.card.serial), ("", "")])
        self.assertEqual(first[0]["readerName"], "Test Reader 11")
        self.assertTrue(first[1]["readerName"].startswith("SoftHSM slot ID 0x"))
        # The numbering holds while the modules and readers stay.
        self.assertEqual(devices(self.server), first)

        answer = call(self.server, "/ws/sign", {"type": "2", "slot": 1, "pin": USER_PIN, "data": "abc"})
        self.assertTrue(answer["success"], answer)
        self.card.sign.cert.public_key().verify(bytes.fromhex(answer["data"]["signature"]), b"abc",
                                                padding.PKCS1v15(), hashes.SHA256())
        cert = call(self.server, "/ws/cert", {"type": "2", "slot": "1"})
        self.assertTrue(cert["success"], cert)
        # Both card sessions' log lines name the token by its URI.
        uri = f"card token: pkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project;serial={self.card.serial};" \
              "token=REGISTERED%20CARD"
        self.assertGreaterEqual(self.server.stdout().count(uri), 2, self.server.stdout()[-3000:])

    def test_each_module_is_named_once_in_the_log(self):
        devices(self.server)
        out, err = self.server.stdout(), self.server.stderr()
        self.assertEqual(out.count(f"p11-kit module test-card: {self.library}....OK"), 1, out)
        self.assertEqual(out.count(f"p11-kit module again: {TEST_MODULE} is loaded already"), 1, out)
        # p11-kit says itself, once, that it could not load the broken one.
        lines = [line for line in (out + err).splitlines() if self.card.conf in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertNotIn("opensc-pkcs11", out)

    def test_the_doctor_lists_the_registered_modules(self):
        done = subprocess.run([self.server.binary, f"--config={self.server.config_file}", "--doctor"],
                              env=self.server.env, cwd=self.server.cwd, preexec_fn=self.as_nobody,
                              capture_output=True, text=True, timeout=120)
        line = next(line for line in done.stdout.splitlines()
                    if line.startswith("Card modules registered with p11-kit: "))
        named = sorted(line.split(": ", 1)[1].split(", "))
        self.assertEqual(named, [f"again ({TEST_MODULE})", f"test-card ({self.library})"])


if __name__ == "__main__":
    unittest.main()
