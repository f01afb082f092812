"""WebSocket frames as RFC 6455 has them, and HTTP as the status page speaks it:
frames a client must not send end the connection with close code 1002; an HTTP/1.0
request gets an answer without chunks; a kept-alive connection serves a few requests."""

import os
import socket
import struct
import unittest

from harness import Server, client_tls_context, read_head
from test_security import upgrade


def connect(server):
    return client_tls_context().wrap_socket(socket.create_connection(("127.0.0.1", server.port), timeout=30))


def frame(first_byte, payload, masked=True):
    mask = os.urandom(4) if masked else b""
    length = len(payload)
    header = bytes([first_byte])
    if length < 126:
        header += bytes([(0x80 if masked else 0) | length])
    else:
        header += bytes([(0x80 if masked else 0) | 126]) + struct.pack("!H", length)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if masked else payload
    return header + mask + body


def close_code(sock, rest):
    """The code of the server's close frame (None when the server sent none)."""
    data = rest
    sock.settimeout(30)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (OSError, ConnectionResetError):
        pass
    while len(data) >= 2:
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        if opcode == 0x8:
            return struct.unpack("!H", data[2:4])[0] if length >= 2 else None
        data = data[2 + length:]
    return None


class Protocols(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_frames_a_client_must_not_send_close_with_1002(self):
        request = b'{"data":"x"}'
        for name, data, code in [
                ("masked text frame", frame(0x81, request), 1000),
                ("unmasked text frame", frame(0x81, request, masked=False), 1002),
                ("RSV1 without an extension", frame(0x81 | 0x40, request), 1002),
                ("RSV3 without an extension", frame(0x81 | 0x10, request), 1002),
                ("reserved data opcode 3", frame(0x83, request), 1002),
                ("reserved control opcode 0xB", frame(0x8B, b""), 1002),
                ("fragmented ping", frame(0x09, b"p"), 1002),
                ("ping longer than 125 bytes", frame(0x89, b"p" * 126), 1002),
                # Frames a browser never sends here are no request.
                ("ping holding a request", frame(0x89, request), 1002),
                ("pong holding a request", frame(0x8A, request), 1002),
                ("continuation without a message", frame(0x80, request), 1002),
                ("first byte 0x00, masked", frame(0x00, request), 1002),
                ("first byte 0x00, unmasked", frame(0x00, request, masked=False), 1002),
                ("a new message inside a fragmented one", frame(0x01, b'{"data":') + frame(0x81, b'"x"}'), 1002)]:
            with self.subTest(name):
                status, _, sock = upgrade(self.server)
                self.assertEqual(status, 101)
                sock.sendall(data)
                self.assertEqual(close_code(sock, b""), code)
                sock.close()
        # The server goes on serving.
        self.assertTrue(self.server.call("/ws/echo", {"data": "after"})["success"])

    def test_http_1_0_gets_no_chunks(self):
        sock = connect(self.server)
        sock.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n")
        head, body = read_head(sock)
        sock.settimeout(30)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertNotIn("chunked", head.lower())
        length = int(next(line.split(":", 1)[1] for line in head.split("\r\n")
                          if line.lower().startswith("content-length:")))
        self.assertEqual(len(body), length)
        self.assertIn(b"harbseal", body.lower())
        sock.close()

    def test_a_kept_alive_connection_serves_a_few_requests(self):
        sock = connect(self.server)
        served = 0
        for _ in range(20):
            try:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                head, rest = read_head(sock)
            except OSError:
                break
            if not head:
                break
            served += 1
            # Read the chunked body to its end.
            data = rest
            while not data.endswith(b"0\r\n\r\n"):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            if "connection: close" in head.lower():
                break
        sock.close()
        print(f"\nrequests served on one kept-alive connection: {served}")
        self.assertGreaterEqual(served, 2)
        self.assertLessEqual(served, 5)


if __name__ == "__main__":
    unittest.main()
