"""The agent on a user's desktop: an idle agent that never wakes."""

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN, Server, free_port

ACTIVATE = shutil.which("systemd-socket-activate")
CERTUTIL = shutil.which("certutil")
NICKNAME = "Harbseal local authority"


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of the process."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that has just ended
    return total


def certutil_list(folder):
    return subprocess.run(["certutil", "-L", "-d", "sql:" + folder], capture_output=True, text=True).stdout


class Idle(unittest.TestCase):
    def test_an_idle_agent_never_wakes(self):
        # A deadline of a second: the deadline watch looks once more at most a second
        # after the last connection ended, then sleeps until the next one.
        with Server(config={"WebSocketServer.requestDeadline": "1"}) as srv:
            # A served request first: the threads it started are idle again afterwards.
            self.assertTrue(srv.call("/ws/echo", {"data": "once"})["success"])
            time.sleep(3)
            before = context_switches(srv.proc.pid)
            time.sleep(4)
            self.assertEqual(context_switches(srv.proc.pid), before)


if __name__ == "__main__":
    unittest.main()
