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

    def __init__(self, folder, label="MOICA TEST CARD", digest=hashes.SHA256(), keyx=True, sign_key=None,
                 keyx_key=None, generate_sign=None):
        """`sign_key`, `keyx_key`: the key pairs to import (RSA 2048 when None).
        `generate_sign`: a pkcs11-tool key type ("rsa:2048", "EC:prime256v1") for a
        signing key made on the token itself, one that asks for its PIN before each
        signature (CKA_ALWAYS_AUTHENTICATE); its certificate is issued for it."""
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
        if generate_sign:
            self.sign = self._generate(subject, generate_sign, digest)
        else:
            self.sign = pki.issue(subject, self.ca, usages=("digital_signature", "content_commitment"),
                                  digest=digest, key=sign_key)
            self._put(self.sign, SIGN_ID, "SIGN")
        self.keyx = pki.issue(subject, self.ca, usages=("key_encipherment", "data_encipherment"), key=keyx_key)
        if keyx:
            self._put(self.keyx, KEYX_ID, "KEYX")
        listing = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "-L"], check=True,
                                 capture_output=True, text=True, env=self.env).stdout
        self.serial = next(line.split(":", 1)[1].strip() for line in listing.splitlines()
                           if line.strip().startswith("serial num"))

    def _generate(self, subject, key_type, digest):
        """A key pair made on the token that asks for its PIN before each use, and a
        certificate for its public key (the private key never leaves the token)."""
        run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", self.label, "--login", "--pin", USER_PIN,
             "--keypairgen", "--key-type", key_type, "--always-auth", "--id", SIGN_ID, "--label", "SIGN"], self.env)
        public_der = os.path.join(self.folder, "SIGN.pub.der")
        run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", self.label, "--read-object", "--type", "pubkey",
             "--id", SIGN_ID, "-o", public_der], self.env)
        with open(public_der, "rb") as f:
            public = serialization.load_der_public_key(f.read())

        class OnToken:
            def public_key(self):
                return public

        identity = pki.issue(subject, self.ca, usages=("digital_signature", "content_commitment"), digest=digest,
                             key=OnToken())
        cert_der = os.path.join(self.folder, "SIGN.cert.der")
        with open(cert_der, "wb") as f:
            f.write(identity.cert.public_bytes(serialization.Encoding.DER))
        run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", self.label, "--login", "--pin", USER_PIN,
             "--write-object", cert_der, "--type", "cert", "--id", SIGN_ID, "--label", "SIGN"], self.env)
        return identity

    def put_certificate(self, identity, key_id, label):
        """A certificate object without a key, as cards carry their issuers'."""
        cert_der = os.path.join(self.folder, label + ".cert.der")
        with open(cert_der, "wb") as f:
            f.write(identity.cert.public_bytes(serialization.Encoding.DER))
        run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", self.label, "--login",
             "--pin", USER_PIN, "--write-object", cert_der, "--type", "cert", "--id", key_id,
             "--label", label], self.env)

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
