"""Secrets do not outlive their request: after a signature and the key cache's
expiry, the password is nowhere in the agent's memory. (That the agent is not
dumpable is checked where it runs as an account of its own: test_local_users.)"""

import os
import shutil
import tempfile
import time
import unittest

import pki
from harness import Server

PASSWORD = "Pw-Zq8r-unique-4471"


def memory_hits(pid, needle):
    """How many times `needle` is in the readable memory of process `pid`."""
    hits = 0
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]", "[vvar_vclock]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                hits += mem.read(end - start).count(needle)
            except (OSError, ValueError, OverflowError):
                continue
    return hits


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
            with Server(config={"CertificateFolders.appData": appdata, "SoftToken.cacheSeconds": "1"}) as server:
                pid = server.proc.pid
                for _ in range(3):
                    answer = server.call("/ws/sign", {"type": "0", "slot": "alice", "pin": PASSWORD, "data": "d"})
                    self.assertTrue(answer["success"], answer)
                time.sleep(2.5)  # the cache's lifetime passes
                self.assertTrue(server.call("/ws/echo", {"data": "after"})["success"])
                found = {form: memory_hits(pid, PASSWORD.encode(encoding))
                         for form, encoding in (("UTF-8", "utf-8"), ("UTF-16", "utf-16-le"))}
                print(f"\ncopies of the password in the agent's memory after 3 signatures: {found}")
                self.assertEqual(found, {"UTF-8": 0, "UTF-16": 0})
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
