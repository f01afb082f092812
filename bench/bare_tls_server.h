// What the benchmark's bare TLS servers share (the TLS ceiling and the WebSocket
// floor): the agent's key and certificate with the agent's TLS settings where they
// differ from OpenSSL's defaults (its TLS 1.3 suite order, the server choosing the
// suite) and OpenSSL's defaults otherwise (two stateless session tickets after a full
// handshake, no server-side session cache); a loopback listener; worker threads (16,
// as many as the agent's serving threads) that each accept on it, complete the
// handshake and hand the connection to the server's exchange.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bare_tls {

struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

struct Options {
  int port = 0;
  int threads = 16;
  std::string pem;
  std::string groups;
  int logLines = 0;  // the WebSocket floor's log lines per exchange
};

// --port P --pem KEY_AND_CERT.pem [--threads 16] [--groups LIST] [--log-lines N] (the
// last for the WebSocket floor); exits with a usage
// line when the port or the file is missing.
inline Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--port") o.port = std::atoi(argv[i + 1]);
    else if (k == "--pem") o.pem = argv[i + 1];
    else if (k == "--threads") o.threads = std::atoi(argv[i + 1]);
    else if (k == "--groups") o.groups = argv[i + 1];
    else if (k == "--log-lines") o.logLines = std::atoi(argv[i + 1]);
  }
  if (!o.port || o.pem.empty() || o.threads < 1) {
    std::fprintf(stderr, "usage: %s --port P --pem KEY_AND_CERT.pem [--threads 16] [--groups LIST]\n", argv[0]);
    std::exit(2);
  }
  return o;
}

// Serves until killed: every accepted connection that completes its handshake goes
// to `exchange`, then is closed. Returns 1 when the context or the listener cannot
// be set up.
template <typename Exchange>
int serve(const Options& o, Exchange exchange) {
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SSL_CTX, SslDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), o.pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), o.pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") !=
          1 ||
      (!o.groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str()) != 1)) {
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
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  auto worker = [&] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
      if (ssl) {
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) exchange(ssl.get());
      }
      ERR_clear_error();
      ::close(fd);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < o.threads; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  return 0;
}

}  // namespace bare_tls
