// The ceiling of the echo benchmark: a server that does nothing but TLS, with the
// same key, certificate and TLS settings as the agent under test (bench/bare_tls_server.h).
// Each connection is one request: it completes the handshake, reads 12 bytes,
// answers 12 bytes and closes.
//
//   harbseal_tls_ceiling_server --port P --pem KEY_AND_CERT.pem [--threads 16]
//                               [--groups LIST]
// Runs until it is killed. The load client drives it with --raw.
#include "bare_tls_server.h"
#include "tls_io.h"

int main(int argc, char** argv) {
  return bare_tls::serve(bare_tls::parse(argc, argv), [](SSL* ssl) {
    unsigned char request[12];
    if (!tls_io::readExactly(ssl, request, sizeof request)) return;
    static const char kAnswer[] = "answered-12\n";
    SSL_write(ssl, kAnswer, 12);
    SSL_shutdown(ssl);
  });
}
