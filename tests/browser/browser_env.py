"""What the browser tests share: a running agent with a user's certificate files, a
partner store and a SoftHSM2 card; a temporary HOME whose NSS database trusts the
agent's certificate through harbseal --install-trust (never --ignore-certificate-errors);
an application page served from another origin; and a run of drive.mjs in Debian's
chromium through playwright-core."""

import functools
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from cryptography.x509.oid import NameOID  # noqa: E402

import pki  # noqa: E402
from card_token import SOFTHSM, SoftHsmCard  # noqa: E402
from harness import BIN, SOURCE, Server, free_port  # noqa: E402

BUILD = os.environ.get("HARBSEAL_BUILD") or os.path.join(SOURCE, "build")
CHROMIUM = "/usr/bin/chromium"
PIN = "browser-pass-1"
USER = "alice"
ALICE = "CN=Alice Browser, O=Harbour, C=TW"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class BrowserRun:
    """The agent and the pages for one test class. `stop()` ends everything."""

    def __init__(self, config=None, env=None):
        """`config` and `env` add to the agent's configuration and environment."""
        self.tmp = tempfile.mkdtemp(prefix="harbseal-browser-")
        self.extra_config = config or {}
        self.extra_env = env or {}
        try:
            self._make_files()
            self._start_agent()
            self._trust_agent_certificate()
            self._serve_application_page()
            self._listen_without_answering()
        except BaseException:
            self.stop()
            raise

    def _make_files(self):
        self.card = SoftHsmCard(os.path.join(self.tmp, "hsm"))
        self.ca = pki.issue(pki.cn("Harbour Browser CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                   (NameOID.COMMON_NAME, "Alice Browser")]
        self.auth = pki.issue(subject, self.ca, usages=("digital_signature", "content_commitment"))
        self.conf = pki.issue(subject, self.ca, usages=("key_encipherment", "data_encipherment"))
        q = os.path.join(self.tmp, "appdata", "quellmar")
        os.makedirs(os.path.join(q, USER))
        pki.write_pfx(os.path.join(q, USER, f"Auth_{USER}.pfx"), PIN, self.auth, cas=[self.ca])
        pki.write_pfx(os.path.join(q, USER, f"Conf_{USER}.pfx"), PIN, self.conf, cas=[self.ca])
        # The partner store trusts the CA and holds the user's own certificates as
        # partners, so that the user's signatures verify and envelopes reach the user.
        pki.write_pfx(os.path.join(q, "TP.pfx"), "", None, cas=[self.ca, self.auth, self.conf])

    def _start_agent(self):
        self.server = Server(config={
            "CertificateFolders.appData": os.path.join(self.tmp, "appdata"),
            "Card.module": SOFTHSM,
            "HTMLFile.installDir": os.path.join(BUILD, "web") + "/",
            # Pages of other origins are what these tests are about.
            "WebSocketServer.allowedOrigins": "*",
            **self.extra_config,
        }, env={"SOFTHSM2_CONF": self.card.conf, **self.extra_env}).start()
        self.agent_url = f"wss://localhost:{self.server.port}"
        self.console_url = f"https://localhost:{self.server.port}/"

    def _trust_agent_certificate(self):
        """A fresh HOME trusts the agent through harbseal --install-trust alone."""
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        env = dict(self.server.env, HOME=self.home)
        done = subprocess.run([BIN, f"--config={self.server.config_file}", "--install-trust"], env=env,
                              cwd=self.server.cwd, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"harbseal --install-trust ended with {done.returncode}:\n{done.stdout}{done.stderr}")

    def _serve_application_page(self):
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        for page in ["app.html", "app-module.html"]:
            shutil.copy(os.path.join(HERE, page), site)
        for client in ["harbseal.js", "harbseal.mjs"]:
            shutil.copy(os.path.join(SOURCE, "web", client), site)
        handler = functools.partial(QuietHandler, directory=site)
        self.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.site.serve_forever, daemon=True).start()
        self.app_url = f"http://127.0.0.1:{self.site.server_address[1]}/app.html"
        self.module_url = f"http://127.0.0.1:{self.site.server_address[1]}/app-module.html"

    def _listen_without_answering(self):
        # A port that accepts connections and never answers: an agent that hangs.
        self.hang = socket.socket()
        self.hang.bind(("127.0.0.1", 0))
        self.hang.listen(16)
        self.hang_url = f"wss://localhost:{self.hang.getsockname()[1]}"

    def params(self, **more):
        return dict(agentUrl=self.agent_url, user=USER, pin=PIN, userSerial=self.auth.serial_hex,
                    confSerial=self.conf.serial_hex, deadUrl=f"wss://localhost:{free_port()}",
                    hangUrl=self.hang_url, **more)

    def drive(self, steps, params=None, screenshot=None, timeout=600, public_site=False, permission=None,
              portal_host=None):
        """Runs drive.mjs with these steps in one chromium; returns its results. With
        `public_site` chromium treats the application page as a public site's, and
        `permission` ("granted", "denied") is its local network access permission;
        `portal_host` is a public site's name the application page is opened under.
        The step "consoleAgentGone" has the agent stopped while the console shows it."""
        stop_marker = os.path.join(self.tmp, "stop-agent")
        job = dict(home=self.home, consoleUrl=self.console_url, appUrl=self.app_url, moduleUrl=self.module_url,
                   user=USER, pin=PIN, publicSite=public_site, permission=permission, stopMarker=stop_marker,
                   portalHost=portal_host,
                   steps=steps, params=params or self.params(), screenshot=screenshot)
        job_file = os.path.join(self.tmp, "job.json")
        with open(job_file, "w") as f:
            json.dump(job, f)
        finished = threading.Event()

        def stop_agent_when_asked():
            while not finished.wait(0.2):
                if os.path.exists(stop_marker):
                    self.server.stop()
                    return

        watcher = threading.Thread(target=stop_agent_when_asked, daemon=True)
        watcher.start()
        try:
            done = subprocess.run(["node", os.path.join(HERE, "drive.mjs"), job_file], cwd=HERE,
                                  capture_output=True, text=True, timeout=timeout)
        finally:
            finished.set()
            watcher.join()
        if done.returncode != 0 or not done.stdout.strip():
            raise AssertionError(f"drive.mjs ended with {done.returncode}:\n{done.stderr}\n{done.stdout}")
        results = json.loads(done.stdout.strip().splitlines()[-1])
        if "failure" in results:
            raise AssertionError("the browser run failed: " + results["failure"] + "\nagent log:\n"
                                 + self.server.stderr()[-3000:])
        return results

    def stop(self):
        hang = getattr(self, "hang", None)
        if hang:
            hang.close()
        site = getattr(self, "site", None)
        if site:
            site.shutdown()
            site.server_close()
        server = getattr(self, "server", None)
        try:
            if server:
                server.cleanup()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)
