"""The README's steps that make a browser trust the agent's certificate, run as they
are written, on an account that has no NSS database yet."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE, Server


def readme_trust_steps():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"<!-- trust-steps[^>]*-->\s*```sh\n(.*?)```\s*<!-- /trust-steps -->", text, re.S)
    assert match, "README.md has no trust-steps block"
    return match.group(1)


@unittest.skipUnless(shutil.which("certutil"), "certutil (libnss3-tools) is not installed")
class TrustSteps(unittest.TestCase):
    def test_steps_work_on_a_fresh_account(self):
        home = tempfile.mkdtemp(prefix="harbseal-home-")
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
            env["HOME"] = home
            # The agent's first start makes the identity in the default folder.
            with Server(env={"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")}):
                pass
            self.assertFalse(os.path.exists(os.path.join(home, ".pki")))
            steps = readme_trust_steps()
            for attempt in ("fresh account", "run again"):
                with self.subTest(attempt=attempt):
                    done = subprocess.run(["bash", "-euo", "pipefail", "-c", steps], env=env,
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
            # The user's NSS database, which Chromium reads, holds the local authority
            # that issued the agent's certificate.
            db = f"sql:{home}/.pki/nssdb"
            exported = subprocess.run(["certutil", "-L", "-d", db, "-n", "Harbseal local authority", "-a"], env=env,
                                      capture_output=True, text=True, check=True).stdout
            with open(os.path.join(home, ".config", "harbseal", "localhost-ca.crt.pem")) as f:
                self.assertEqual(exported.split(), f.read().split())
            # Trusted as an authority for TLS servers (the browser tests load pages
            # with this trust in Chromium and Firefox).
            listed = subprocess.run(["certutil", "-L", "-d", db], env=env,
                                    capture_output=True, text=True, check=True).stdout
            self.assertRegex(listed, r"(?m)^Harbseal local authority\s+C,,\s*$")
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
