#!/usr/bin/env python3
"""Writes the message table of web/harbseal.js from docs/protocol.md: for every code
its English and Traditional Chinese message for the person at the page, which
harbseal.js gives pages as HarbsealError.localMessage.

The agent's codes: the two columns of the table "Messages for the page's user", which
must have a row for every code of the error code tables. The client's codes: the two
message columns of the client's code table.

Usage: scripts/web_messages.py          rewrites the table in web/harbseal.js
       scripts/web_messages.py --check  exits 1 when the table differs from the doc
"""

import json
import os
import re
import sys

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOC = os.path.join(SOURCE, "docs", "protocol.md")
CLIENT = os.path.join(SOURCE, "web", "harbseal.js")
BEGIN, END = "  // BEGIN MESSAGES\n", "  // END MESSAGES\n"
AGENT_CODE = re.compile(r"E[A-Z]\d{4}")
CLIENT_CODE = re.compile(r"[A-Z]+(_[A-Z]+)+|[A-Z]{4,}")


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def sentence(text):
    text = text.replace("`", "").strip()
    text = text[:1].upper() + text[1:]
    return text if text.endswith((".", "!", "?")) else text + "."


def section(doc, title):
    part = doc[doc.index("## " + title):]
    return part[:part.index("\n## ", 1)]


def rows(text):
    for line in text.splitlines():
        if line.startswith("|"):
            row = cells(line)
            if len(row) == 3:
                yield row


def tables(doc):
    """(agent codes, client codes): code -> {"en": ..., "zh-Hant": ...}, in the doc's order."""
    codes = section(doc, "Error codes")
    for_user = {row[0]: row for row in rows(section(doc, "Messages for the page's user"))
                if AGENT_CODE.fullmatch(row[0])}
    agent, client = {}, {}
    for row in rows(codes):
        if AGENT_CODE.fullmatch(row[0]):
            if row[0] not in for_user:
                raise SystemExit(f"docs/protocol.md: {row[0]} has no message for the page's user")
            agent[row[0]] = {"en": sentence(for_user[row[0]][1]), "zh-Hant": for_user[row[0]][2]}
        elif CLIENT_CODE.fullmatch(row[0]):
            client[row[0]] = {"en": sentence(row[1]), "zh-Hant": row[2]}
    return agent, client


def block(doc):
    agent, client = tables(doc)
    lines = ["  var MESSAGES = {"]
    entries = list(client.items()) + list(agent.items())
    for i, (code, texts) in enumerate(entries):
        comma = "," if i + 1 < len(entries) else ""
        lines.append(f"    {code}: {json.dumps(texts, ensure_ascii=False)}{comma}")
    lines.append("  };")
    return "\n".join(lines) + "\n"


def main():
    with open(DOC, encoding="utf-8") as f:
        doc = f.read()
    with open(CLIENT, encoding="utf-8") as f:
        client = f.read()
    start = client.index(BEGIN) + len(BEGIN)
    end = client.index(END)
    wanted = client[:start] + block(doc) + client[end:]
    if "--check" in sys.argv[1:]:
        if wanted != client:
            print("web/harbseal.js: the message table differs from docs/protocol.md; run scripts/web_messages.py")
            return 1
        return 0
    if wanted != client:
        with open(CLIENT, "w", encoding="utf-8") as f:
            f.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
