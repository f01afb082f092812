"""The reader probe over a real PC/SC stack: pcscd with the vpcd driver and a virtual
card (vicc), both in a private network namespace (vpcd listens on every interface) and
pcscd's socket in a private folder (genuine_card.py), so that a pcscd of the machine is
neither used nor disturbed. The card module's first slot is named like the virtual
reader, so the probe reaches the card and reports its ATR and card type. Skipped where
pcscd cannot be run (not root, packages missing)."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import genuine_card
from card_token import call
from genuine_card import NetworkNamespace, Pcscd, pcsc_env, readers_with_cards
from harness import Server, messages_of

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
MODULE = os.path.abspath(os.path.join(BUILD, "tests", "libcorvexia_test_module.so"))
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"
CRYPTODOME = "/usr/lib/python3/dist-packages/Cryptodome"
READER = "Virtual PCD 00 00"
OPENSC = genuine_card.OPENSC
ISO7816_ATR = "3b951381018073ff01000b"
PCSC_MISSING = "無法連線智慧卡服務 pcscd，請啟動 pcscd.socket (sudo systemctl start pcscd.socket)"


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
        # The test's pcscd, whose socket libpcsclite finds through the environment.
        before = dict(os.environ)
        os.environ.update(pcsc_env())
        try:
            rc = self.lib.SCardEstablishContext(ctypes.c_ulong(2), None, None, ctypes.byref(self.context))
        finally:
            os.environ.clear()
            os.environ.update(before)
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


def unavailable():
    reason = genuine_card.pcsc_unavailable()
    if reason:
        return reason
    if not shutil.which("vicc") or not os.path.isdir(CRYPTODOME):
        return "vicc cannot run here (packages vsmartcard-vpicc, python3-pycryptodome)"
    return None


UNAVAILABLE = unavailable()


def end(process):
    if process and process.poll() is None:
        process.terminate()
        process.wait()


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class ProbeOverPcsc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-pcsc-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        # Cleanups run last first: the namespace goes after everything in it has ended.
        cls.namespace = NetworkNamespace()
        cls.addClassCleanup(cls.namespace.delete)
        cls.pcscd = Pcscd(cls.namespace, os.path.join(cls.tmp, "pcscd.log")).start()
        cls.addClassCleanup(cls.pcscd.stop)
        # The packaged vicc imports "Crypto"; Debian ships pycryptodome as "Cryptodome".
        shim = os.path.join(cls.tmp, "shim")
        os.makedirs(shim)
        os.symlink(CRYPTODOME, os.path.join(shim, "Crypto"))
        cls.vicc_env = dict(os.environ, PYTHONPATH=VICC_PATH + ":" + shim)
        cls.vicc = cls.start_vicc()
        cls.addClassCleanup(lambda: end(cls.vicc))
        cls.server = Server(config={"Card.module": MODULE},
                            env={"CORVEXIA_TEST_SLOT_IDS": "0,11",
                                 "CORVEXIA_TEST_READER_NAME": READER, **pcsc_env()}).start()
        cls.addClassCleanup(cls.server.cleanup)

    @classmethod
    def start_vicc(cls):
        # vicc connects once: vpcd must listen, which it does once pcscd lists its readers.
        deadline = time.monotonic() + 30
        while READER not in readers_with_cards() and time.monotonic() < deadline:
            time.sleep(0.1)
        return cls.namespace.start(["vicc", "-t", "iso7816"], env=cls.vicc_env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)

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
        self.assertTrue(self.listed_once_the_card_is_in()["success"])
        end(self.vicc)
        self.pcscd.stop()
        self.pcscd.start()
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
        end(self.vicc)
        try:
            with Server(config={"Card.module": OPENSC}, env=pcsc_env()) as server:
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
        with Server(config={"Card.module": MODULE}, env={"CORVEXIA_TEST_SLOT_IDS": "", **pcsc_env()}) as server:
            listed = call(server, "/ws/list", {"type": "2"})
            self.assertEqual((listed["error"], messages_of(listed)), ("EM0066", ["找不到讀卡機設備"]))


    def test_pcscd_stopped_after_it_was_reached(self):
        # The agent reached pcscd, then pcscd stopped: the readers are behind the stopped
        # service as when it was never reached, and the answer says how to start it.
        with Server(config={"Card.module": MODULE}, env={"CORVEXIA_TEST_SLOT_IDS": "", **pcsc_env()}) as server:
            self.assertEqual(call(server, "/ws/list", {"type": "2"})["error"], "EM0066")
            end(self.vicc)
            self.pcscd.stop()
            try:
                for _ in range(2):
                    listed = call(server, "/ws/list", {"type": "2"})
                    self.assertEqual((listed["error"], messages_of(listed)), ("EH0010", [PCSC_MISSING]))
            finally:
                self.pcscd.start()
                type(self).vicc = self.start_vicc()
            # Started again, it is reached again.
            self.assertEqual(call(server, "/ws/list", {"type": "2"})["error"], "EM0066")


if __name__ == "__main__":
    unittest.main()
