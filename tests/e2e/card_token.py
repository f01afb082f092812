"""A SoftHSM2 token that plays the citizen card in the end-to-end tests: a private
configuration and token folder, a signing key pair with its certificate under the
CKA_ID "SIGN" and an encipherment pair under "KEYX", all made at test time."""

import os
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

import pki

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
USER_PIN = "123456"
SO_PIN = "87654321"
SIGN_ID = "5349474e"
KEYX_ID = "4b455958"


def run(args, env):
    subprocess.run(args, check=True, capture_output=True, env=env)


class SoftHsmCard:
    """`folder` receives softhsm2.conf and the token directory."""

    def __init__(self, folder, label="MOICA TEST CARD", digest=hashes.SHA256(), keyx=True):
        self.folder = folder
        tokens = os.path.join(folder, "tokens")
        os.makedirs(tokens, exist_ok=True)
        self.conf = os.path.join(folder, "softhsm2.conf")
        with open(self.conf, "w") as f:
            f.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
        self.env = dict(os.environ, SOFTHSM2_CONF=self.conf)
        run(["softhsm2-util", "--init-token", "--free", "--label", label,
             "--so-pin", SO_PIN, "--pin", USER_PIN], self.env)
        self.label = label
        self.ca = pki.issue(pki.cn("Card Test CA"), ca=True, usages=("key_cert_sign", "crl_sign"))
        subject = [(NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Harbour"),
                   (NameOID.COMMON_NAME, "Card Holder")]
        self.sign = pki.issue(subject, self.ca, usages=("digital_signature", "content_commitment"),
                              digest=digest)
        self.keyx = pki.issue(subject, self.ca, usages=("key_encipherment", "data_encipherment"))
        self._put(self.sign, SIGN_ID, "SIGN")
        if keyx:
            self._put(self.keyx, KEYX_ID, "KEYX")
        listing = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "-L"], check=True,
                                 capture_output=True, text=True, env=self.env).stdout
        self.serial = next(line.split(":", 1)[1].strip() for line in listing.splitlines()
                           if line.strip().startswith("serial num"))

    def _put(self, identity, key_id, label):
        key_pem = os.path.join(self.folder, label + ".key.pem")
        cert_der = os.path.join(self.folder, label + ".cert.der")
        with open(key_pem, "wb") as f:
            f.write(identity.key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        with open(cert_der, "wb") as f:
            f.write(identity.cert.public_bytes(serialization.Encoding.DER))
        run(["softhsm2-util", "--import", key_pem, "--token", self.label, "--id", key_id,
             "--label", label, "--pin", USER_PIN], self.env)
        run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", self.label, "--login",
             "--pin", USER_PIN, "--write-object", cert_der, "--type", "cert", "--id", key_id,
             "--label", label], self.env)
        os.remove(key_pem)


def call(server, path, params, timeout=60):
    """The parsed answer of one exchange with the server."""
    return server.call(path, params, timeout)
