/*
 * Decides whether a certificate may be used, by chain and by usage and dates. Each check returns
 * normally on success and otherwise leaves through fail, so callers have no result to test.
 */
#include "pki/CertificateChecks.h"

#include <ctime>

#include "util/ErrorCode.h"
#include "util/Log.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

void verifyChain(X509* cert, STACK_OF(X509) * trusted) {
  X509StorePtr store(X509_STORE_new());
  X509StoreCtxPtr context(X509_STORE_CTX_new());
  X509StackPtr none(sk_X509_new_null());
  int result = 0;
  if (store && context && none && cert &&
      X509_STORE_CTX_init(context.get(), store.get(), cert, nullptr) == 1) {
    // The given list replaces lookups in the empty store. A null list becomes an empty one, so
    // nothing can be trusted through it. The context does not own the stack, which must outlive
    // the verification.
    X509_STORE_CTX_set0_trusted_stack(context.get(), trusted ? trusted : none.get());
    result = X509_verify_cert(context.get());
  }
  if (result == 1) {
    printLog("Certificate Chain verified ok\n");
    return;
  }
  int error = context ? X509_STORE_CTX_get_error(context.get()) : X509_V_ERR_UNSPECIFIED;
  fail("EM0016", "Verify Cert. Chain Fail: %s", X509_verify_cert_error_string(error));
}

void checkUsage(const CertificateInfo& info, bool forEncryption) {
  checkUsageAt(info, forEncryption, static_cast<int64_t>(std::time(nullptr)));
}

void checkUsageAt(const CertificateInfo& info, bool forEncryption, int64_t now) {
  if (!forEncryption && !info.hasUsage(kDigitalSignature)) fail("EM0019", "不合法的keyUsage");
  if (forEncryption && !info.hasUsage(kDataEncipherment)) fail("EM0085", "加密憑證的keyUsage不合法");
  // With notAfter 1000, an instant of 1000 passes and 1001 fails.
  if (now < info.notBefore) {
    if (forEncryption) fail("EM0086", "加密憑證尚未合法");
    fail("EM0012", "憑證尚未合法");
  }
  if (now > info.notAfter) {
    if (forEncryption) fail("EM0087", "加密憑證已過期");
    fail("EM0011", "憑證已過期");
  }
}

}  // namespace harbseal
