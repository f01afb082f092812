#!/usr/bin/python3
"""A pinentry for the tests: speaks the Assuan protocol on its standard input and
output as pinentry does, and answers from answers.json in the folder it is called
from (tests link it into a folder of their own). Every command it gets is appended to
log.jsonl there, with its argument decoded, and its first line gives its process id
and the names of its environment.

answers.json: {"pin": "...", "pin_action": "pin" | "cancel" | "hang",
               "delay": seconds the user takes to type the PIN,
               "confirm": "ok" | "cancel" | "hang",
               "fail_as": names this program fails under, as pinentry-gnome3 does
                          without a session bus: GETPIN and CONFIRM answer an error}"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
NAME = os.path.basename(sys.argv[0])
CANNOT_SHOW = "ERR 83918950 Inappropriate ioctl for device <Pinentry>"


def log(entry):
    entry["time"] = time.time()
    entry["program"] = NAME
    with open(os.path.join(HERE, "log.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def unescape(text):
    out = bytearray()
    data = text.encode("utf-8")
    i = 0
    while i < len(data):
        if data[i:i + 1] == b"%" and len(data[i + 1:i + 3]) == 2:
            out.append(int(data[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(data[i])
            i += 1
    return out.decode("utf-8", "replace")


def escape(text):
    return "".join(f"%{ord(c):02X}" if c in "%\r\n" else c for c in text)


def send(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def hang():
    # The user never answers: only the agent ends this program.
    while True:
        time.sleep(60)


def main():
    with open(os.path.join(HERE, "answers.json"), encoding="utf-8") as f:
        answers = json.load(f)
    log({"pid": os.getpid(), "environment": sorted(os.environ)})
    send("OK Pleased to meet you")
    for raw in sys.stdin:
        command, _, argument = raw.rstrip("\n").partition(" ")
        log({"pid": os.getpid(), "command": command, "argument": unescape(argument)})
        if command in ("GETPIN", "CONFIRM") and NAME in answers.get("fail_as", []):
            send(CANNOT_SHOW)
        elif command == "GETPIN":
            action = answers.get("pin_action", "pin")
            if action == "cancel":
                send("ERR 83886179 Operation cancelled <Pinentry>")
            elif action == "hang":
                hang()
            else:
                time.sleep(answers.get("delay", 0))
                log({"pid": os.getpid(), "answered": True})
                # Real pinentries send a status line and may comment first.
                send("S PINENTRY_LAUNCHED %d scripted 1.2.1 - - -" % os.getpid())
                send("# the PIN follows")
                send("D " + escape(answers["pin"]))
                send("OK")
        elif command == "CONFIRM":
            action = answers.get("confirm", "ok")
            if action == "hang":
                hang()
            send("OK" if action == "ok" else "ERR 83886194 Not confirmed <Pinentry>")
        elif command == "MESSAGE":
            hang()
        elif command == "BYE":
            send("OK closing connection")
            return
        else:
            send("OK")


main()
