// Load client for the WebSocket services and for the TLS ceiling server: each
// request opens a new TCP + TLS connection as a browser does (TLS 1.3 offered with
// 1.2, X25519 first, AES-128-GCM first, server name "localhost"), then
//   - by default completes the WebSocket handshake, sends one JSON text frame, reads
//     the answer frame, answers the server's close frame with its own and waits for
//     the server to end the connection, as a browser does: an answer counts only
//     when it reports success;
//   - with --raw writes 12 bytes and reads the 12 bytes of the answer: the TLS-only
//     exchange the ceiling server (tls_ceiling_server.cpp) answers.
// With --resume each client offers the newest session ticket it was given, as
// browsers resume; without it every handshake is a full one.
//
//   harbseal_load_client --port P [--path /ws/echo] [--body '{"data":"x"}']
//                        [--clients 16] [--seconds 3] [--requests N] [--resume]
//                        [--raw] [--groups X25519:P-256:P-384] [--origin URL] [--show-answer]
// Prints one line: requests per second, latency percentiles, failures, the number
// of resumed handshakes and the negotiated protocol, cipher suite and group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls_io.h"

namespace {

using tls_io::frame;
using tls_io::readExactly;
using tls_io::readFrame;
using tls_io::writeAll;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9991;
  std::string path = "/ws/echo";
  std::string body = R"({"data":"benchmark"})";
  int clients = 1;
  long requests = -1;  // no limit: the run lasts `seconds`
  double seconds = 3;
  bool resume = false;
  bool raw = false;
  bool showAnswer = false;
  std::string groups = "X25519:P-256:P-384";
  // No Origin header by default: the benchmarks call as a local program does. A page
  // (--origin URL) must be approved and may have only a few connections waiting at once.
  std::string origin;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--show-answer") {
      o.showAnswer = true;
    } else if (k == "--resume") {
      o.resume = true;
    } else if (k == "--raw") {
      o.raw = true;
    } else if (i + 1 < argc) {
      std::string v = argv[++i];
      if (k == "--host") o.host = v;
      else if (k == "--port") o.port = std::atoi(v.c_str());
      else if (k == "--path") o.path = v;
      else if (k == "--body") o.body = v;
      else if (k == "--clients") o.clients = std::atoi(v.c_str());
      else if (k == "--requests") o.requests = std::atol(v.c_str());
      else if (k == "--seconds") o.seconds = std::atof(v.c_str());
      else if (k == "--groups") o.groups = v;
      else if (k == "--origin") o.origin = v;
      else std::fprintf(stderr, "unknown option %s\n", k.c_str());
    }
  }
  return o;
}

struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
  void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SslDeleter>;
using ContextPtr = std::unique_ptr<SSL_CTX, SslDeleter>;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One client thread's state: the newest session ticket the server gave it.
struct Client {
  SessionPtr ticket;
};

int gClientIndex = -1;

// Keeps the newest ticket of the connection's client (TLS 1.3 tickets arrive after
// the handshake, while the answer is read).
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* client = static_cast<Client*>(SSL_get_ex_data(ssl, gClientIndex));
  if (!client || !SSL_SESSION_is_resumable(session)) return 0;
  client->ticket.reset(session);
  return 1;  // the client keeps the reference
}

ContextPtr makeContext(const Options& o) {
  ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str()) != 1) return nullptr;
  SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  if (o.resume) {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), onNewSession);
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  }
  return ctx;
}

std::string base64(const unsigned char* bytes, int length) {
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, length);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The WebSocket exchange on an established TLS connection; the answer text in `answer`.
bool webSocketExchange(SSL* ssl, const Options& o, std::string& answer) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(o.port) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: " + base64(nonce, sizeof nonce) +
                        "\r\n" + (o.origin.empty() ? "" : "Origin: " + o.origin + "\r\n") + "\r\n";
  if (!writeAll(ssl, request)) return false;
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (SSL_read(ssl, &c, 1) != 1) return false;
    head.push_back(c);
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) return false;

  if (!writeAll(ssl, frame(0x1, o.body, true))) return false;
  int opcode = 0;
  if (!readFrame(ssl, opcode, answer) || opcode != 0x1) return false;

  // The server closes after its answer; a browser answers the close frame with its
  // own and waits for the server to end the connection.
  std::string closing;
  if (!readFrame(ssl, opcode, closing) || opcode != 0x8) return true;
  if (!writeAll(ssl, frame(0x8, closing.substr(0, 2), true))) return true;
  char rest[256];
  while (SSL_read(ssl, rest, sizeof rest) > 0) {
  }
  return true;
}

struct Outcome {
  bool ok = false;
  bool resumed = false;
  std::string tls;
};

Outcome oneRequest(SSL_CTX* ctx, const Options& o, const sockaddr_in& address, Client& client) {
  Outcome outcome;
  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock.fd < 0) return outcome;
  int one = 1;
  setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return outcome;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return outcome;
  SSL_set_fd(ssl.get(), sock.fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  SSL_set_ex_data(ssl.get(), gClientIndex, &client);
  if (o.resume && client.ticket) SSL_set_session(ssl.get(), client.ticket.get());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return outcome;
  }
  outcome.resumed = SSL_session_reused(ssl.get()) == 1;

  std::string answer;
  if (o.raw) {
    static const std::string kRequest = "benchmark-12";
    unsigned char reply[12];
    outcome.ok = writeAll(ssl.get(), kRequest) && readExactly(ssl.get(), reply, sizeof reply);
  } else {
    outcome.ok = webSocketExchange(ssl.get(), o, answer) && answer.find("\"success\":true") != std::string::npos;
    if (o.showAnswer) std::printf("%s\n", answer.c_str());
  }
  const char* group = SSL_group_to_name(ssl.get(), SSL_get_negotiated_group(ssl.get()));
  outcome.tls = std::string(SSL_get_version(ssl.get())) + "/" + SSL_get_cipher_name(ssl.get()) + "/" +
                (group ? group : "?");
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // The server may close first; a close_notify to a closed connection is no failure.
  std::signal(SIGPIPE, SIG_IGN);
  gClientIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  ContextPtr ctx = makeContext(o);
  if (!ctx) {
    std::fprintf(stderr, "cannot set up the TLS client (groups %s)\n", o.groups.c_str());
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", o.host.c_str());
    return 2;
  }

  std::atomic<long> started{0};
  std::atomic<long> failures{0};
  std::atomic<long> resumed{0};
  std::mutex lock;
  std::vector<double> latencies;
  std::string tls;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);

  auto worker = [&] {
    Client client;
    std::vector<double> mine;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline && (o.requests < 0 || started.fetch_add(1) < o.requests)) {
      const auto t0 = std::chrono::steady_clock::now();
      Outcome outcome = oneRequest(ctx.get(), o, address, client);
      if (!outcome.ok) {
        ++failures;
        continue;
      }
      if (outcome.resumed) ++resumed;
      if (seen.empty()) seen = outcome.tls;
      mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::lock_guard<std::mutex> guard(lock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    if (tls.empty()) tls = seen;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1) + 0.5)];
  };
  std::printf("clients=%d requests=%zu failures=%ld resumed=%ld seconds=%.2f rps=%.1f p50_ms=%.2f p99_ms=%.2f tls=%s\n",
              o.clients, latencies.size(), failures.load(), resumed.load(), elapsed,
              static_cast<double>(latencies.size()) / elapsed, pct(0.50), pct(0.99), tls.empty() ? "-" : tls.c_str());
  return failures.load() == 0 && !latencies.empty() ? 0 : 1;
}
