/*
 * Reads from a parsed PKCS#12 file how its keys, certificates and MAC are protected, and builds a
 * new file from such a description. Reading starts from the legacy values and overwrites what the
 * file states, so a part that cannot be decoded keeps a usable setting. Two marks pass from
 * reading to writing: an algorithm of -1 means unencrypted, and a MAC digest of NID_undef means no
 * MAC.
 */
#include "keys/pkcs12/Pkcs12Protection.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

namespace harbseal {
namespace {

constexpr int kLegacyIterations = 2048;

// Accepts 1 to 100000000, which fits an int. A missing value counts as -1, so it gives
// `otherwise`, as do 0 and 100000001.
int integerOf(const ASN1_INTEGER* value, int otherwise) {
  long n = value ? ASN1_INTEGER_get(value) : -1;
  return n > 0 && n <= 100000000 ? static_cast<int>(n) : otherwise;
}

// The algorithm of a bag's or safe's encryption as PKCS12_create takes it (the PBE,
// or the cipher of PBES2), with its iteration count.
int algorithmOf(const X509_ALGOR* algorithm, int& iterations) {
  const ASN1_OBJECT* object = nullptr;
  int parameterType = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm);
  const int nid = OBJ_obj2nid(object);
  const ASN1_TYPE* type = algorithm->parameter;
  // PBES2 names only the scheme, so the cipher comes from the nested parameters: a bag under PBES2
  // with AES-256-CBC yields the NID of AES-256-CBC, from which PKCS12_create sets up PBES2 again.
  if (nid == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, void (*)(PBE2PARAM*)> pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), type)), PBE2PARAM_free);
    // The caller turns NID_undef into the legacy algorithm.
    if (!pbes2) return NID_undef;
    std::unique_ptr<PBKDF2PARAM, void (*)(PBKDF2PARAM*)> kdf(
        static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)),
        PBKDF2PARAM_free);
    if (kdf) iterations = integerOf(kdf->iter, iterations);
    return OBJ_obj2nid(pbes2->encryption->algorithm);
  }
  std::unique_ptr<PBEPARAM, void (*)(PBEPARAM*)> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), type)), PBEPARAM_free);
  // Parameters that do not decode leave the caller's count as it was.
  if (pbe) iterations = integerOf(pbe->iter, iterations);
  return nid;
}

using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)>;

// The result owns the stack and its safes; it is null when unpacking fails, which the loop over it
// checks.
SafesPtr unpackSafes(PKCS12* parsed) {
  return SafesPtr(PKCS12_unpack_authsafes(parsed), [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); });
}

BagsPtr unpackBags(PKCS7* safe) {
  return BagsPtr(PKCS12_unpack_p7data(safe),
                 [](STACK_OF(PKCS12_SAFEBAG)* b) { sk_PKCS12_SAFEBAG_pop_free(b, PKCS12_SAFEBAG_free); });
}

}  // namespace

Pkcs12Protection Pkcs12Protection::legacy() {
  return Pkcs12Protection{NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                          kLegacyIterations, NID_sha1, 1};
}

bool Pkcs12Protection::operator==(const Pkcs12Protection& other) const {
  return keyAlgorithm == other.keyAlgorithm && certificateAlgorithm == other.certificateAlgorithm &&
         iterations == other.iterations && macDigest == other.macDigest &&
         macIterations == other.macIterations;
}

Pkcs12Protection Pkcs12Protection::of(PKCS12* parsed) {
  Pkcs12Protection protection = legacy();
  if (!parsed) return protection;
  // With NID_undef here, createProtectedPkcs12 leaves the MAC out again.
  if (!PKCS12_mac_present(parsed)) {
    protection.macDigest = NID_undef;
  } else {
    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* digest = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(&mac, &digest, &salt, &iterations, parsed);
    const ASN1_OBJECT* object = nullptr;
    if (digest) X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    // A digest without a known NID leaves the legacy SHA-1 in place.
    if (object && OBJ_obj2nid(object) != NID_undef) protection.macDigest = OBJ_obj2nid(object);
    // PKCS#12 omits the MAC's count when it is 1, so an absent value reads as 1.
    protection.macIterations = integerOf(iterations, 1);
  }
  SafesPtr safes = unpackSafes(parsed);
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    const int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_encrypted && safe->d.encrypted && safe->d.encrypted->enc_data) {
      // An encrypted safe holds the certificate bags.
      protection.certificateAlgorithm =
          algorithmOf(safe->d.encrypted->enc_data->algorithm, protection.iterations);
    } else if (type == NID_pkcs7_data) {
      BagsPtr bags = unpackBags(safe);
      for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
          case NID_pkcs8ShroudedKeyBag: {
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
            // Keys and certificates share one iteration count, and the last one read wins: a
            // certificate safe with 2048 followed by a key bag with 10000 gives 10000 for both.
            if (algorithm) protection.keyAlgorithm = algorithmOf(algorithm, protection.iterations);
            break;
          }
          case NID_keyBag:
            // PKCS12_create takes -1 as no encryption, whereas 0 would select its default.
            protection.keyAlgorithm = -1;
            break;
          case NID_certBag:
            protection.certificateAlgorithm = -1;
            break;
          default:
            break;
        }
      }
    }
  }
  // Failed decoding attempts above may have queued OpenSSL errors, which a later check could
  // mistake for its own.
  ERR_clear_error();
  // An algorithm this build cannot name again is written in the legacy form.
  if (protection.keyAlgorithm == NID_undef) protection.keyAlgorithm = legacy().keyAlgorithm;
  // NID_undef is 0, for which PKCS12_create would pick its own default; -1 passes through
  // unchanged.
  if (protection.certificateAlgorithm == NID_undef) {
    protection.certificateAlgorithm = legacy().certificateAlgorithm;
  }
  return protection;
}

Pkcs12Ptr createProtectedPkcs12(const std::string& password, const std::string& friendlyName,
                                EVP_PKEY* key, X509* cert, STACK_OF(X509) * cas,
                                const Pkcs12Protection& protection) {
  Pkcs12Ptr created;
  // Needs a list that is present but empty; a null list goes to PKCS12_create and is refused
  // there.
  if (!key && !cert && cas && sk_X509_num(cas) == 0) {
    // PKCS12_create refuses a file with nothing in it, yet a partner store whose last
    // certificate was removed is still a store: it is written without any bag, under
    // its MAC, and opens again as a store with an empty CA list.
    SafesPtr safes(sk_PKCS7_new_null(), [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    // Zero selects the plain data type for the outer content.
    if (safes) created.reset(PKCS12_add_safes(safes.get(), 0));
  } else {
    // The MAC is added below, with the file's digest.
    created.reset(PKCS12_create(password.c_str(), friendlyName.c_str(), key, cert, cas,
                                protection.keyAlgorithm, protection.certificateAlgorithm,
                                protection.iterations, -1, 0));
  }
  // Returns either null after a failure or a finished file that is meant to have no MAC.
  if (!created || protection.macDigest == NID_undef) return created;
  const EVP_MD* digest = EVP_get_digestbynid(protection.macDigest);
  // The -1 has the password measured as a C string, and the null salt of length 0 has a fresh
  // random one drawn.
  if (!digest || PKCS12_set_mac(created.get(), password.c_str(), -1, nullptr, 0, protection.macIterations,
                                digest) != 1) {
    // A file that should carry a MAC is dropped rather than returned without it, so the caller
    // sees null as for any other failure.
    created.reset();
  }
  return created;
}

}  // namespace harbseal
