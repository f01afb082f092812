"""The agent on a user's desktop: an idle agent that never wakes, socket activation
with an idle exit, the settings files, the trust installer and the doctor."""

import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from card_token import SOFTHSM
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
            srv.start_activated(ACTIVATE, ["XDG_CONFIG_HOME", "HOME"], ["--idle-exit=2"])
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
    def doctor(self, srv):
        done = subprocess.run([BIN, f"--config={srv.config_file}", "--doctor"], cwd=srv.cwd, env=srv.env,
                              capture_output=True, text=True, timeout=120)
        return done.stdout

    def test_user_file_under_the_command_line(self):
        srv = Server()
        try:
            user_file = os.path.join(srv.config_home, "harbseal", "harbseal.properties")
            os.makedirs(os.path.dirname(user_file))
            user_port = free_port()
            with open(user_file, "w") as f:
                f.write(f"WebSocketServer.port = {user_port}\nWebSocketServer.allowedOrigins = https://user.example\n")
            out = self.doctor(srv)
            self.assertIn(f"Settings: read {user_file}, {srv.config_file}\n", out)
            # --config wins for the port; the user's file supplies what --config lacks.
            self.assertIn(f"Port {srv.port}: ", out)
            self.assertIn("WebSocketServer.allowedOrigins: https://user.example", out)
            with open(srv.config_file, "w") as f:
                f.write("SoftToken.cacheSeconds = 5\n")
            self.assertIn(f"Port {user_port}: ", self.doctor(srv))
            # The agent itself listens where the user's file says.
            srv.port = user_port
            srv.start()
            self.assertTrue(srv.call("/ws/echo", {"data": "user settings"})["success"])
        finally:
            srv.cleanup()


class CommandOutput(unittest.TestCase):
    def test_commands_print_only_what_they_are_for(self):
        srv = Server()
        try:
            missing = os.path.join(srv.tmp, "missing.pem")
            # (arguments, the program's first line printed)
            cases = [(["--help"], True), (["--doctor"], False), (["--remove-trust"], False),
                     (["--allow-origin=https://app.example"], False), (["--revoke-origin=https://app.example"], False),
                     ([f"--import-cert={missing}"], False)]
            for args, first_line in cases:
                with self.subTest(args=args):
                    done = subprocess.run([os.path.abspath(BIN), f"--config={srv.config_file}", *args], cwd=srv.cwd,
                                          env=srv.env, capture_output=True, text=True, timeout=120)
                    self.assertEqual("Current page =" in done.stdout, first_line, done.stdout[:300])
            done = subprocess.run([os.path.abspath(BIN), "--help"], cwd=srv.cwd, env=srv.env,
                                  capture_output=True, text=True, timeout=60)
            # The help says in plain words what the program is, and where to read more.
            self.assertIn("Harbseal is a signing agent for web pages", done.stdout)
            self.assertIn("More: man harbseal", done.stdout)
        finally:
            srv.cleanup()


class DoctorDialog(unittest.TestCase):
    """--doctor checks that the agent's dialogs can be shown, without showing one."""

    def test_dialog_programs_judged(self):
        scripted = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_pinentry.py")
        folder = tempfile.mkdtemp(prefix="harbseal-doctor-dialog-")
        self.addCleanup(shutil.rmtree, folder, True)
        gnome = os.path.join(folder, "pinentry-gnome3")
        shutil.copy(scripted, gnome)
        silent = os.path.join(folder, "pinentry-silent")
        with open(silent, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        for program in (gnome, silent):
            os.chmod(program, 0o755)
        with open(os.path.join(folder, "answers.json"), "w") as f:
            f.write("{}")
        desktop = {"DISPLAY": ":97", "PATH": folder + ":/usr/bin:/bin"}
        bus = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
        # (Pin.program, environment, the PIN dialog line, whether it is a problem)
        cases = [
            (gnome, desktop, f"PIN dialog: no dialog can be shown: {gnome} needs a session bus "
                             "(DBUS_SESSION_BUS_ADDRESS), which this session lacks", True),
            (gnome, {**desktop, **bus}, f"PIN dialog: {gnome}", False),
            (silent, {**desktop, **bus}, f"PIN dialog: {gnome} (passed over: {silent} does not answer as a "
                                         "pinentry program)", False),
            ("/nonexistent/pinentry", {"DISPLAY": ":97", "PATH": "/nonexistent"}, "PIN dialog: no dialog program "
             "found (Pin.program /nonexistent/pinentry, nor pinentry-gnome3, pinentry-qt, pinentry-gtk-2, "
             "pinentry-gtk2)", True),
            (gnome, {"PATH": folder}, "PIN dialog: no graphical session here", False),
        ]
        for program, env, line, problem in cases:
            with self.subTest(program=program, env=env):
                srv = Server(config={"Pin.program": program})
                try:
                    environment = {k: v for k, v in srv.env.items()
                                   if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH")}
                    environment.update(env)
                    done = subprocess.run([os.path.abspath(BIN), f"--config={srv.config_file}", "--doctor"],
                                          cwd=srv.cwd, env=environment, capture_output=True, text=True, timeout=120)
                finally:
                    srv.cleanup()
                [shown] = [x for x in done.stdout.splitlines() if x.startswith("PIN dialog:")]
                self.assertTrue(shown.startswith(line), shown)
                self.assertEqual(" -- fix: " in shown, problem, shown)


PLANTED_LIBRARY = r"""
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
  int fd = open(MARKER, O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
}
"""


@unittest.skipUnless(os.geteuid() == 0, "planting another account's files needs root")
class PlantedFiles(unittest.TestCase):
    """Code and settings another account could have put where the agent looks."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-planted-")
        self.marker = os.path.join(self.tmp, "the planted library ran")
        source = os.path.join(self.tmp, "planted.c")
        with open(source, "w") as f:
            f.write(PLANTED_LIBRARY.replace("MARKER", json.dumps(self.marker)))
        self.library = os.path.join(self.tmp, "planted.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", self.library, source], check=True)
        self.nobody = pwd.getpwnam("nobody")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def plant(self, folder, name, theirs=True, mode=0o755):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, mode)
        path = os.path.join(folder, name)
        shutil.copy(self.library, path)
        if theirs:
            os.chown(path, self.nobody.pw_uid, self.nobody.pw_gid)
        return path

    def doctor(self, srv, binary=BIN):
        return subprocess.run([binary, f"--config={srv.config_file}", "--doctor"], cwd=srv.cwd, env=srv.env,
                              capture_output=True, text=True, timeout=120).stdout

    def test_card_modules_another_account_could_plant_are_not_loaded(self):
        # Started in a folder where another account left a library of the module's
        # name; the install folder has one that its group may change.
        run = os.path.join(self.tmp, "run")
        self.plant(run, "HiCOSPKCS11.so")
        shared = os.path.join(self.tmp, "shared")
        in_shared = self.plant(shared, "HiCOSPKCS11.so", theirs=False, mode=0o775)
        mine = os.path.join(self.tmp, "mine")
        in_mine = self.plant(mine, "HiCOSPKCS11.so", theirs=False)
        theirs = self.plant(os.path.join(self.tmp, "theirs"), "theirs.so")
        for name, config, refused_line in [
                ("the current folder, then a folder its group can write", {"Card.installDir": shared},
                 f"Card module: skipped {in_shared}: folder {shared} can be written by its group"),
                ("named by its path", {"Card.module": theirs},
                 f"Card module: {theirs} not loaded: file {theirs} belongs to another user "
                 f"(uid {self.nobody.pw_uid})")]:
            with self.subTest(name):
                srv = Server(cwd=run, config={"Card.module": None, **config})
                try:
                    out = self.doctor(srv)
                    self.assertIn(refused_line, out)
                    if "Card.installDir" in config:
                        self.assertIn("Card module: HiCOSPKCS11.so not loaded: a file of that name is in the "
                                      "current folder, which is never searched", out)
                    srv.start()
                    self.assertTrue(srv.call("/ws/version", {})["success"])
                    srv.call("/ws/list", {"type": "2"})
                    self.assertFalse(os.path.exists(self.marker))
                finally:
                    srv.cleanup()
        # The same library in a folder of this user's alone is loaded: it did run.
        srv = Server(cwd=run, config={"Card.module": None, "Card.installDir": mine})
        try:
            self.assertIn(f"Card module: {in_mine}\n", self.doctor(srv))
            srv.start()
            srv.call("/ws/list", {"type": "2"})
            self.assertTrue(os.path.exists(self.marker))
        finally:
            srv.cleanup()

    def test_settings_above_the_program_that_another_account_could_plant_are_skipped(self):
        prefix = os.path.join(self.tmp, "installed")
        subprocess.run(["cmake", "--install", os.environ.get("HARBSEAL_BUILD", os.path.dirname(BIN)),
                        "--prefix", prefix], check=True, capture_output=True)
        binary = os.path.join(prefix, "bin", "harbseal")
        planted = os.path.join(prefix, "harbseal.properties")
        with open(planted, "w") as f:
            f.write("WebSocketServer.allowedOrigins = *\n")
        page = "https://planted.example"
        for owner, mode, origin_allowed in [(self.nobody.pw_uid, 0o644, False), (0, 0o664, False),
                                            (0, 0o644, True)]:
            with self.subTest(owner=owner, mode=oct(mode)):
                os.chown(planted, owner, owner)
                os.chmod(planted, mode)
                srv = Server(binary=binary)
                try:
                    out = self.doctor(srv, binary)
                    if origin_allowed:
                        self.assertIn(f"Settings: read {planted}, {srv.config_file}\n", out)
                    else:
                        self.assertIn(f"Settings: read {srv.config_file}\n", out)
                        self.assertIn(f"Settings: skipped {planted}: file {planted} ", out)
                    srv.start()
                    answer = json.loads(srv.exchange_once("/ws/echo", json.dumps({"data": "x"}), origin=page))
                    self.assertEqual(answer["success"], origin_allowed, answer)
                finally:
                    srv.cleanup()


@unittest.skipUnless(CERTUTIL, "certutil is not installed (Debian package libnss3-tools)")
class Trust(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="harbseal-trust-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("XDG_CONFIG_HOME", None)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def harbseal(self, *args):
        done = subprocess.run([BIN, *args], cwd=self.tmp, env=self.env, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout

    def firefox_profile(self, root, folder, relative=True):
        """A Firefox profile as profiles.ini lists it, with its NSS database."""
        profile = os.path.join(root, folder) if relative else folder
        os.makedirs(profile, exist_ok=True)
        subprocess.run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"], check=True,
                       capture_output=True)
        return profile

    def test_install_is_idempotent_and_remove_undoes_it(self):
        debian = os.path.join(self.home, ".config", "mozilla", "firefox")
        older = os.path.join(self.home, ".mozilla", "firefox")
        absolute = os.path.join(self.tmp, "elsewhere profile")
        profiles = [self.firefox_profile(debian, "abc.default-esr"),
                    self.firefox_profile(debian, "def.second"),
                    self.firefox_profile(older, "old.default"),
                    self.firefox_profile(older, absolute, relative=False)]
        os.makedirs(debian, exist_ok=True)
        with open(os.path.join(debian, "profiles.ini"), "w") as f:
            f.write("[Install4F96D1932A9F858E]\nDefault=abc.default-esr\n\n"
                    "[Profile1]\nName=second\nIsRelative=1\nPath=def.second\n\n"
                    "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abc.default-esr\nDefault=1\n\n"
                    "[Profile2]\nName=gone\nIsRelative=1\nPath=missing.profile\n\n[General]\nVersion=2\n")
        with open(os.path.join(older, "profiles.ini"), "w") as f:
            f.write(f"[Profile0]\nName=old\nIsRelative=1\nPath=old.default\n\n"
                    f"[Profile1]\nName=abs\nIsRelative=0\nPath={absolute}\n")
        nssdb = os.path.join(self.home, ".pki", "nssdb")

        rc, out = self.harbseal("--install-trust")
        self.assertEqual(rc, 0, out)
        self.assertIn(f"Chromium and other NSS programs ({nssdb}): created the database, added the authority", out)
        for profile in profiles:
            self.assertIn(f"({profile}): added the authority", out)
            self.assertRegex(certutil_list(profile), NICKNAME + r" +C,,")
        self.assertNotIn("missing.profile", out)
        self.assertRegex(certutil_list(nssdb), NICKNAME + r" +C,,")
        self.assertEqual(os.stat(nssdb).st_mode & 0o777, 0o700)
        # The authority is the one that issued the agent's certificate.
        authority = os.path.join(self.home, ".config", "harbseal", "localhost-ca.crt.pem")
        exported = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb, "-n", NICKNAME, "-a"],
                                  capture_output=True, text=True, check=True).stdout
        with open(authority) as f:
            self.assertEqual("".join(exported.split()), "".join(f.read().split()))

        rc, again = self.harbseal("--install-trust")
        self.assertEqual(rc, 0, again)
        self.assertEqual(again.count("already trusts the authority, nothing changed"), 5, again)
        self.assertEqual(certutil_list(nssdb).count(NICKNAME), 1)

        rc, out = self.harbseal("--doctor")
        for folder in [nssdb, *profiles]:
            self.assertIn(f"({folder}): trusted\n", out)

        rc, removed = self.harbseal("--remove-trust")
        self.assertEqual(rc, 0, removed)
        self.assertEqual(removed.count("removed the authority"), 5, removed)
        # The shared database the install made goes again, with the folders made for it;
        # the Firefox profiles keep theirs.
        self.assertIn(f"({nssdb}): removed the authority; removed the database --install-trust had created, "
                      "empty now", removed)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".pki")))
        for folder in profiles:
            self.assertNotIn(NICKNAME, certutil_list(folder))
        rc, removed = self.harbseal("--remove-trust")
        self.assertIn(f"({nssdb}): no database, nothing to remove", removed)
        self.assertEqual(removed.count("did not hold the authority, nothing changed"), 4, removed)

    def test_remove_keeps_a_database_that_holds_more(self):
        """A created database stays when it holds something else; one the user made stays
        in any case; the nickname of trust by hand goes with the agent's."""
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        authority = os.path.join(self.home, ".config", "harbseal", "localhost-ca.crt.pem")
        other, kept = (os.path.join(self.tmp, name + ".pem") for name in ("other", "kept"))
        for name, path in [("other", other), ("kept", kept)]:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", os.path.join(self.tmp, name + ".key"), "-out", path,
                            "-subj", "/CN=" + name, "-days", "2"], check=True, capture_output=True)
        # (made by, what else it holds: a certificate, a card's module)
        for made_by, extra in [("install", "certificate"), ("install", "module"), ("user", None)]:
            with self.subTest(made_by=made_by, extra=extra):
                shutil.rmtree(os.path.join(self.home, ".pki"), ignore_errors=True)
                if made_by == "user":
                    os.makedirs(nssdb)
                    subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True,
                                   capture_output=True)
                rc, out = self.harbseal("--install-trust")
                self.assertEqual(rc, 0, out)
                # Trust by hand as earlier instructions had it, under the older nickname.
                subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-t", "C,,", "-n", "harbseal", "-i", other],
                               check=True, capture_output=True)
                if extra == "certificate":
                    subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-t", ",,", "-n", "kept", "-i", kept],
                                   check=True, capture_output=True)
                elif extra == "module":
                    subprocess.run(["modutil", "-dbdir", "sql:" + nssdb, "-add", "card", "-libfile", SOFTHSM,
                                    "-force"], check=True, capture_output=True)
                rc, out = self.harbseal("--remove-trust")
                self.assertEqual(rc, 0, out)
                self.assertIn(f"({nssdb}): removed the authority\n", out)
                listed = certutil_list(nssdb)
                self.assertNotIn(NICKNAME, listed)
                self.assertNotRegex(listed, r"(?m)^harbseal ")
                self.assertEqual("kept" in listed, extra == "certificate", listed)
                self.assertTrue(os.path.exists(os.path.join(nssdb, "cert9.db")))

        # An entry of the older nickname goes at install, so that one entry remains.
        shutil.rmtree(os.path.join(self.home, ".pki"), ignore_errors=True)
        os.makedirs(nssdb)
        subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True, capture_output=True)
        subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-t", "C,,", "-n", "harbseal", "-i", authority],
                       check=True, capture_output=True)
        rc, out = self.harbseal("--install-trust")
        self.assertIn(f"({nssdb}): removed the entry named \"harbseal\", added the authority", out)
        listed = certutil_list(nssdb)
        self.assertRegex(listed, NICKNAME + r" +C,,")
        self.assertNotRegex(listed, r"(?m)^harbseal ")

    def test_doctor_judges_card_modules_and_names_a_missing_firefox_profile(self):
        self.assertEqual(self.harbseal("--install-trust")[0], 0)
        # A card module registered with p11-kit by this user.
        modules = os.path.join(self.home, ".config", "pkcs11", "modules")
        os.makedirs(modules)
        with open(os.path.join(modules, "test-card.module"), "w") as f:
            f.write(f"module: {SOFTHSM}\n")
        config = os.path.join(self.tmp, "settings.properties")
        # (Card.p11kit, the card module line)
        cases = [("true", "Card module: /nonexistent/module.so is not installed (only that vendor's cards need it); "
                          "cards are read through the modules registered with p11-kit"),
                 ("false", "Card module: none usable: /nonexistent/module.so not found (Card.module, Card.installDir "
                           "/opt/quellmar/sealdock/) -- fix: ")]
        for p11kit, line in cases:
            with self.subTest(p11kit=p11kit):
                with open(config, "w") as f:
                    f.write(f"Card.module = /nonexistent/module.so\nCard.p11kit = {p11kit}\n")
                out = self.harbseal(f"--config={config}", "--doctor")[1]
                [shown] = [x for x in out.splitlines() if x.startswith("Card module:")]
                self.assertTrue(shown.startswith(line), shown)
                self.assertEqual(" -- fix: " in shown, p11kit == "false", shown)
                # Nothing but the Chromium database here: Firefox has not made its profile yet.
                self.assertIn("Trust in Firefox: no Firefox profile yet (Firefox makes one when it first starts; "
                              "then run harbseal --install-trust)", out)

    def test_an_older_identity_is_replaced(self):
        rc, out = self.harbseal("--install-trust")
        self.assertEqual(rc, 0, out)
        config = os.path.join(self.home, ".config", "harbseal")
        for name in os.listdir(config):
            if name.startswith("localhost"):
                os.remove(os.path.join(config, name))
        rc, out = self.harbseal("--install-trust")
        self.assertIn("Made the agent's identity", out)
        self.assertIn("replaced an older entry, added the authority", out)
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        self.assertEqual(certutil_list(nssdb).count(NICKNAME), 1)

    def test_without_certutil(self):
        self.env["PATH"] = os.path.join(self.tmp, "empty-path")
        rc, out = self.harbseal("--install-trust")
        self.assertEqual(rc, 69)
        self.assertIn("certutil not found: install it with: sudo apt install libnss3-tools", out)


class Doctor(unittest.TestCase):
    def test_each_line_says_what_to_fix(self):
        srv = Server(config={"Card.module": "/nonexistent/module.so"})
        try:
            home = os.path.join(srv.tmp, "home")
            os.makedirs(home)
            srv.env["HOME"] = home
            srv.env["PATH"] = os.path.join(srv.tmp, "no-tools") + ":/usr/bin:/bin"
            # No pcscd behind this socket: the doctor names the service and how to start it.
            srv.env["PCSCLITE_CSOCK_NAME"] = os.path.join(srv.tmp, "no-pcscd.comm")

            def doctor():
                return subprocess.run([BIN, f"--config={srv.config_file}", "--doctor"], cwd=srv.cwd, env=srv.env,
                                      capture_output=True, text=True, timeout=120)

            done = doctor()
            self.assertEqual(done.returncode, 1)
            lines = done.stdout.splitlines()
            config_home = srv.config_home
            self.assertIn(f"Settings: read {srv.config_file}", lines)
            self.assertIn(f"Identity: {config_home}/harbseal/localhost.crt.pem does not exist yet -- fix: "
                          "harbseal --install-trust (it makes the identity), or start the agent once", lines)
            self.assertIn(f"Port {srv.port}: nothing listens -- fix: systemctl --user enable --now harbseal.socket "
                          "(or harbseal.service), or run harbseal", lines)
            self.assertIn(f"Approved origins: none (in {config_home}/harbseal/origins.txt)", lines)
            self.assertIn("Card module: none usable: /nonexistent/module.so not found (Card.module, Card.installDir "
                          "/opt/quellmar/sealdock/) -- fix: install your card's PKCS#11 module (the vendor's, or "
                          "opensc-pkcs11 for many cards) or set Card.module to its path; certificate files "
                          "(type \"0\") need no card module", lines)
            self.assertIn("pcscd: not running, so no card reader can be seen: Service not available. (0x8010001d) "
                          "-- fix: sudo systemctl start pcscd.socket (and enable it: sudo systemctl enable --now "
                          "pcscd.socket; not installed: sudo apt install pcscd)", lines)
            self.assertIn("Card modules registered with p11-kit: not used (Card.p11kit = false)", lines)
            self.assertTrue(lines[-1].startswith("Hint: pages of public sites need the browser's permission"))

            srv.start()
            subprocess.run([BIN, f"--config={srv.config_file}", f"--allow-origin=https://app.example"],
                           cwd=srv.cwd, env=srv.env, capture_output=True, check=True)
            out = doctor().stdout
            self.assertIn(f"Port {srv.port}: listening, held by harbseal (pid {srv.proc.pid})\n", out)
            self.assertRegex(out, rf"Identity: {config_home}/harbseal/localhost.crt.pem \(issued by "
                                  rf"{config_home}/harbseal/localhost-ca.crt.pem\), valid until 21\d\d-\d\d-\d\d\n")
            self.assertIn("Approved origins: https://app.example (in ", out)
        finally:
            srv.cleanup()


if __name__ == "__main__":
    unittest.main()
