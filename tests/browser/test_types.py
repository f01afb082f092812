"""harbseal.d.ts under `tsc --strict` (TypeScript from npm, installed by install.sh):
correct calls, from a classic page and from a module importing harbseal.mjs, compile;
each line of the file of mistakes is an error, and no other line is."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("HARBSEAL_SOURCE") or os.path.join(HERE, "..", "..")
TSC = os.path.join(HERE, "node_modules", ".bin", "tsc")
OPTIONS = ["--strict", "--noEmit", "--target", "es2020", "--lib", "es2020,dom",
           "--module", "esnext", "--moduleResolution", "bundler"]
MARKER = "every line from here on is an error"


class Types(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harbseal-types-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # The files as a page's author has them: the client's beside the page's own.
        for name in ["harbseal.d.ts", "harbseal.d.mts", "harbseal.mjs", "harbseal.js"]:
            shutil.copy(os.path.join(SOURCE, "web", name), cls.tmp)
        for name in os.listdir(os.path.join(HERE, "types")):
            shutil.copy(os.path.join(HERE, "types", name), cls.tmp)

    def tsc(self, *files):
        return subprocess.run([TSC, *OPTIONS, *files], cwd=self.tmp, capture_output=True, text=True, timeout=300)

    def test_correct_calls_compile(self):
        done = self.tsc("good.ts", "good-module.mts")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stdout + done.stderr)

    def test_each_mistake_is_an_error(self):
        with open(os.path.join(self.tmp, "bad.ts"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        first = next(i for i, line in enumerate(lines, 1) if MARKER in line) + 1
        mistakes = {i for i, line in enumerate(lines, 1) if i >= first and line.strip() not in ("", "}")}
        self.assertGreater(len(mistakes), 10)
        done = self.tsc("bad.ts")
        errors = {int(n) for n in re.findall(r"^bad\.ts\((\d+),\d+\): error", done.stdout, re.M)}
        self.assertEqual(sorted(mistakes - errors), [], "mistakes that compile:\n" + done.stdout)
        self.assertEqual(sorted(errors - mistakes), [], "errors on lines that are right:\n" + done.stdout)


if __name__ == "__main__":
    unittest.main()
