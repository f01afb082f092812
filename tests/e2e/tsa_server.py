"""A time-stamp authority of the tests' own on 127.0.0.1: each POST is handed to
`openssl ts -reply` with a PKI made at run time. `mode` chooses how it answers:
"good"; "refused" (status rejection, no token); "wrong-nonce" (the request's nonce is
changed before it is answered); "noncritical" (the token is signed with a certificate whose timeStamping key usage is
not critical; `openssl ts -reply` refuses such a signer, so a good token's TSTInfo is
signed again with `openssl cms -sign -cades`)."""

import http.server
import os
import ipaddress
import ssl
import subprocess
import threading

from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID

import pki

CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def der(tag, content):
    """A DER element of any length."""
    if len(content) < 128:
        length = bytes([len(content)])
    else:
        size = (len(content).bit_length() + 7) // 8
        length = bytes([0x80 | size]) + len(content).to_bytes(size, "big")
    return bytes([tag]) + length + content


def der_children(data):
    """(tag, start, header length, content length) of each element in `data`."""
    at = 0
    while at < len(data):
        tag, first = data[at], data[at + 1]
        if first < 128:
            header, length = 2, first
        else:
            size = first & 0x7F
            header, length = 2 + size, int.from_bytes(data[at + 2:at + 2 + size], "big")
        yield tag, at, header, length
        at += header + length


def change_nonce(request):
    """The TimeStampReq with the last byte of its nonce (the INTEGER after the
    version) changed."""
    tag, _, header, length = next(der_children(request))
    assert tag == 0x30
    integers = [(at, h, n) for t, at, h, n in der_children(request[header:header + length]) if t == 0x02]
    assert len(integers) == 2, "the request carries no nonce"
    at, h, n = integers[1]
    last = header + at + h + n - 1
    return request[:last] + bytes([request[last] ^ 0x01]) + request[last + 1:]


def tsa_certificate(issuer, key, critical):
    return pki.issue(pki.cn("Harbour TSA"), issuer, key=key,
                     extensions=[(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), critical)])


def server_certificate(issuer):
    """A TLS server certificate for the address 127.0.0.1."""
    return pki.issue(pki.cn("127.0.0.1"), issuer, usages=None, extensions=[
        (x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)])


class TimestampAuthority:
    def __init__(self, folder, tls=False):
        """With `tls` the authority is served over https with a certificate for
        127.0.0.1 under `tls_root_file`."""
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.root = pki.issue(pki.cn("Harbour TSA Root"), ca=True, usages=("key_cert_sign", "crl_sign"))
        key = pki.new_key()
        self.signer = tsa_certificate(self.root, key, critical=True)
        self.noncritical = tsa_certificate(self.root, key, critical=False)
        self.root_file = self.path("tsa-root.pem")
        pki.write_pem(self.root_file, certs=[self.root], with_key=False)
        self.signer_file = self.path("tsa.pem")
        pki.write_pem(self.signer_file, self.signer)
        self.noncritical_file = self.path("tsa-noncritical.pem")
        pki.write_pem(self.noncritical_file, self.noncritical)
        with open(self.path("serial"), "w") as f:
            f.write("01\n")
        self.config = self.path("tsa.cnf")
        with open(self.config, "w") as f:
            f.write(CONFIG.format(serial=self.path("serial")))
        self.mode = "good"
        self.requests = 0
        self.lock = threading.Lock()
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = authority.answer(body)
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if tls:
            scheme = "https"
            self.tls_root_file, server_file = self.path("tls-root.pem"), self.path("tls-server.pem")
            tls_root = pki.issue(pki.cn("Harbour TLS Root"), ca=True, usages=("key_cert_sign",))
            pki.write_pem(self.tls_root_file, certs=[tls_root], with_key=False)
            pki.write_pem(server_file, server_certificate(tls_root))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(server_file)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}/tsa"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def answer(self, request):
        with self.lock:
            self.requests += 1
            if self.mode == "refused":
                # TimeStampResp with PKIStatusInfo rejection (2) and no token.
                return der(0x30, der(0x30, b"\x02\x01\x02"))
            if self.mode == "wrong-nonce":
                request = change_nonce(request)
            query, reply = self.path("query.tsq"), self.path("reply.tsr")
            with open(query, "wb") as f:
                f.write(request)
            self.run("ts", "-reply", "-config", self.config, "-queryfile", query,
                     "-signer", self.signer_file, "-inkey", self.signer_file, "-out", reply)
            with open(reply, "rb") as f:
                response = f.read()
            if self.mode == "noncritical":
                response = self.signed_again(reply)
            return response

    def signed_again(self, reply):
        token, info, resigned = self.path("token.der"), self.path("tstinfo.der"), self.path("token2.der")
        self.run("ts", "-reply", "-in", reply, "-token_out", "-out", token)
        self.run("cms", "-verify", "-inform", "DER", "-in", token, "-noverify", "-out", info)
        self.run("cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", info,
                 "-econtent_type", "id-smime-ct-TSTInfo", "-signer", self.noncritical_file,
                 "-inkey", self.noncritical_file, "-md", "sha256", "-cades", "-nosmimecap", "-out", resigned)
        with open(resigned, "rb") as f:
            # TimeStampResp: status granted, then the token.
            return der(0x30, der(0x30, b"\x02\x01\x00") + f.read())

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port_url():
    """An http address on 127.0.0.1 where nothing listens (a TSA that is down)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/tsa"
