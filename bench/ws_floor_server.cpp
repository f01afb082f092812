// The WebSocket floor of the echo benchmark: the least a server can do for one echo
// request the way the agent answers it, with nothing else (no HTTP library, no
// routing, no JSON, no log lines). Same TLS set-up as the ceiling server
// (bench/bare_tls_server.h); per connection: the handshake, the HTTP upgrade request
// read up to its blank line, the 101 answer, one masked text frame read, one text
// frame answered (the request text in {"data":{"echo":...},"success":true}), a close
// frame sent, the peer's close frame or end awaited, close_notify, close. Where the
// ceiling measures TLS alone, this measures TLS plus the WebSocket exchange itself,
// so the agent's distance to it is what its own implementation costs.
//
//   harbseal_ws_floor_server --port P --pem KEY_AND_CERT.pem [--threads 16] [--log-lines N]
// With --log-lines N it also writes N lines of 37 bytes to standard output per
// exchange, one write each, as the agent writes its per-request log lines (18 for
// an echo, 674 bytes): the floor of any server that must write them.
// Runs until it is killed. Serves well-formed requests of the load client; it checks
// no more of a request than it needs to answer it and is not for any other use.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

#include "bare_tls_server.h"
#include "tls_io.h"

namespace {

int logLines = 0;

void writeLogLines() {
  static const char kLine[] = "floor: one log line of an exchange..\n";
  for (int i = 0; i < logLines; ++i)
    if (::write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) return;
}

using tls_io::readFrame;
using tls_io::writeAll;

// The upgrade request up to its blank line; its Sec-WebSocket-Key in `key`.
bool readUpgrade(SSL* ssl, std::string& key) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 8192) return false;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  static const std::string kName = "Sec-WebSocket-Key: ";
  const size_t at = head.find(kName);
  if (at == std::string::npos) return false;
  const size_t end = head.find("\r\n", at);
  key = head.substr(at + kName.size(), end - at - kName.size());
  return true;
}

std::string acceptValue(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

void exchange(SSL* ssl) {
  writeLogLines();
  std::string key;
  if (!readUpgrade(ssl, key)) return;
  const std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
  if (!writeAll(ssl, upgraded)) return;
  int opcode = 0;
  std::string request;
  if (!readFrame(ssl, opcode, request) || opcode != 1) return;
  // The request text as a JSON string: quotes, backslashes and control bytes escaped.
  std::string echoed;
  for (char c : request) {
    if (c == '"' || c == '\\') echoed.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      echoed += escaped;
    } else {
      echoed.push_back(c);
    }
  }
  const std::string answer = "{\"data\":{\"echo\":\"" + echoed + "\",\"func\":\"echo\"},\"success\":true}";
  if (!writeAll(ssl, tls_io::frame(1, answer, false))) return;
  if (!writeAll(ssl, tls_io::frame(8, std::string("\x03\xE8", 2), false))) return;  // close, 1000
  // The peer's close frame, or the end of the connection.
  while (readFrame(ssl, opcode, request) && opcode != 8) {
  }
  SSL_shutdown(ssl);
}

}  // namespace

int main(int argc, char** argv) {
  const bare_tls::Options options = bare_tls::parse(argc, argv);
  logLines = options.logLines;
  return bare_tls::serve(options, exchange);
}
