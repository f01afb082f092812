"""Secrets do not outlive their request: after a signature and the key cache's
expiry, the password is nowhere in the agent's memory. (That the agent is not
dumpable is checked where it runs as an account of its own: test_local_users.)"""

import os
import shutil
import tempfile
import time
import unittest

import pki
from dialog_user import ScriptedUser, dialog_server
from harness import Server

PASSWORD = "Pw-Zq8r-unique-4471"
CHUNK = 64 << 20


def memory_hits(pid, needle):
    """How many times `needle` is in the readable memory of process `pid`."""
    hits = 0
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]", "[vvar_vclock]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            # In pieces, overlapping by the needle's length, so a large mapping is
            # never read at once.
            position = start
            while position < end:
                size = min(CHUNK, end - position)
                try:
                    mem.seek(position)
                    hits += mem.read(size + len(needle) - 1 if position + size < end else size).count(needle)
                except (OSError, ValueError, OverflowError):
                    break
                position += size
    return hits


def under_address_sanitizer(pid):
    """AddressSanitizer keeps freed blocks as they were (its quarantine) and maps
    terabytes of shadow memory, so a scan of the agent's memory says nothing there."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


@unittest.skipUnless(os.geteuid() == 0, "reading a non-dumpable process's memory needs root")
class Secrets(unittest.TestCase):
    def test_the_password_is_gone_after_the_request_and_the_cache(self):
        tmp = tempfile.mkdtemp(prefix="harbseal-secrets-")
        try:
            appdata = os.path.join(tmp, "appdata")
            os.makedirs(os.path.join(appdata, "quellmar", "alice"))
            ca = pki.issue(pki.cn("Secrets CA"), ca=True, usages=("key_cert_sign",))
            pki.write_pfx(os.path.join(appdata, "quellmar", "TP.pfx"), "", None, cas=[ca])
            pki.write_pfx(os.path.join(appdata, "quellmar", "alice", "alice.pfx"), PASSWORD,
                          pki.issue(pki.cn("Alice"), ca, usages=("digital_signature",)))
            config = {"CertificateFolders.appData": appdata, "SoftToken.cacheSeconds": "1"}
            user = ScriptedUser()
            self.addCleanup(user.cleanup)
            user.answer(pin=PASSWORD)
            # The password sent by the page, and typed by the user in the agent's dialog.
            for source, server, request in (
                    ("page", Server(config=config), {"pin": PASSWORD}),
                    ("dialog", dialog_server(user, config), {})):
                with self.subTest(source=source), server:
                    self.check_gone(server, request)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def check_gone(self, server, request):
        pid = server.proc.pid
        if under_address_sanitizer(pid):
            self.skipTest("the agent runs under AddressSanitizer, whose quarantine keeps freed memory")
        for _ in range(3):
            answer = server.call("/ws/sign", dict(request, type="0", slot="alice", data="d"))
            self.assertTrue(answer["success"], answer)
        time.sleep(2.5)  # the cache's lifetime passes
        self.assertTrue(server.call("/ws/echo", {"data": "after"})["success"])
        found = {form: memory_hits(pid, PASSWORD.encode(encoding))
                 for form, encoding in (("UTF-8", "utf-8"), ("UTF-16", "utf-16-le"))}
        print(f"\ncopies of the password in the agent's memory after 3 signatures: {found}")
        self.assertEqual(found, {"UTF-8": 0, "UTF-16": 0})


if __name__ == "__main__":
    unittest.main()
