// The WebSocket floor of the echo benchmark: the least a server can do for one
// echo request the way the agent answers it, with nothing else (no HTTP
// library, no routing, no JSON, no log lines). Same TLS set-up as the ceiling
// server (the key and certificate of the agent under test, OpenSSL's defaults
// otherwise, the agent's TLS 1.3 suite order); per connection: the handshake,
// the HTTP upgrade request read up to its blank line, the 101 answer, one
// masked text frame read, one text frame answered (the request text in
// {"data":{"echo":...},"success":true}), a close frame sent, the peer's close
// frame or end awaited, close_notify, close. Where the ceiling measures TLS
// alone, this measures TLS plus the WebSocket exchange itself, so the agent's
// distance to it is what its own implementation costs.
//
//   harbseal_ws_floor_server --port P --pem KEY_AND_CERT.pem [--threads 16]
// Runs until it is killed. Serves well-formed requests of the load client; it
// checks no more of a request than it needs to answer it and is not for any
// other use.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SslDeleter {
  void operator()(SSL *s) const noexcept { SSL_free(s); }
  void operator()(SSL_CTX *c) const noexcept { SSL_CTX_free(c); }
};

bool readExactly(SSL *ssl, unsigned char *to, size_t length) {
  size_t got = 0;
  while (got < length) {
    const int n = SSL_read(ssl, to + got, static_cast<int>(length - got));
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(SSL *ssl, const std::string &bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

// The upgrade request up to its blank line; its Sec-WebSocket-Key in `key`.
bool readUpgrade(SSL *ssl, std::string &key) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 8192)
      return false;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  static const std::string kName = "Sec-WebSocket-Key: ";
  const size_t at = head.find(kName);
  if (at == std::string::npos)
    return false;
  const size_t end = head.find("\r\n", at);
  key = head.substr(at + kName.size(), end - at - kName.size());
  return true;
}

std::string acceptValue(const std::string &key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
       digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

// One frame: opcode in `opcode`, unmasked payload in `payload`.
bool readFrame(SSL *ssl, int &opcode, std::string &payload) {
  unsigned char header[2];
  if (!readExactly(ssl, header, 2))
    return false;
  opcode = header[0] & 0x0F;
  uint64_t size = header[1] & 0x7F;
  if (size == 126 || size == 127) {
    unsigned char extended[8];
    const size_t bytes = size == 126 ? 2 : 8;
    if (!readExactly(ssl, extended, bytes))
      return false;
    size = 0;
    for (size_t i = 0; i < bytes; ++i)
      size = (size << 8) | extended[i];
  }
  if (size > (1u << 20))
    return false;
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((header[1] & 0x80) && !readExactly(ssl, mask, 4))
    return false;
  payload.assign(static_cast<size_t>(size), '\0');
  if (!readExactly(ssl, reinterpret_cast<unsigned char *>(payload.data()),
                   payload.size()))
    return false;
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return true;
}

std::string frame(int opcode, const std::string &payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  return out + payload;
}

void exchange(SSL *ssl) {
  std::string key;
  if (!readUpgrade(ssl, key))
    return;
  if (!writeAll(ssl, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
                     "websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                         acceptValue(key) + "\r\n\r\n"))
    return;
  int opcode = 0;
  std::string request;
  if (!readFrame(ssl, opcode, request) || opcode != 1)
    return;
  std::string echoed; // the request text as a JSON string (quotes, backslashes,
                      // control bytes escaped)
  for (char c : request) {
    if (c == '"' || c == '\\')
      echoed.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      echoed += escaped;
    } else {
      echoed.push_back(c);
    }
  }
  if (!writeAll(ssl, frame(1, "{\"data\":{\"echo\":\"" + echoed +
                                  "\",\"func\":\"echo\"},\"success\":true}")))
    return;
  if (!writeAll(ssl, frame(8, std::string("\x03\xE8", 2))))
    return; // close, 1000
  // The peer's close frame, or the end of the connection.
  while (readFrame(ssl, opcode, request) && opcode != 8) {
  }
  SSL_shutdown(ssl);
}

void serve(SSL_CTX *ctx, int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
      continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
    if (ssl) {
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1)
        exchange(ssl.get());
    }
    ERR_clear_error();
    ::close(fd);
  }
}

} // namespace

int main(int argc, char **argv) {
  int port = 0;
  int threads = 16;
  std::string pem;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--port")
      port = std::atoi(argv[i + 1]);
    else if (k == "--pem")
      pem = argv[i + 1];
    else if (k == "--threads")
      threads = std::atoi(argv[i + 1]);
  }
  if (!port || pem.empty() || threads < 1) {
    std::fprintf(stderr,
                 "usage: %s --port P --pem KEY_AND_CERT.pem [--threads 16]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<SSL_CTX, SslDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pem.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_set_ciphersuites(ctx.get(),
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256") != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr *>(&address),
             sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back(serve, ctx.get(), listener);
  for (auto &worker : workers)
    worker.join();
  return 0;
}
