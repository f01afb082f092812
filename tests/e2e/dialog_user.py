"""The user at the agent's dialogs, played by the scripted pinentry."""

import json
import os
import shutil
import tempfile

from harness import Server

HERE = os.path.dirname(os.path.abspath(__file__))


class ScriptedUser:
    """A folder holding the scripted pinentry, its answers and its log."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="harbseal-pinentry-")
        self.program = os.path.join(self.folder, "pinentry")
        os.symlink(os.path.join(HERE, "scripted_pinentry.py"), self.program)
        self.answer()

    def answer(self, **answers):
        with open(os.path.join(self.folder, "answers.json"), "w", encoding="utf-8") as f:
            json.dump(answers, f)
        log = os.path.join(self.folder, "log.jsonl")
        if os.path.exists(log):
            os.remove(log)

    def log(self):
        path = os.path.join(self.folder, "log.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def commands(self):
        return [entry["command"] for entry in self.log() if "command" in entry]

    def argument(self, command):
        return [entry["argument"] for entry in self.log() if entry.get("command") == command]

    def pids(self):
        return [entry["pid"] for entry in self.log() if "environment" in entry]

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def dialog_server(user, config=None, display=True, env=None):
    settings = {"Pin.program": user.program, "Pin.timeout": "2"}
    settings.update(config or {})
    environment = {"DISPLAY": ":97", "HARBSEAL_TEST_UNRELATED": "kept from dialogs"} if display else {}
    environment.update(env or {})
    return Server(config=settings, env=environment)
