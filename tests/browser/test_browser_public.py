"""The client in a page that Debian's chromium treats as a public site's
(--ip-address-space-overrides), as a real portal's pages are: local network access
refused gives LOCAL_NETWORK_ACCESS_DENIED; granted, every call works."""

import socket
import threading
import unittest

from browser_env import ALICE, USER, BrowserRun

DATA = "signed from a public site"
XML = '<?xml version="1.0" encoding="UTF-8"?><order id="o1"><item>seal</item></order>'


class DropFirstConnection:
    """A port on 127.0.0.1 that passes connections through to `port` but ends the first
    one after its TLS handshake, when the browser sends its request: a connection the
    agent closed while the browser asked its user. (A connection that fails before
    or during its handshake is one the browser tries again by itself.)"""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            upstream = socket.create_connection(("127.0.0.1", self.target))
            # TLS 1.3: the client's Finished is its first encrypted record, its request
            # the second.
            cut_at = 2 if self.accepted == 1 else None
            threading.Thread(target=self._pipe, args=(client, upstream, cut_at), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, None), daemon=True).start()

    @staticmethod
    def _pipe(source, sink, cut_at):
        """Copies source to sink; with `cut_at`, ends both before the cut_at-th TLS
        application data record."""
        pending = b""
        seen = 0
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if cut_at is None:
                    sink.sendall(data)
                    continue
                pending += data
                while len(pending) >= 5 and len(pending) >= 5 + int.from_bytes(pending[3:5], "big"):
                    size = 5 + int.from_bytes(pending[3:5], "big")
                    record, pending = pending[:size], pending[size:]
                    if record[0] == 23:
                        seen += 1
                        if seen == cut_at:
                            return
                    sink.sendall(record)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


class PublicSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = BrowserRun()
        # Runs even when the rest of the set-up fails, so no agent is left running.
        cls.addClassCleanup(cls.env.stop)
        params = cls.env.params(data=DATA, xml=XML)
        cls.denied = cls.env.drive(["publicScenario"], params, public_site=True, permission="denied")
        cls.granted = cls.env.drive(["publicScenario", "clientScenario", "messageScenario"], params,
                                    public_site=True, permission="granted")
        cls.prompt = cls.env.drive(["promptScenario"], params, permission="granted", portal_host="portal.test")
        cls.flaky = DropFirstConnection(cls.env.server.port)
        cls.addClassCleanup(cls.flaky.close)
        cls.retry = cls.env.drive(["retryScenario"], cls.env.params(flakyUrl=f"wss://localhost:{cls.flaky.port}"),
                                  permission="granted", portal_host="portal.test")

    def test_denied_permission_is_told_apart(self):
        out = self.denied["publicScenario"]
        self.assertEqual((out["permissionBefore"], out["permissionAfter"]), ("denied", "denied"))
        for route, error in out["calls"].items():
            with self.subTest(route=route):
                self.assertEqual(error["code"], "LOCAL_NETWORK_ACCESS_DENIED", error)
                # Named as Chromium names the row of its site settings.
                self.assertIn("permission to reach apps on this device is denied", error["message"])
                self.assertIn('"Apps on device": Allow', error["message"])
                self.assertIn('set "Apps on device" to Allow', error["localMessage"])
        self.assertEqual(out["status"], {"state": "allow", "localNetworkAccess": "denied", "agent": None,
                                         "error": "LOCAL_NETWORK_ACCESS_DENIED"})

    def test_granted_permission_lets_every_call_through(self):
        out = self.granted["publicScenario"]
        self.assertEqual((out["permissionBefore"], out["permissionAfter"]), ("granted", "granted"))
        self.assertEqual(out["calls"], {"version": None, "list": None, "sign": None})
        self.assertEqual(out["status"]["state"], "ready")
        self.assertEqual(out["status"]["agent"]["approved"], True)

        scenario = self.granted["clientScenario"]
        self.assertEqual(scenario["problems"], [])
        self.assertEqual(scenario["list"]["deviceList"], [{"filename": USER}])
        self.assertEqual(scenario["sign"]["signer"], ALICE)
        self.assertEqual((scenario["verify"]["verifyResult"], scenario["p7Verify"]["data"]), (True, DATA))
        self.assertEqual(scenario["wrongPin"]["code"], "EM0006")
        self.assertEqual(len(scenario["parallel"]["echoes"]), 20)
        self.assertEqual(scenario["abort"]["fifthResult"], "fifth")
        # With the permission granted, an agent that is not there is unreachable again.
        self.assertEqual(scenario["unreachable"]["code"], "UNREACHABLE")
        self.assertEqual(scenario["status"]["localNetworkAccess"], "granted")

        messages = self.granted["messageScenario"]
        for name in ["qmEnvelope", "qmDeEnvelope", "qmP7Sign", "qmP7Verify", "xmlSign", "xmlVerify"]:
            with self.subTest(name=name):
                self.assertNotIn("failure", messages[name], messages[name])
        self.assertEqual(messages["xmlVerify"]["data"], "Verify Success")

    def test_open_prompt_is_waited_for(self):
        out = self.prompt["promptScenario"]
        self.assertEqual(out["host"], "portal.test")
        # The call timed out only after the user had answered, not while asked.
        self.assertEqual(out["failure"]["code"], "TIMEOUT", out)
        self.assertIsNotNone(out["answeredAt"], "the call gave up while the user was still asked")
        self.assertGreater(out["failure"]["ms"], out["answeredAt"], out)


    def test_a_connection_lost_while_the_user_was_asked_is_tried_again(self):
        out = self.retry["retryScenario"]
        self.assertEqual(out.get("failure"), None, out)
        self.assertEqual(out["echo"], '{"data":"after the question"}')
        # The client tried once more: two WebSockets of the page, two connections.
        self.assertEqual((out["created"], self.flaky.accepted), (2, 2))


if __name__ == "__main__":
    unittest.main()
