"""Several processes of one user: one agent per port (a second one names the first and
ends), and origin approvals from the command line and a running agent at the same
time."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from harness import BIN, Server, free_port

ACTIVATE = shutil.which("systemd-socket-activate")


def run_cli(server, *args):
    return subprocess.run([os.path.abspath(BIN), f"--config={server.config_file}", *args], env=server.env,
                          cwd=server.cwd, capture_output=True, text=True, timeout=120)


def read_text(path):
    with open(path) as f:
        return f.read()


class OneAgentPerPort(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="harbseal-runtime-")
        os.chmod(self.runtime, 0o700)
        self.env = {"XDG_RUNTIME_DIR": self.runtime}

    def tearDown(self):
        shutil.rmtree(self.runtime, ignore_errors=True)

    def lock_file(self, port):
        return os.path.join(self.runtime, "harbseal", f"agent-{port}.pid")

    def assert_refused_while(self, holder_pid, port, start_second):
        """Starts a second agent of the user on `port` (its own configuration folder)
        and checks that it ends at once, naming the agent that serves the port, before
        it made any file of its own."""
        second = Server(port=port, env=self.env)
        try:
            start_second(second)
            self.assertEqual(second.proc.wait(timeout=60), 70)
            self.assertIn(f"Another Harbseal agent (pid {holder_pid}) already serves port {port} for this user "
                          f"(lock file {self.lock_file(port)})", second.stderr())
            self.assertFalse(os.path.exists(os.path.join(second.config_home, "harbseal", "localhost.key.pem")))
        finally:
            second.cleanup()

    def test_second_agent_names_the_first_and_one_shot_commands_still_run(self):
        with Server(env=self.env) as first:
            self.assertEqual(read_text(self.lock_file(first.port)), f"{first.proc.pid}\n")
            self.assert_refused_while(first.proc.pid, first.port, lambda s: s.start(wait=False))
            # The commands that do their work and exit are no agents: they run beside it.
            for args, code in [(["--doctor"], None), (["--allow-origin=https://beside.example"], 0),
                               (["--revoke-origin=https://beside.example"], 0), (["--help"], 0)]:
                with self.subTest(args=args):
                    done = run_cli(first, *args)
                    if code is not None:
                        self.assertEqual(done.returncode, code, done.stderr)
                    self.assertNotIn("Another Harbseal agent", done.stdout + done.stderr)
                    self.assertNotEqual(done.stdout, "")
            self.assertTrue(first.call("/ws/echo", {"data": "still serving"})["success"])
            self.assertEqual(read_text(self.lock_file(first.port)), f"{first.proc.pid}\n")
        # An agent that ended leaves no process id behind.
        self.assertEqual(read_text(self.lock_file(first.port)), "")

    def test_an_agent_killed_with_sigkill_blocks_no_start(self):
        first = Server(env=self.env).start()
        try:
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(timeout=60)
            # Its process id stays in the file; the lock went with the process.
            self.assertEqual(read_text(self.lock_file(first.port)), f"{first.proc.pid}\n")
            with Server(port=first.port, env=self.env) as second:
                self.assertTrue(second.call("/ws/echo", {"data": "after the kill"})["success"])
                self.assertEqual(read_text(self.lock_file(first.port)), f"{second.proc.pid}\n")
        finally:
            first.cleanup()

    @unittest.skipUnless(ACTIVATE, "systemd-socket-activate is not installed (Debian package systemd)")
    def test_an_agent_started_by_its_socket_holds_the_port(self):
        port = free_port()
        srv = Server(port=port, env=self.env, config={"WebSocketServer.port": str(free_port())})
        try:
            srv.start_activated(ACTIVATE, ["XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"], ["--idle-exit=60"])
            self.assertTrue(srv.call("/ws/echo", {"data": "activated"})["success"])
            # The lock is the passed socket's port's, not the configured one's.
            holder = int(read_text(self.lock_file(port)))
            self.assertIn("harbseal", read_text(f"/proc/{holder}/cmdline"))
            self.assert_refused_while(holder, port, lambda s: s.start(wait=False))
        finally:
            srv.cleanup()


class Origins(unittest.TestCase):
    def test_changes_from_many_processes_are_all_kept(self):
        with Server() as srv:
            cli = [f"https://cli-{n}.example" for n in range(12)]
            agent = [f"https://agent-{n}.example" for n in range(12)]

            failures = []

            def approve_by_command(origin):
                done = run_cli(srv, f"--allow-origin={origin}")
                if done.returncode != 0:
                    failures.append((origin, done.returncode, done.stderr))

            def approve_by_agent(origin):
                answer = json.loads(srv.exchange_once("/ws/origins", json.dumps({"action": "allow",
                                                                                   "origin": origin})))
                if not answer["success"]:
                    failures.append((origin, answer))

            threads = [threading.Thread(target=approve_by_command, args=(o,)) for o in cli]
            threads += [threading.Thread(target=approve_by_agent, args=(o,)) for o in agent]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(failures, [])
            approved = [line.split()[1] for line in read_text(os.path.join(srv.config_home, "harbseal",
                                                                            "origins.txt")).splitlines()
                        if line.startswith("approved ")]
            self.assertEqual(sorted(approved), sorted(cli + agent))
            listed = srv.call("/ws/origins", {})["data"]["approved"]
            self.assertEqual(sorted(listed), sorted(cli + agent))


if __name__ == "__main__":
    unittest.main()
