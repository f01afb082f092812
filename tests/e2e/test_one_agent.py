"""Several processes of one user: one agent per port (a second one names the first and
ends), one TLS identity however many agents start at once, an identity whose key and
certificate do not belong together replaced (the old files kept), and origin
approvals from the command line and a running agent at the same time."""

import glob
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import unittest

from harness import BIN, Server, free_port

ACTIVATE = shutil.which("systemd-socket-activate")


def run_cli(server, *args):
    return subprocess.run([os.path.abspath(BIN), f"--config={server.config_file}", *args], env=server.env,
                          cwd=server.cwd, capture_output=True, text=True, timeout=120)


def public_key_of(path, kind):
    """The public key of a certificate (kind "x509") or private key file ("pkey"), as
    openssl prints it."""
    command = ["openssl", "x509", "-noout", "-pubkey", "-in", path] if kind == "x509" else \
        ["openssl", "pkey", "-pubout", "-in", path]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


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
        # An agent that stopped cleanly takes its file away; the next one makes it anew.
        self.assertFalse(os.path.exists(self.lock_file(first.port)))
        with Server(port=first.port, env=self.env) as again:
            self.assertEqual(read_text(self.lock_file(first.port)), f"{again.proc.pid}\n")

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


class Identity(unittest.TestCase):
    def files(self, srv):
        folder = os.path.join(srv.config_home, "harbseal")
        return {name: os.path.join(folder, f"localhost{name}") for name in [".key.pem", ".crt.pem", "-ca.crt.pem"]}

    def test_agents_starting_together_make_one_identity(self):
        for round_ in range(24):
            with self.subTest(round=round_):
                first = Server()
                # The second agent shares the first one's configuration folder, another port.
                second = Server(env={"XDG_CONFIG_HOME": first.config_home})
                try:
                    first.start(wait=False)
                    second.start(wait=False)
                    first.wait_listening()
                    second.wait_listening()
                    files = self.files(first)
                    self.assertEqual(public_key_of(files[".key.pem"], "pkey"),
                                     public_key_of(files[".crt.pem"], "x509"))
                    on_disk = read_text(files[".crt.pem"]).strip()
                    for srv in (first, second):
                        self.assertEqual(ssl.get_server_certificate(("127.0.0.1", srv.port)).strip(), on_disk)
                    made = [srv for srv in (first, second) if "Generated the TLS identity" in srv.stdout()]
                    self.assertEqual(len(made), 1)
                finally:
                    first.cleanup()
                    second.cleanup()

    def test_unusable_identity_is_kept_aside_and_replaced(self):
        def foreign_key(*options):
            def plant(files):
                subprocess.run(["openssl", "genpkey", *options, "-out", files[".key.pem"]], check=True,
                               capture_output=True)
            return plant

        p256 = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]

        def overwrite(name, text):
            def plant(files):
                with open(files[name], "w") as f:
                    f.write(text)
            return plant

        cases = [
            ("another EC key", foreign_key(*p256), "does not belong to the certificate"),
            ("an RSA key", foreign_key("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"),
             "does not belong to the certificate"),
            # Read without a terminal to ask at: refused, not waited for.
            ("a key under a passphrase", foreign_key(*p256, "-aes256", "-pass", "pass:unknown"),
             "holds no unencrypted PEM private key"),
            ("no key in the key file", overwrite(".key.pem", "not a key\n"), "holds no unencrypted PEM private key"),
            ("no certificate in its file", overwrite(".crt.pem", "not a certificate\n"), "holds no PEM certificate"),
        ]
        for name, plant, reason in cases:
            with self.subTest(case=name):
                srv = Server()
                try:
                    srv.start()
                    srv.stop()
                    files = self.files(srv)
                    plant(files)
                    planted = {suffix: read_text(path) for suffix, path in files.items()}
                    srv.proc = None
                    srv.start()
                    log = srv.stdout() + srv.stderr()
                    self.assertIn("The TLS identity could not be used: ", log)
                    self.assertIn(reason, log)
                    self.assertIn("must be made to trust the new " + files["-ca.crt.pem"] +
                                  " (harbseal --install-trust does it)", log)
                    # Every old file is kept, with what it held, under a name that says why.
                    for suffix, path in files.items():
                        aside = glob.glob(path + ".replaced-*")
                        self.assertEqual(len(aside), 1, suffix)
                        self.assertIn("kept the old file as " + aside[0], log)
                        self.assertEqual(read_text(aside[0]), planted[suffix])
                    # The new identity belongs together and is the one served.
                    self.assertEqual(public_key_of(files[".key.pem"], "pkey"),
                                     public_key_of(files[".crt.pem"], "x509"))
                    self.assertEqual(os.stat(files[".key.pem"]).st_mode & 0o777, 0o600)
                    self.assertEqual(ssl.get_server_certificate(("127.0.0.1", srv.port)).strip(),
                                     read_text(files[".crt.pem"]).strip())
                    self.assertTrue(srv.call("/ws/echo", {"data": "new identity"})["success"])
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
