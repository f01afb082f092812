// The ceiling of the echo benchmark: a server that does nothing but TLS, with the
// same key and certificate as the agent under test and OpenSSL's defaults for what
// the agent leaves to them (session tickets: two stateless tickets after a full
// handshake, no server-side session cache). Each connection is one request: it
// completes the handshake, reads 12 bytes, answers 12 bytes and closes. Worker
// threads (16, as many as the agent's) accept on one listening socket.
//
//   harbseal_tls_ceiling_server --port P --pem KEY_AND_CERT.pem [--threads 16]
//                               [--groups LIST]
// Runs until it is killed. The load client drives it with --raw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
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
  void operator()(SSL* s) const noexcept { SSL_free(s); }
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

void serve(SSL_CTX* ctx, int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
    if (ssl) {
      SSL_set_fd(ssl.get(), fd);
      unsigned char request[12];
      size_t got = 0;
      if (SSL_accept(ssl.get()) == 1) {
        while (got < sizeof request) {
          const int n = SSL_read(ssl.get(), request + got, static_cast<int>(sizeof request - got));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got == sizeof request) {
          static const char kAnswer[] = "answered-12\n";
          SSL_write(ssl.get(), kAnswer, 12);
          SSL_shutdown(ssl.get());
        }
      }
    }
    ERR_clear_error();
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int threads = 16;
  std::string pem;
  std::string groups;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--port") port = std::atoi(argv[i + 1]);
    else if (k == "--pem") pem = argv[i + 1];
    else if (k == "--threads") threads = std::atoi(argv[i + 1]);
    else if (k == "--groups") groups = argv[i + 1];
  }
  if (!port || pem.empty() || threads < 1) {
    std::fprintf(stderr, "usage: %s --port P --pem KEY_AND_CERT.pem [--threads 16] [--groups LIST]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<SSL_CTX, SslDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
      (!groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1)) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(serve, ctx.get(), listener);
  for (auto& worker : workers) worker.join();
  return 0;
}
