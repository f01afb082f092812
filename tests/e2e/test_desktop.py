"""The agent on a user's desktop: an idle agent that never wakes, socket activation
with an idle exit, and the settings files."""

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


@unittest.skipUnless(ACTIVATE, "systemd-socket-activate is not installed (Debian package systemd)")
class SocketActivation(unittest.TestCase):
    def test_serves_the_passed_socket_and_exits_when_idle(self):
        port = free_port()
        srv = Server(port=port, config={"WebSocketServer.port": str(free_port())})
        try:
            srv._out, srv._err = open(srv.stdout_path, "wb"), open(srv.stderr_path, "wb")
            # systemd-socket-activate passes on only the variables named with -E.
            srv.proc = subprocess.Popen(
                [ACTIVATE, "-l", f"127.0.0.1:{port}", "-E", "XDG_CONFIG_HOME", "-E", "HOME",
                 BIN, f"--config={srv.config_file}", "--idle-exit=2"],
                cwd=srv.cwd, env=srv.env, stdout=srv._out, stderr=srv._err, stdin=subprocess.DEVNULL)
            srv.wait_listening()
            self.assertTrue(srv.call("/ws/echo", {"data": "activated"})["success"])
            # The agent uses the port it was given, not the configured one.
            self.assertIn(f"Harbseal listening on port {port} of 127.0.0.1 (socket passed by the service manager)",
                          srv.stderr())
            self.assertEqual(srv.proc.wait(timeout=60), 0)
            self.assertIn("No connection for 2 s, exiting", srv.stderr())
        finally:
            srv.cleanup()

    def test_idle_exit_needs_a_passed_socket(self):
        srv = Server(args=["--idle-exit=5"])
        try:
            srv.start(wait=False)
            self.assertEqual(srv.proc.wait(timeout=60), 64)
            self.assertIn("--idle-exit applies only when the service manager passes the listening socket",
                          srv.stderr())
        finally:
            srv.cleanup()


class SettingsFiles(unittest.TestCase):
    def test_user_file_under_the_command_line(self):
        srv = Server()
        try:
            user_file = os.path.join(srv.config_home, "harbseal", "harbseal.properties")
            os.makedirs(os.path.dirname(user_file))
            user_port = free_port()
            with open(user_file, "w") as f:
                f.write(f"WebSocketServer.port = {user_port}\n")
            # --config wins for the port.
            srv.start()
            self.assertTrue(srv.call("/ws/echo", {"data": "command line"})["success"])
            srv.stop()
            # Without it in --config, the user's file gives the port.
            with open(srv.config_file, "w") as f:
                f.write("SoftToken.cacheSeconds = 5\n")
            srv.port = user_port
            srv.start()
            self.assertTrue(srv.call("/ws/echo", {"data": "user settings"})["success"])
        finally:
            srv.cleanup()

if __name__ == "__main__":
    unittest.main()
