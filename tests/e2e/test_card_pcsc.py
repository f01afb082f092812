"""The reader probe over a real PC/SC stack: pcscd with the vpcd driver and a virtual
card (vicc). The card module's first slot is named like the virtual reader, so the
probe reaches the card and reports its ATR and card type. Skipped where pcscd cannot
be run (not root, packages missing)."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from card_token import call
from harness import Server, messages_of

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
MODULE = os.path.abspath(os.path.join(BUILD, "tests", "libcorvexia_test_module.so"))
VPCD = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"
CRYPTODOME = "/usr/lib/python3/dist-packages/Cryptodome"
READER = "Virtual PCD 00 00"
OPENSC = "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so"
ISO7816_ATR = "3b951381018073ff01000b"


SCARD_W_RESET_CARD = 0x80100068


class OtherApplication:
    """A second PC/SC client that keeps a shared connection to the card, as a browser's
    PKCS#11 session or another signing tool does."""

    def __init__(self, reader):
        self.lib = ctypes.CDLL("libpcsclite.so.1")
        for name in ("SCardEstablishContext", "SCardConnect", "SCardStatus", "SCardDisconnect",
                     "SCardReleaseContext"):
            getattr(self.lib, name).restype = ctypes.c_long
        self.context = ctypes.c_long()
        self.handle = ctypes.c_long()
        protocol = ctypes.c_ulong()
        rc = self.lib.SCardEstablishContext(ctypes.c_ulong(2), None, None, ctypes.byref(self.context))
        if rc == 0:
            rc = self.lib.SCardConnect(self.context, reader.encode(), ctypes.c_ulong(2), ctypes.c_ulong(3),
                                       ctypes.byref(self.handle), ctypes.byref(protocol))
        self.connected = rc == 0

    def status(self):
        """SCardStatus of the kept connection: 0, or SCARD_W_RESET_CARD once the card
        was reset under it."""
        name = ctypes.create_string_buffer(300)
        name_length = ctypes.c_ulong(300)
        state = ctypes.c_ulong()
        protocol = ctypes.c_ulong()
        atr = ctypes.create_string_buffer(40)
        atr_length = ctypes.c_ulong(40)
        rc = self.lib.SCardStatus(self.handle, name, ctypes.byref(name_length), ctypes.byref(state),
                                  ctypes.byref(protocol), atr, ctypes.byref(atr_length))
        return rc & 0xFFFFFFFF

    def close(self):
        self.lib.SCardDisconnect(self.handle, ctypes.c_ulong(0))
        self.lib.SCardReleaseContext(self.context)


def pcscd_running():
    return subprocess.run(["pgrep", "-x", "--runstates", "R,S,D", "pcscd"], capture_output=True).returncode == 0


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("pcscd") and shutil.which("vicc")
                     and os.path.exists(VPCD) and os.path.isdir(CRYPTODOME),
                     "pcscd with vpcd and vicc cannot run here")
class ProbeOverPcsc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-pcsc-")
        cls.pcscd = None
        if not pcscd_running():
            cls.pcscd = subprocess.Popen(["pcscd", "--foreground"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        # The packaged vicc imports "Crypto"; Debian ships pycryptodome as "Cryptodome".
        shim = os.path.join(cls.tmp, "shim")
        os.makedirs(shim)
        os.symlink(CRYPTODOME, os.path.join(shim, "Crypto"))
        cls.vicc_env = dict(os.environ, PYTHONPATH=VICC_PATH + ":" + shim)
        cls.vicc = cls.start_vicc()
        cls.server = Server(config={"Card.module": MODULE},
                            env={"CORVEXIA_TEST_SLOT_IDS": "0,11",
                                 "CORVEXIA_TEST_READER_NAME": READER}).start()

    @classmethod
    def start_vicc(cls):
        return subprocess.Popen(["vicc", "-t", "iso7816"], env=cls.vicc_env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        for process in (cls.vicc, cls.pcscd):
            if process:
                process.terminate()
                process.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def listed_once_the_card_is_in(self):
        # pcscd and the virtual card need a moment to find each other; this waits for
        # that, it does not measure anything.
        deadline = time.monotonic() + 60
        while True:
            answer = call(self.server, "/ws/list", {"type": "2"})
            devices = answer["data"].get("deviceList", [])
            if (devices and devices[0]["cardATRId"]) or time.monotonic() > deadline:
                return answer
            time.sleep(0.5)

    def test_probe_reports_the_atr_and_card_type(self):
        answer = self.listed_once_the_card_is_in()
        self.assertTrue(answer["success"], answer)
        first, second = answer["data"]["deviceList"]
        self.assertEqual(first["readerName"], READER)
        self.assertEqual(first["cardATRId"], ISO7816_ATR)
        # Bytes 8 on of this ATR are 01 00: nothing printable before the zero byte.
        self.assertEqual(first["cardType"], "")
        self.assertEqual((first["isReady"], first["moicaId"]), ("true", "TP03000000001230"))
        # A slot that is no PC/SC reader keeps the module's data.
        self.assertEqual((second["readerName"], second["cardATRId"]), ("Test Reader 11", ""))

    def test_listing_leaves_other_applications_connected(self):
        # A cold reset would drop every other application's login on the card; the
        # probe reads the ATR from its shared connection without one.
        self.assertTrue(self.listed_once_the_card_is_in()["success"])
        other = OtherApplication(READER)
        try:
            self.assertTrue(other.connected)
            self.assertEqual(other.status(), 0)
            for _ in range(2):
                answer = call(self.server, "/ws/list", {"type": "2"})
                self.assertEqual(answer["data"]["deviceList"][0]["cardATRId"], ISO7816_ATR, answer)
            self.assertEqual(other.status(), 0, "the card was reset under another application")
        finally:
            other.close()

    def test_the_card_is_read_again_after_pcscd_restarts(self):
        # pcscd exits when idle and its socket starts it again: the agent's PC/SC
        # context of before is then unknown to the new pcscd, and is made again.
        if not self.pcscd:
            self.skipTest("pcscd was started by someone else")
        self.assertTrue(self.listed_once_the_card_is_in()["success"])
        for process in (self.vicc, self.pcscd):
            process.terminate()
            process.wait()
        type(self).pcscd = subprocess.Popen(["pcscd", "--foreground"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        time.sleep(1)  # vicc connects to the vpcd driver pcscd loads
        type(self).vicc = self.start_vicc()
        answer = self.listed_once_the_card_is_in()
        self.assertEqual(answer["data"]["deviceList"][0]["cardATRId"], ISO7816_ATR, answer)
        self.assertIn("SCardReleaseContext", self.server.stdout() + self.server.stderr())

    def test_opensc_lists_the_virtual_readers(self):
        # OpenSC's module over the same pcscd: its slots are the PC/SC readers. The
        # virtual card is taken out first: OpenSC has no driver for it, and probing it
        # through the virtual card takes longer than a request may.
        if not os.path.exists(OPENSC):
            self.skipTest("OpenSC is not installed")
        self.vicc.terminate()
        self.vicc.wait()
        try:
            with Server(config={"Card.module": OPENSC}) as server:
                deadline = time.monotonic() + 30
                while True:
                    listed = call(server, "/ws/list", {"type": "2"})
                    devices = listed["data"].get("deviceList", [])
                    if (devices and not devices[0]["cardATRId"]) or time.monotonic() > deadline:
                        break
                    time.sleep(0.5)
                self.assertEqual([(d["readerName"], d["isReady"], d["cardATRId"]) for d in devices],
                                 [(READER, "false", ""), ("Virtual PCD 00 01", "false", "")], listed)
        finally:
            type(self).vicc = self.start_vicc()

    def test_no_reader_while_pcscd_runs(self):
        # pcscd answers and the module has no slot: no reader, not a stopped service.
        with Server(config={"Card.module": MODULE}, env={"CORVEXIA_TEST_SLOT_IDS": ""}) as server:
            listed = call(server, "/ws/list", {"type": "2"})
            self.assertEqual((listed["error"], messages_of(listed)), ("EM0066", ["找不到讀卡機設備"]))


if __name__ == "__main__":
    unittest.main()
