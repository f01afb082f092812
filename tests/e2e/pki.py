"""Test PKI made at run time: a CA, user certificate files and a partner store laid out
as a certificate folder, with keys that never leave the temporary folder."""

import datetime
import os
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier

ONE_DAY = datetime.timedelta(days=1)

USAGES = ("digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
          "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only")


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def der_element(tag, content):
    assert len(content) < 128
    return bytes([tag, len(content)]) + content


def directory_attributes(count):
    """A subjectDirectoryAttributes value with `count` attributes, values ID0, ID1, ..."""
    attributes = b""
    for i in range(count):
        oid = der_element(0x06, b"\x55\x04" + bytes([60 + i]))
        value = der_element(0x13, f"ID{i}".encode())
        attributes += der_element(0x30, oid + der_element(0x31, value))
    return der_element(0x30, attributes)


class Identity:
    def __init__(self, key, cert):
        self.key = key
        self.cert = cert

    @property
    def serial_hex(self):
        text = format(self.cert.serial_number, "X")
        return text if len(text) % 2 == 0 else "0" + text

    def sign(self, data, digest=hashes.SHA256()):
        return self.key.sign(data, padding.PKCS1v15(), digest)


def issue(subject, issuer=None, usages=("digital_signature",), ca=False, serial=None,
          not_before=None, not_after=None, directory_count=0, digest=hashes.SHA256(), key=None,
          extensions=()):
    """`subject` is a list of (oid, value); self-signed when `issuer` is None; `extensions`
    are further (extension, critical) pairs."""
    key = key or new_key()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    name = x509.Name([x509.NameAttribute(oid, value) for oid, value in subject])
    builder = (x509.CertificateBuilder()
               .subject_name(name)
               .issuer_name(issuer.cert.subject if issuer else name)
               .public_key(key.public_key())
               .serial_number(serial or x509.random_serial_number())
               .not_valid_before(not_before or now - ONE_DAY)
               .not_valid_after(not_after or now + 365 * ONE_DAY))
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
    if usages is not None:
        flags = {u: u in usages for u in USAGES}
        builder = builder.add_extension(x509.KeyUsage(**flags), True)
    if directory_count:
        builder = builder.add_extension(
            x509.UnrecognizedExtension(ObjectIdentifier("2.5.29.9"),
                                       directory_attributes(directory_count)), False)
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical)
    cert = builder.sign(issuer.key if issuer else key, digest)
    return Identity(key, cert)


def write_pem(path, identity=None, certs=(), with_key=True):
    with open(path, "wb") as f:
        if identity and with_key:
            f.write(identity.key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        if identity:
            f.write(identity.cert.public_bytes(serialization.Encoding.PEM))
        for cert in certs:
            f.write(cert.cert.public_bytes(serialization.Encoding.PEM))


def write_pfx(path, password, identity=None, cas=(), legacy=False, name=None):
    """Writes a PKCS#12 file with the openssl CLI (the older algorithms with legacy)."""
    pem = path + ".pem"
    write_pem(pem, identity, [] if identity else cas)
    args = ["openssl", "pkcs12", "-export", "-in", pem, "-out", path,
            "-passout", "pass:" + password]
    if identity is None:
        args.append("-nokeys")
    elif cas:
        extra = path + ".ca.pem"
        write_pem(extra, certs=cas)
        args += ["-certfile", extra]
    if name:
        args += ["-name", name]
    if legacy:
        args.append("-legacy")
    try:
        subprocess.run(args, check=True, capture_output=True)
    finally:
        for leftover in (pem, path + ".ca.pem"):
            if os.path.exists(leftover):
                os.remove(leftover)


def cn(value):
    return [(NameOID.COMMON_NAME, value)]
