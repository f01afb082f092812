#!/usr/bin/env python3
"""Writes the message table of web/harbseal.js from the code tables of docs/protocol.md:
for every code its English and Traditional Chinese message, which harbseal.js gives
pages as HarbsealError.localMessage.

The agent's codes: the English message is the table's "when" column, the Chinese one
the first of the code's messages, without the file path or library text (%s, %x)
that only the agent knows. The client's codes: the table's two message columns.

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


def chinese(messages):
    variants = messages.split("; ")
    # The first message in Chinese; some codes list a library's English line first.
    first = next((v for v in variants if re.search(r"[\u4e00-\u9fff]", v)), variants[0])
    # A file path or a library's text follows the message; the page has neither.
    return re.sub(r"\s*[:：,]?\s*%[sxX]", "", first).strip()


def tables(doc):
    """(agent codes, client codes): code -> {"en": ..., "zh-Hant": ...}, in the doc's order."""
    agent, client = {}, {}
    section = doc[doc.index("## Error codes"):]
    section = section[:section.index("\n## ", 1)]
    for line in section.splitlines():
        if not line.startswith("|"):
            continue
        row = cells(line)
        if len(row) != 3:
            continue
        if AGENT_CODE.fullmatch(row[0]):
            agent[row[0]] = {"en": sentence(row[2]), "zh-Hant": chinese(row[1])}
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
