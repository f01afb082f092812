"""docs/protocol.md and web/harbseal.js against the source: every error code the agent
can answer is in the protocol's code table with every message the source pairs with it,
every route of the route table is documented and has a client method, and the client's
codes, code types and message table are those of the document."""

import os
import re
import subprocess
import sys
import unittest

SOURCE = os.environ.get("HARBSEAL_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
CODE = re.compile(r'"(E[A-Z]\d{4})"')
# A code directly followed by a message literal: fail("EM0006", "...%s", path),
# record(...), Step{...}, openOrFail(path, pin, "EM0014", "...").
CODE_AND_MESSAGE = re.compile(r'"(E[A-Z]\d{4})"\s*,\s*"((?:[^"\\]|\\.)*)"')
NOT_AGENT_CODE = {"tests", "bench", "docs", "web", "scripts", "packaging", ".git"}


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def without_comments(text):
    lines = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith(("//", "*", "/*")):
            continue
        lines.append(re.sub(r"\s//\s.*$", "", line))
    return "\n".join(lines)


def agent_sources():
    """(path, text without comments) of every C++ file of the agent."""
    for folder, dirs, files in os.walk(SOURCE):
        rel = os.path.relpath(folder, SOURCE)
        top = rel.split(os.sep)[0]
        if top in NOT_AGENT_CODE or top.startswith("build"):
            dirs[:] = []
            continue
        for name in files:
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, SOURCE), without_comments(f.read())


def code_table(markdown):
    """code -> the text of its row in the code tables: the first table row whose first
    cell is the code (the messages for the page's user come later)."""
    rows = {}
    for line in markdown.splitlines():
        if not line.startswith("|"):
            continue
        cells = [c.strip().strip('`"') for c in line.strip("|").split("|")]
        if cells and re.fullmatch(r"E[A-Z]\d{4}", cells[0]):
            rows.setdefault(cells[0], line)
    return rows


class ProtocolDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = read("docs", "protocol.md")
        cls.table = code_table(cls.doc)
        cls.sources = list(agent_sources())

    def test_every_answered_code_is_in_the_table_with_its_messages(self):
        self.assertGreater(len(self.table), 50, "the code table of docs/protocol.md was not found")
        missing = {}
        for path, text in self.sources:
            for code in CODE.findall(text):
                if code not in self.table:
                    missing.setdefault(code, path)
        self.assertEqual(missing, {}, "codes the agent answers that docs/protocol.md does not list")

        unlisted = []
        for path, text in self.sources:
            for code, message in CODE_AND_MESSAGE.findall(text):
                if message and message not in self.table.get(code, ""):
                    unlisted.append(f"{code} {message!r} ({path})")
        self.assertEqual(unlisted, [], "messages missing from their code's row in docs/protocol.md")

    def test_every_route_is_documented_and_has_a_client_method(self):
        routes = re.findall(r'\{\s*"(/ws/[^"]+)"\s*,\s*do\w+Service\s*,', read("app", "RouteTable.cpp"))
        self.assertGreater(len(routes), 30)
        client = read("web", "harbseal.js")
        client_routes = re.findall(r'\[\s*"(\w+)"\s*,\s*"(/ws/[^"]+)"\s*\]', client)
        # The client may know a route before this build offers it (it answers
        # NOT_IMPLEMENTED then); every route of the table has its method, in order.
        self.assertEqual([r for _, r in client_routes if r in routes], routes,
                         "web/harbseal.js has one method per route, in the route table's order")
        types = read("web", "harbseal.d.ts")
        for method, route in client_routes:
            with self.subTest(route=route):
                self.assertIn(f"`{route}`", self.doc)
                self.assertRegex(types, rf"\n\s+{method}(: Method<|\()")
                self.assertIn(f"`{method}`", self.doc)


class ClientCodes(unittest.TestCase):
    """The codes a page can meet: the agent's table and the client's table of the
    document, the client's CODES, the types' unions and the generated messages."""

    @classmethod
    def setUpClass(cls):
        cls.doc = read("docs", "protocol.md")
        cls.client = read("web", "harbseal.js")
        cls.types = read("web", "harbseal.d.ts")
        section = cls.doc[cls.doc.index("## Error codes"):]
        section = section[:section.index("\n## ", 1)]
        rows = [[c.strip() for c in line.strip().strip("|").split("|")]
                for line in section.splitlines() if line.startswith("| ")]
        cls.agent_codes = [r[0] for r in rows if re.fullmatch(r"E[A-Z]\d{4}", r[0])]
        cls.client_codes = [r[0] for r in rows if re.fullmatch(r"[A-Z]+(_[A-Z]+)*", r[0]) and r[0] != "E"]

    def union(self, name):
        body = re.search(rf"type {name} =(.*?);", self.types, re.S)
        self.assertIsNotNone(body, name)
        return re.findall(r'"([^"]+)"', body.group(1))

    def test_client_codes_are_the_documented_ones(self):
        self.assertIn("LOCAL_NETWORK_ACCESS_DENIED", self.client_codes)
        block = re.search(r"var CODES = \{(.*?)\};", self.client, re.S).group(1)
        self.assertEqual(re.findall(r"^\s+(\w+):", block, re.M), self.client_codes)
        self.assertEqual(self.union("ClientCode"), self.client_codes)

    def test_agent_code_type_is_the_code_table(self):
        self.assertGreater(len(self.agent_codes), 50)
        self.assertEqual(self.union("AgentCode"), self.agent_codes)
        self.assertRegex(self.types, r"readonly code: Harbseal\.Code;")

    def test_message_table_is_generated_from_the_document(self):
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "web_messages.py"), "--check"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        block = self.client[self.client.index("// BEGIN MESSAGES"):self.client.index("// END MESSAGES")]
        listed = re.findall(r"^\s+(\w+): \{", block, re.M)
        self.assertEqual(sorted(listed), sorted(self.client_codes + self.agent_codes))
        # Every code has both languages, none left empty.
        for code in listed:
            with self.subTest(code=code):
                self.assertRegex(block, rf'{code}: \{{"en": "[^"]+.*", "zh-Hant": "[^"]+"\}}')


if __name__ == "__main__":
    unittest.main()
