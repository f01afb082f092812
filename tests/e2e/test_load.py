"""Load on loopback: 16 clients being served and 100 more waiting in the queue, each
a new TLS + WebSocket connection per request, mixing echo, signing with the user's
PKCS#12 file, signing with the card (SoftHSM2) and sealing a QM envelope. Every
request is answered or refused with a clean close, the server serves afterwards, and
its open descriptors and its resident memory after 10,000 requests are within 5% of
their values after 1,000."""

import asyncio
import json
import os
import shutil
import tempfile
import time
import unittest

import websockets

import pki
from card_token import SOFTHSM, USER_PIN, SoftHsmCard
from harness import Server, client_tls_context

PIN = "pass1234"
CONCURRENT = 116  # 16 served at once, 100 waiting in the server's queue


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fds(pid, at_most=0, seconds=2):
    """The fewest open descriptors of the server seen while the connections of the last
    requests close: a serving thread may still be ending one (waiting for the peer's
    close frame) when the clients are done. Watches for `seconds`, or until the count
    is at most `at_most`; a leaked descriptor never closes, so it still shows."""
    deadline = time.monotonic() + seconds
    fewest = open_fds(pid)
    while fewest > at_most and time.monotonic() < deadline:
        time.sleep(0.2)
        fewest = min(fewest, open_fds(pid))
    return fewest


def sanitized(pid):
    """AddressSanitizer keeps freed memory in quarantine: resident memory says
    nothing about leaks there, and every request is several times slower."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read() or "asan" in os.path.basename(os.readlink(f"/proc/{pid}/exe"))


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-load-")
        cls.card = SoftHsmCard(os.path.join(cls.tmp, "hsm"))
        ca = pki.issue(pki.cn("Load CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        user = pki.issue(pki.cn("Load User"), ca, usages=("digital_signature", "content_commitment"))
        conf = pki.issue(pki.cn("Load User"), ca, usages=("key_encipherment", "data_encipherment"))
        partner = pki.issue(pki.cn("Load Partner"), ca, usages=("key_encipherment", "data_encipherment"))
        q = os.path.join(cls.tmp, "appdata", "quellmar")
        os.makedirs(os.path.join(q, "load"))
        pki.write_pfx(os.path.join(q, "load", "Auth_load.pfx"), PIN, user)
        pki.write_pfx(os.path.join(q, "load", "Conf_load.pfx"), PIN, conf)
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[ca, partner])
        cls.server = Server(config={"Card.module": SOFTHSM,
                                    "CertificateFolders.appData": os.path.join(cls.tmp, "appdata")},
                            # glibc's allocator keeps memory of its own beside the
                            # program's: a malloc arena per serving thread as threads
                            # come and go, and a per-thread cache of freed blocks that
                            # fills slowly as each of the ~20 threads meets new block
                            # sizes (bounded, but measured at +4 to +5 % from 1,000 to
                            # 10,000 requests while the program's own live heap stayed
                            # the same). Two arenas and no per-thread cache keep the
                            # figure about the server's own memory.
                            env={"SOFTHSM2_CONF": cls.card.conf, "MALLOC_ARENA_MAX": "2",
                                 "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}).start()
        files = {"type": "0", "slot": "load", "pin": PIN}
        # Card operations wait for the one card and cost a login each, so they are
        # the smaller share; SoftHSM2 also keeps some memory of every
        # C_Initialize/C_Finalize cycle (its leaks are suppressed for LeakSanitizer
        # too), so a larger card share would measure the test module, not the agent.
        cls.mix = (8 * [("/ws/echo", {"data": "load"})]
                   + 4 * [("/ws/sign", dict(files, data="load data"))]
                   + [("/ws/sign", {"type": "2", "slot": 0, "pin": USER_PIN, "data": "load data"})])
        cls.mix += 4 * [("/ws/QM_Envelope", dict(files, data="41", remoteDn=partner.serial_hex))]

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    async def one(self, index):
        path, params = self.mix[index % len(self.mix)]
        try:
            ws = await websockets.connect(self.server.url(path), ssl=client_tls_context(),
                                          max_size=None, compression=None, open_timeout=120)
        except (OSError, websockets.exceptions.InvalidHandshake, asyncio.TimeoutError) as e:
            return ("refused", path, repr(e))
        try:
            await ws.send(json.dumps(params))
            text = await asyncio.wait_for(ws.recv(), 120)
        except websockets.exceptions.ConnectionClosed as e:
            return ("closed", path, repr(e))
        finally:
            try:
                await ws.close()
            except (websockets.exceptions.ConnectionClosed, OSError):
                pass
        answer = json.loads(text)
        return ("ok" if answer.get("success") else "failed", path, text[:300])

    async def run_requests(self, count, start):
        queue = iter(range(start, start + count))
        outcomes = []

        async def worker():
            for i in queue:
                outcomes.append(await self.one(i))

        await asyncio.gather(*(worker() for _ in range(CONCURRENT)))
        return outcomes

    def check(self, outcomes):
        failed = [o for o in outcomes if o[0] in ("failed", "closed")]
        self.assertEqual(failed[:5], [], f"{len(failed)} requests failed or lost their answer")
        # A refusal (a full queue) is allowed; it must stay the exception.
        refused = [o for o in outcomes if o[0] == "refused"]
        self.assertLess(len(refused), len(outcomes) // 10, refused[:5])

    def test_mixed_load_is_served_without_growth(self):
        pid = self.server.proc.pid
        slow = sanitized(pid)
        first, total = (200, 1000) if slow else (1000, 10000)

        self.check(asyncio.run(self.run_requests(first, 0)))
        # Settled to the descriptors the server keeps between requests.
        rss_first, fds_first = rss_kib(pid), settled_fds(pid)

        self.check(asyncio.run(self.run_requests(total - first, first)))
        rss_last, fds_last = rss_kib(pid), settled_fds(pid, int(fds_first * 1.05), seconds=60)

        # The server serves a plain request afterwards.
        self.assertTrue(self.server.call("/ws/echo", {"data": "after"})["success"])
        print(f"\nload: {total} requests; after {first}: RSS {rss_first} KiB, {fds_first} fds;"
              f" after {total}: RSS {rss_last} KiB, {fds_last} fds")
        self.assertLessEqual(fds_last, fds_first * 1.05)
        if not slow:
            # A leak of a buffer, a key or a certificate per request shows here: 10,000
            # requests of a few hundred bytes each are more than 5 % of ~25 MiB.
            self.assertLessEqual(rss_last, rss_first * 1.05)


if __name__ == "__main__":
    unittest.main()
