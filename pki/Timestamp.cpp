// RFC 3161 client: the request is built, sent and its answer checked with the TS and
// HTTP facilities of OpenSSL.
#include "pki/Timestamp.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/ts.h>

#include <climits>
#include <cstdint>

#include "util/ErrorCode.h"
#include "util/OpenSslPtr.h"

namespace harbseal {
namespace {

using TsReqPtr = OpenSslPtr<TS_REQ, TS_REQ_free>;
using TsRespPtr = OpenSslPtr<TS_RESP, TS_RESP_free>;
using TsMsgImprintPtr = OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using TsVerifyCtxPtr = OpenSslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using X509AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;

constexpr int kTimeoutSeconds = 10;
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// The library's reason for the last failure; the queue is emptied.
std::string libraryReason() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "no library error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

[[noreturn]] void timestampFailed(const std::string& reason) {
  ERR_clear_error();
  fail("EH0013", "無法取得時戳: %s", reason.c_str());
}

X509StorePtr rootStore(const std::string& pem) {
  X509StorePtr store(X509_STORE_new());
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!store || !in) timestampFailed("out of memory");
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509Ptr held(cert);
    if (X509_STORE_add_cert(store.get(), cert) != 1) timestampFailed("root store: " + libraryReason());
  }
  ERR_clear_error();
  return store;
}

std::string nameText(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string();
  char* bytes = nullptr;
  long length = BIO_get_mem_data(out.get(), &bytes);
  return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

// The request: SHA-256 imprint, a 64-bit random nonce, the signer's certificate asked for.
TsReqPtr buildRequest(const unsigned char* digest) {
  TsReqPtr req(TS_REQ_new());
  TsMsgImprintPtr imprint(TS_MSG_IMPRINT_new());
  X509AlgorPtr algorithm(X509_ALGOR_new());
  if (!req || !imprint || !algorithm) timestampFailed("out of memory");
  X509_ALGOR_set_md(algorithm.get(), EVP_sha256());
  unsigned char nonceBytes[8];
  if (RAND_bytes(nonceBytes, sizeof nonceBytes) != 1) timestampFailed("no random nonce");
  BignumPtr nonceNumber(BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr));
  Asn1IntegerPtr nonce(nonceNumber ? BN_to_ASN1_INTEGER(nonceNumber.get(), nullptr) : nullptr);
  if (!nonce || TS_REQ_set_version(req.get(), 1) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(digest), SHA256_DIGEST_LENGTH) != 1 ||
      TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 || TS_REQ_set_nonce(req.get(), nonce.get()) != 1 ||
      TS_REQ_set_cert_req(req.get(), 1) != 1) {
    timestampFailed("request: " + libraryReason());
  }
  return req;
}

using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;

// An https authority: the system's roots, and its certificate must name the host (or
// the IP address) of the address.
struct TlsChannel {
  SSL_CTX* context = nullptr;
  std::string host;
};

// The library's connection callback: puts TLS over the connected socket, and takes
// it off again when the exchange ends.
BIO* tlsLayer(BIO* bio, void* arg, int connect, int) {
  const TlsChannel* channel = static_cast<const TlsChannel*>(arg);
  if (connect) {
    BioPtr tls(BIO_new(BIO_f_ssl()));
    SSL* ssl = tls ? SSL_new(channel->context) : nullptr;
    if (!ssl) return nullptr;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const bool numeric = X509_VERIFY_PARAM_set1_ip_asc(param, channel->host.c_str()) == 1;
    if (!numeric) {
      ERR_clear_error();
      if (SSL_set_tlsext_host_name(ssl, channel->host.c_str()) != 1 || SSL_set1_host(ssl, channel->host.c_str()) != 1) {
        SSL_free(ssl);
        return nullptr;
      }
    }
    SSL_set_connect_state(ssl);
    BIO_set_ssl(tls.get(), ssl, BIO_CLOSE);
    return BIO_push(tls.release(), bio);
  }
  // The TLS layer is taken off; the connection below it is the caller's to free.
  if (!bio || BIO_method_type(bio) != BIO_TYPE_SSL) return bio;
  BIO* below = BIO_pop(bio);
  BIO_free(bio);
  ERR_clear_error();
  return below;
}

// Posts the request and reads the authority's answer.
TsRespPtr postRequest(const std::string& url, TS_REQ* req) {
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  int tls = 0;
  if (OSSL_HTTP_parse_url(url.c_str(), &tls, nullptr, &host, &port, nullptr, &path, nullptr, nullptr) != 1) {
    timestampFailed("bad address " + url);
  }
  OpenSslMemPtr<char> heldHost(host), heldPort(port), heldPath(path);
  SslCtxPtr context;
  TlsChannel channel;
  if (tls) {
    context.reset(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_default_verify_paths(context.get()) != 1 ||
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
      timestampFailed("TLS: " + libraryReason());
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    channel.context = context.get();
    channel.host = host;
  }

  BioPtr body(BIO_new(BIO_s_mem()));
  if (!body || i2d_TS_REQ_bio(body.get(), req) != 1) timestampFailed("request: " + libraryReason());
  // The empty proxy keeps the connection direct: a proxy from the environment would
  // see, or answer, the time-stamps.
  BioPtr answer(OSSL_HTTP_transfer(nullptr, host, port, path, tls, "", nullptr, nullptr, nullptr,
                                   tls ? tlsLayer : nullptr, tls ? &channel : nullptr, 0,
                                   nullptr, "application/timestamp-query", body.get(),
                                   "application/timestamp-reply", 1, kMaxAnswerBytes, kTimeoutSeconds, 0));
  if (!answer) timestampFailed("no answer from " + url + ": " + libraryReason());
  TsRespPtr resp(d2i_TS_RESP_bio(answer.get(), nullptr));
  if (!resp) timestampFailed("unreadable answer from " + url + ": " + libraryReason());
  return resp;
}

// The token's signing certificate must carry the timeStamping key usage as a
// critical extension; said here on its own so that the failure names it.
X509Ptr tokenSigner(TS_RESP* resp) {
  PKCS7* token = TS_RESP_get_token(resp);
  if (!token) timestampFailed("the answer holds no token");
  STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
  X509Ptr signer(signers && sk_X509_num(signers) == 1 ? shareCert(sk_X509_value(signers, 0)) : nullptr);
  sk_X509_free(signers);
  if (!signer) timestampFailed("the token does not carry its signing certificate");
  const int at = X509_get_ext_by_NID(signer.get(), NID_ext_key_usage, -1);
  if (at < 0 || !X509_EXTENSION_get_critical(X509_get_ext(signer.get(), at))) {
    timestampFailed("the signing certificate's timeStamping key usage is not critical");
  }
  return signer;
}

}  // namespace

size_t countPemCertificates(const std::string& pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return 0;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  size_t count = 0;
  while (in) {
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++count;
  }
  ERR_clear_error();
  return count;
}

TimestampToken requestTimestamp(const TimestampAuthority& authority, const unsigned char* data, size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!SHA256(data, length, digest)) timestampFailed("digest");
  TsReqPtr req = buildRequest(digest);
  TsRespPtr resp = postRequest(authority.url, req.get());

  const ASN1_INTEGER* status = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()));
  const long statusValue = status ? ASN1_INTEGER_get(status) : -1;
  if (statusValue != TS_STATUS_GRANTED && statusValue != TS_STATUS_GRANTED_WITH_MODS) {
    timestampFailed("the authority refused the request (status " + std::to_string(statusValue) + ")");
  }
  X509Ptr signer = tokenSigner(resp.get());

  // Version, imprint and nonce as requested; the signature with a chain to the roots,
  // each certificate fit for time-stamping (the library's purpose check).
  TsVerifyCtxPtr verify(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  X509StorePtr store = rootStore(authority.trustPem);
  if (!verify) timestampFailed("out of memory");
  TS_VERIFY_CTX_add_flags(verify.get(), TS_VFY_SIGNATURE);
  TS_VERIFY_CTX_set_store(verify.get(), store.release());  // the context owns it now
  if (TS_RESP_verify_response(verify.get(), resp.get()) != 1) {
    timestampFailed("the answer does not verify: " + libraryReason());
  }

  TimestampToken token;
  unsigned char* der = nullptr;
  const int derLength = i2d_PKCS7(TS_RESP_get_token(resp.get()), &der);
  if (derLength <= 0) timestampFailed("token encoding: " + libraryReason());
  token.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp.get()));
  if (time) token.time.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)), ASN1_STRING_length(time));
  token.tsa = nameText(X509_get_subject_name(signer.get()));
  ERR_clear_error();
  return token;
}

}  // namespace harbseal
