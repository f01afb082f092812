// Card-backed keys as an OpenSSL 3 provider of our own.
//
// How it is wired:
// - A built-in provider ("harbseal-card") is added to and loaded into a private
//   library context, made once per process together with OpenSSL's "default"
//   provider in that same context. Nothing is added to the default context, so no
//   fetch made there (every ordinary EVP, CMS and X509 call) can ever pick one of
//   these implementations for a software key.
// - The provider has key management for RSA and EC, named like OpenSSL's own
//   ("RSA:rsaEncryption:...", "EC:id-ecPublicKey:..."), so that EVP_PKEY_is_a,
//   EVP_PKEY_get_id and the per-algorithm code of CMS treat a card-backed key as RSA
//   or EC. A key's data is the public key (an ordinary public key of the private
//   context's "default" provider) plus the card's CardKeyOperations.
// - makeCardBackedKey imports the public parts with EVP_PKEY_fromdata through our key
//   management; the operations object travels in one further parameter, the address
//   of the caller's shared pointer, which the import copies.
// - When OpenSSL signs or decrypts with a key, it first fetches the operation by name
//   in the calling context (usually the default one, so it finds the default
//   provider's RSA or ECDSA) and tries to export the key to that provider. Our export
//   refuses whenever the private key is asked for, so that attempt fails and OpenSSL
//   falls back to the operation of the key's own provider: our RSA (PKCS#1 v1.5) or
//   ECDSA signature and our RSA decryption, which hash with the default provider of
//   the private context and hand the digest or the cipher text to the card.
// - Export of the public parts works (EVP_PKEY_todata, encoders), and so does the
//   comparison with a certificate's key (EVP_PKEY_eq, X509_check_private_key, which
//   CMS_add1_signer and CMS decryption call): OpenSSL imports the other key's public
//   parts into our key management and our match compares the two public keys.
// - Verification and encryption with a card-backed key use its public key.
// - No exception crosses into OpenSSL: every function of the provider catches, puts
//   an error line on the thread's queue and returns failure.
// The private context and both providers live until the process ends: keys made here
// may be freed as late as the exit handlers, so they are never unloaded.
#include "keys/card/CardBackedKey.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "util/CryptoInit.h"

namespace harbseal {
namespace {

using EvpMdPtr = OpenSslPtr<EVP_MD, EVP_MD_free>;
using X509AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;

constexpr char kProviderName[] = "harbseal-card";
constexpr char kProviderProperties[] = "provider=harbseal-card";
constexpr char kDefaultProperties[] = "provider=default";
// The import parameter that carries the operations: the address of a
// std::shared_ptr<CardKeyOperations> that lives for the duration of the import.
constexpr char kOperationsParam[] = "harbseal-card-operations";

constexpr char kRsaNames[] = "RSA:rsaEncryption:1.2.840.113549.1.1.1";
constexpr char kEcNames[] = "EC:id-ecPublicKey:1.2.840.10045.2.1";
constexpr char kEcdsaNames[] = "ECDSA";

enum class Kind { Rsa, Ec };

const char* typeName(Kind kind) { return kind == Kind::Rsa ? "RSA" : "EC"; }

// ---------------------------------------------------------------------------------
// Error lines: a library of our own, so that a failure reads "card refused the
// operation" rather than an unnamed code.

enum Reason {
  kCardRefused = 1,
  kNoCardOperations,
  kDigestNotSupported,
  kPaddingNotSupported,
  kBadCardAnswer,
  kBufferTooSmall,
  kInternalError,
};

int errorLibrary() {
  static const int library = [] {
    const int number = ERR_get_next_error_library();
    // ERR_load_strings keeps the table and packs the library number into the reasons;
    // it stops at the first zero code, so the library's own entry needs its number.
    static ERR_STRING_DATA strings[] = {
        {ERR_PACK(number, 0, 0), "card-backed key"},
        {ERR_PACK(0, 0, kCardRefused), "card refused the operation"},
        {ERR_PACK(0, 0, kNoCardOperations), "key has no card operations"},
        {ERR_PACK(0, 0, kDigestNotSupported), "digest not supported by the card key"},
        {ERR_PACK(0, 0, kPaddingNotSupported), "padding not supported by the card key"},
        {ERR_PACK(0, 0, kBadCardAnswer), "card answer has the wrong form"},
        {ERR_PACK(0, 0, kBufferTooSmall), "output buffer too small"},
        {ERR_PACK(0, 0, kInternalError), "internal error"},
        {0, nullptr},
    };
    ERR_load_strings(number, strings);
    return number;
  }();
  return library;
}

void raise(Reason reason, const char* detail = nullptr) {
  if (detail) {
    ERR_raise_data(errorLibrary(), reason, "%s", detail);
  } else {
    ERR_raise(errorLibrary(), reason);
  }
}

// Runs `body` and turns any exception into an error line and `failed`.
template <typename Result, typename Body>
Result guarded(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ERR_raise(errorLibrary(), ERR_R_MALLOC_FAILURE);
  } catch (const std::exception& error) {
    raise(kInternalError, error.what());
  } catch (...) {
    raise(kInternalError);
  }
  return failed;
}

// ---------------------------------------------------------------------------------
// The private library context.

int initProvider(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** providerContext) noexcept;

struct CardLibrary {
  OSSL_LIB_CTX* context = nullptr;
};

// Made once; null context when OpenSSL could not set it up.
const CardLibrary& cardLibrary() {
  static const CardLibrary library = [] {
    initCryptoLibrary();
    errorLibrary();
    CardLibrary made;
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context) return made;
    if (OSSL_PROVIDER_add_builtin(context, kProviderName, &initProvider) != 1 ||
        !OSSL_PROVIDER_load(context, kProviderName) || !OSSL_PROVIDER_load(context, "default")) {
      // Freeing the context unloads whatever was loaded into it.
      OSSL_LIB_CTX_free(context);
      return made;
    }
    made.context = context;
    return made;
  }();
  return library;
}

OSSL_LIB_CTX* libraryContext() { return cardLibrary().context; }

EvpPkeyPtr sharePkey(EVP_PKEY* key) {
  if (key && EVP_PKEY_up_ref(key) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

// ---------------------------------------------------------------------------------
// Key data.

struct CardKeyData {
  explicit CardKeyData(Kind k) : kind(k) {}
  Kind kind;
  // The public key, an ordinary key of the private context's default provider.
  EvpPkeyPtr publicKey;
  // Null for a key imported from elsewhere (the public parts of a certificate's key,
  // when OpenSSL compares it with a card-backed key).
  std::shared_ptr<CardKeyOperations> operations;
};

bool curveSupported(EVP_PKEY* key) {
  char group[64] = "";
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  const int nid = OBJ_txt2nid(group);
  return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

// The public key of the default provider in the private context, from public
// parameters; null when they do not make one of `kind`'s supported keys.
EvpPkeyPtr publicKeyFrom(Kind kind, const OSSL_PARAM params[]) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libraryContext(), typeName(kind), kDefaultProperties));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  EvpPkeyPtr key(made);
  if (EVP_PKEY_get_bits(key.get()) <= 0) return nullptr;
  if (kind == Kind::Ec && !curveSupported(key.get())) return nullptr;
  return key;
}

template <Kind K>
void* keyNew(void*) noexcept {
  return guarded<void*>(nullptr, [] { return new CardKeyData(K); });
}

void keyFree(void* keydata) noexcept { delete static_cast<CardKeyData*>(keydata); }

void* keyDup(const void* from, int selection) noexcept {
  return guarded<void*>(nullptr, [&]() -> void* {
    const auto* source = static_cast<const CardKeyData*>(from);
    auto copy = std::make_unique<CardKeyData>(source->kind);
    if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) {
      copy->publicKey = sharePkey(source->publicKey.get());
      if (source->publicKey && !copy->publicKey) return nullptr;
    }
    if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) copy->operations = source->operations;
    return copy.release();
  });
}

int keyHas(const void* keydata, int selection) noexcept {
  const auto* key = static_cast<const CardKeyData*>(keydata);
  if (!key) return 0;
  // The public key carries the EC group, so it answers for the parameters too.
  if ((selection & (OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS)) && !key->publicKey) {
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->operations) return 0;
  return 1;
}

int keyMatch(const void* keydata1, const void* keydata2, int selection) noexcept {
  const auto* a = static_cast<const CardKeyData*>(keydata1);
  const auto* b = static_cast<const CardKeyData*>(keydata2);
  if (!a || !b || a->kind != b->kind || !a->publicKey || !b->publicKey) return 0;
  // Two keys with the same public key have the same private key, wherever it is.
  if (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) return EVP_PKEY_eq(a->publicKey.get(), b->publicKey.get()) == 1;
  if (selection & OSSL_KEYMGMT_SELECT_ALL_PARAMETERS) {
    return EVP_PKEY_parameters_eq(a->publicKey.get(), b->publicKey.get()) == 1;
  }
  return 1;
}

template <Kind K>
int keyImport(void* keydata, int selection, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] {
    auto* key = static_cast<CardKeyData*>(keydata);
    if (!key || key->kind != K || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
    EvpPkeyPtr publicKey = publicKeyFrom(K, params);
    if (!publicKey) return 0;
    std::shared_ptr<CardKeyOperations> operations;
    const OSSL_PARAM* carried = OSSL_PARAM_locate_const(params, kOperationsParam);
    if (carried && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY)) {
      using Holder = std::shared_ptr<CardKeyOperations>;
      if (carried->data_type != OSSL_PARAM_OCTET_STRING || carried->data_size != sizeof(Holder*)) return 0;
      Holder* holder = nullptr;
      std::memcpy(&holder, carried->data, sizeof holder);
      if (!holder || !*holder) return 0;
      operations = *holder;
    }
    key->publicKey = std::move(publicKey);
    key->operations = std::move(operations);
    return 1;
  });
}

// The private key never leaves the card: an export that asks for it fails. This is
// also what makes OpenSSL use our operations rather than the default provider's on
// a public-only copy of the key.
int keyExport(void* keydata, int selection, OSSL_CALLBACK* callback, void* callbackArgument) noexcept {
  const auto* key = static_cast<const CardKeyData*>(keydata);
  if (!key || !key->publicKey || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY)) return 0;
  return EVP_PKEY_export(key->publicKey.get(), selection, callback, callbackArgument);
}

int keyGetParams(void* keydata, OSSL_PARAM params[]) noexcept {
  const auto* key = static_cast<const CardKeyData*>(keydata);
  if (!key || !key->publicKey) return 0;
  // The default provider answers from the public key: sizes, default digest, public
  // parameters. There is no private parameter to give.
  return EVP_PKEY_get_params(key->publicKey.get(), params);
}

template <Kind K>
const OSSL_PARAM* keyGettableParams(void*) noexcept {
  static const OSSL_PARAM rsa[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  static const OSSL_PARAM ec[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_X, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_Y, nullptr, 0),
      OSSL_PARAM_END,
  };
  return K == Kind::Rsa ? rsa : ec;
}

template <Kind K>
const OSSL_PARAM* keyImportTypes(int selection) noexcept {
  static const OSSL_PARAM rsa[] = {
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_octet_string(kOperationsParam, nullptr, 0),
      OSSL_PARAM_END,
  };
  static const OSSL_PARAM ec[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(kOperationsParam, nullptr, 0),
      OSSL_PARAM_END,
  };
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return nullptr;
  return K == Kind::Rsa ? rsa : ec;
}

template <Kind K>
const OSSL_PARAM* keyExportTypes(int selection) noexcept {
  static const OSSL_PARAM rsa[] = {
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  static const OSSL_PARAM ec[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) return nullptr;
  return K == Kind::Rsa ? rsa : ec;
}

template <Kind K>
const char* keyOperationName(int operation) noexcept {
  if (operation == OSSL_OP_SIGNATURE) return K == Kind::Rsa ? "RSA" : "ECDSA";
  if (operation == OSSL_OP_ASYM_CIPHER && K == Kind::Rsa) return "RSA";
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Digests.

bool digestSupported(Kind kind, int nid) {
  switch (nid) {
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
      return true;
    case NID_md5_sha1:
      return kind == Kind::Rsa;
    default:
      return false;
  }
}

// A digest of the private context's default provider that `kind` may sign; null
// (with an error line) otherwise.
EvpMdPtr fetchDigest(Kind kind, const char* name) {
  EvpMdPtr md(EVP_MD_fetch(libraryContext(), name, kDefaultProperties));
  if (!md || !digestSupported(kind, EVP_MD_get_type(md.get()))) {
    raise(kDigestNotSupported, name);
    return nullptr;
  }
  return md;
}

// The digest a bare EVP_PKEY_sign without a set digest means: the raw 36 bytes of TLS
// on RSA; on ECDSA, which signs the digest's bytes only, the digest of that length.
int impliedDigest(Kind kind, size_t length) {
  if (kind == Kind::Rsa) return length == 36 ? NID_md5_sha1 : NID_undef;
  switch (length) {
    case 20:
      return NID_sha1;
    case 28:
      return NID_sha224;
    case 32:
      return NID_sha256;
    case 48:
      return NID_sha384;
    case 64:
      return NID_sha512;
    default:
      return NID_undef;
  }
}

// ---------------------------------------------------------------------------------
// Signatures: RSA PKCS#1 v1.5 and ECDSA.

struct SignatureContext {
  explicit SignatureContext(Kind k) : kind(k) {}
  Kind kind;
  EvpPkeyPtr publicKey;
  std::shared_ptr<CardKeyOperations> operations;
  EvpMdPtr md;
  // The running digest of a digest-sign or digest-verify operation.
  EvpMdCtxPtr digest;
};

template <Kind K>
void* signatureNew(void*, const char*) noexcept {
  return guarded<void*>(nullptr, [] { return new SignatureContext(K); });
}

void signatureFree(void* ctx) noexcept { delete static_cast<SignatureContext*>(ctx); }

void* signatureDup(void* from) noexcept {
  return guarded<void*>(nullptr, [&]() -> void* {
    const auto* source = static_cast<const SignatureContext*>(from);
    auto copy = std::make_unique<SignatureContext>(source->kind);
    copy->operations = source->operations;
    if (source->publicKey && !(copy->publicKey = sharePkey(source->publicKey.get()))) return nullptr;
    if (source->md) {
      if (EVP_MD_up_ref(source->md.get()) != 1) return nullptr;
      copy->md.reset(source->md.get());
    }
    if (source->digest) {
      copy->digest.reset(EVP_MD_CTX_new());
      if (!copy->digest || EVP_MD_CTX_copy_ex(copy->digest.get(), source->digest.get()) != 1) return nullptr;
    }
    return copy.release();
  });
}

int setSignatureParams(SignatureContext& ctx, const OSSL_PARAM params[]);

// Takes the key for a new operation: signing needs the card's operations.
bool beginSignature(SignatureContext& ctx, void* provkey, bool signing, const OSSL_PARAM params[]) {
  const auto* key = static_cast<const CardKeyData*>(provkey);
  if (!key || key->kind != ctx.kind || !key->publicKey) {
    raise(kInternalError, "not a card-backed key of this type");
    return false;
  }
  if (signing && !key->operations) {
    raise(kNoCardOperations);
    return false;
  }
  ctx.publicKey = sharePkey(key->publicKey.get());
  if (!ctx.publicKey) return false;
  ctx.operations = signing ? key->operations : nullptr;
  ctx.md.reset();
  ctx.digest.reset();
  return setSignatureParams(ctx, params) == 1;
}

int signInit(void* ctx, void* provkey, const OSSL_PARAM params[]) noexcept {
  return guarded(0,
                 [&] { return beginSignature(*static_cast<SignatureContext*>(ctx), provkey, true, params) ? 1 : 0; });
}

int verifyInit(void* ctx, void* provkey, const OSSL_PARAM params[]) noexcept {
  return guarded(0,
                 [&] { return beginSignature(*static_cast<SignatureContext*>(ctx), provkey, false, params) ? 1 : 0; });
}

// Signs `digest` on the card into `sig` (the largest possible size when `sig` is null).
int signOnCard(SignatureContext& ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* digest,
               size_t digestLength) {
  if (!ctx.operations || !ctx.publicKey) {
    raise(kNoCardOperations);
    return 0;
  }
  const int maxSize = EVP_PKEY_get_size(ctx.publicKey.get());
  if (maxSize <= 0) {
    raise(kInternalError, "key size");
    return 0;
  }
  if (!sig) {
    *siglen = static_cast<size_t>(maxSize);
    return 1;
  }
  int nid = NID_undef;
  if (ctx.md) {
    nid = EVP_MD_get_type(ctx.md.get());
    if (digestLength != static_cast<size_t>(EVP_MD_get_size(ctx.md.get()))) {
      raise(kDigestNotSupported, "digest length does not match the digest");
      return 0;
    }
  } else {
    nid = impliedDigest(ctx.kind, digestLength);
    if (nid == NID_undef) {
      raise(kDigestNotSupported, "no digest set");
      return 0;
    }
  }

  std::string signature;
  try {
    signature = ctx.operations->signDigest(nid, std::string(reinterpret_cast<const char*>(digest), digestLength));
  } catch (const std::exception& error) {
    raise(kCardRefused, error.what());
    return 0;
  } catch (...) {
    raise(kCardRefused);
    return 0;
  }

  if (ctx.kind == Kind::Rsa) {
    // A signature is as long as the modulus; a card that leaves out leading zero
    // bytes gives the same number.
    if (signature.empty() || signature.size() > static_cast<size_t>(maxSize)) {
      raise(kBadCardAnswer, "RSA signature length");
      return 0;
    }
    signature.insert(0, static_cast<size_t>(maxSize) - signature.size(), '\0');
  } else {
    // One whole DER ECDSA-Sig-Value, nothing after it.
    const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
    if (!parsed || p != reinterpret_cast<const unsigned char*>(signature.data()) + signature.size() ||
        signature.size() > static_cast<size_t>(maxSize)) {
      raise(kBadCardAnswer, "ECDSA signature");
      return 0;
    }
  }
  if (signature.size() > sigsize) {
    raise(kBufferTooSmall);
    return 0;
  }
  std::memcpy(sig, signature.data(), signature.size());
  *siglen = signature.size();
  return 1;
}

int sign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
         size_t tbslen) noexcept {
  return guarded(0,
                 [&] { return signOnCard(*static_cast<SignatureContext*>(ctx), sig, siglen, sigsize, tbs, tbslen); });
}

// Checks a signature over `digest` with the public key.
int verifyWithPublicKey(const SignatureContext& ctx, const unsigned char* sig, size_t siglen,
                        const unsigned char* digest, size_t digestLength) {
  if (!ctx.publicKey) return 0;
  EvpPkeyCtxPtr verifier(EVP_PKEY_CTX_new_from_pkey(libraryContext(), ctx.publicKey.get(), kDefaultProperties));
  if (!verifier || EVP_PKEY_verify_init(verifier.get()) != 1) return 0;
  if (ctx.md && EVP_PKEY_CTX_set_signature_md(verifier.get(), ctx.md.get()) != 1) return 0;
  if (ctx.kind == Kind::Rsa && EVP_PKEY_CTX_set_rsa_padding(verifier.get(), RSA_PKCS1_PADDING) != 1) return 0;
  return EVP_PKEY_verify(verifier.get(), sig, siglen, digest, digestLength) == 1 ? 1 : 0;
}

int verify(void* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen) noexcept {
  return guarded(0,
                 [&] { return verifyWithPublicKey(*static_cast<SignatureContext*>(ctx), sig, siglen, tbs, tbslen); });
}

bool beginDigest(SignatureContext& ctx, const char* mdname) {
  if (mdname && *mdname) {
    ctx.md = fetchDigest(ctx.kind, mdname);
    if (!ctx.md) return false;
  }
  if (!ctx.md) {
    raise(kDigestNotSupported, "no digest set");
    return false;
  }
  ctx.digest.reset(EVP_MD_CTX_new());
  return ctx.digest && EVP_DigestInit_ex2(ctx.digest.get(), ctx.md.get(), nullptr) == 1;
}

int digestSignInit(void* ctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] {
    auto& context = *static_cast<SignatureContext*>(ctx);
    return beginSignature(context, provkey, true, params) && beginDigest(context, mdname) ? 1 : 0;
  });
}

int digestVerifyInit(void* ctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] {
    auto& context = *static_cast<SignatureContext*>(ctx);
    return beginSignature(context, provkey, false, params) && beginDigest(context, mdname) ? 1 : 0;
  });
}

int digestUpdate(void* ctx, const unsigned char* data, size_t length) noexcept {
  auto& context = *static_cast<SignatureContext*>(ctx);
  return context.digest && EVP_DigestUpdate(context.digest.get(), data, length) == 1 ? 1 : 0;
}

int digestSignFinal(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize) noexcept {
  return guarded(0, [&] {
    auto& context = *static_cast<SignatureContext*>(ctx);
    if (!context.digest) return 0;
    if (!sig) return signOnCard(context, nullptr, siglen, 0, nullptr, 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.digest.get(), digest, &length) != 1) return 0;
    return signOnCard(context, sig, siglen, sigsize, digest, length);
  });
}

int digestVerifyFinal(void* ctx, const unsigned char* sig, size_t siglen) noexcept {
  return guarded(0, [&] {
    auto& context = *static_cast<SignatureContext*>(ctx);
    if (!context.digest) return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.digest.get(), digest, &length) != 1) return 0;
    return verifyWithPublicKey(context, sig, siglen, digest, length);
  });
}

// The padding mode parameter, as a number or as its name; PKCS#1 v1.5 only.
bool pkcs1Padding(const OSSL_PARAM& param) {
  if (param.data_type == OSSL_PARAM_UTF8_STRING) {
    const char* name = nullptr;
    return OSSL_PARAM_get_utf8_string_ptr(&param, &name) == 1 && std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0;
  }
  int mode = 0;
  return OSSL_PARAM_get_int(&param, &mode) == 1 && mode == RSA_PKCS1_PADDING;
}

int setPaddingParam(const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
  if (p && !pkcs1Padding(*p)) {
    raise(kPaddingNotSupported);
    return 0;
  }
  return 1;
}

int getPaddingParam(OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
  if (!p) return 1;
  if (p->data_type == OSSL_PARAM_UTF8_STRING) return OSSL_PARAM_set_utf8_string(p, OSSL_PKEY_RSA_PAD_MODE_PKCSV15);
  return OSSL_PARAM_set_int(p, RSA_PKCS1_PADDING);
}

int setSignatureParams(SignatureContext& ctx, const OSSL_PARAM params[]) {
  if (!params) return 1;
  if (ctx.kind == Kind::Rsa && setPaddingParam(params) != 1) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
  if (p) {
    const char* name = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return 0;
    // The digest of a running digest-sign operation stays.
    if (ctx.digest) return 0;
    EvpMdPtr md = fetchDigest(ctx.kind, name);
    if (!md) return 0;
    ctx.md = std::move(md);
  }
  return 1;
}

int signatureSetParams(void* ctx, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] { return setSignatureParams(*static_cast<SignatureContext*>(ctx), params); });
}

// The DER AlgorithmIdentifier of the signature, for X509 signing.
std::string algorithmIdentifier(const SignatureContext& ctx) {
  int signatureNid = NID_undef;
  const int keyNid = ctx.kind == Kind::Rsa ? NID_rsaEncryption : NID_X9_62_id_ecPublicKey;
  if (!ctx.md || OBJ_find_sigid_by_algs(&signatureNid, EVP_MD_get_type(ctx.md.get()), keyNid) != 1) return {};
  X509AlgorPtr algorithm(X509_ALGOR_new());
  // PKCS#1 signature algorithms carry an explicit NULL parameter, ECDSA's none.
  if (!algorithm || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(signatureNid),
                                    ctx.kind == Kind::Rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) != 1) {
    return {};
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_ALGOR(algorithm.get(), &der);
  OpenSslMemPtr<unsigned char> owned(der);
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
}

int signatureGetParams(void* ctx, OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] {
    const auto& context = *static_cast<SignatureContext*>(ctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
    // Set even when there is none (an empty identifier): OpenSSL 3.0's X509 signing
    // reads an untouched parameter's size as the identifier's length.
    if (p) {
      const std::string der = algorithmIdentifier(context);
      if (OSSL_PARAM_set_octet_string(p, der.data(), der.size()) != 1) return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p && context.md && OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(context.md.get())) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST_SIZE);
    if (p && context.md && OSSL_PARAM_set_size_t(p, static_cast<size_t>(EVP_MD_get_size(context.md.get()))) != 1) {
      return 0;
    }
    return context.kind == Kind::Rsa ? getPaddingParam(params) : 1;
  });
}

template <Kind K>
const OSSL_PARAM* signatureSettable(void*, void*) noexcept {
  static const OSSL_PARAM rsa[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_END,
  };
  static const OSSL_PARAM ecdsa[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_END,
  };
  return K == Kind::Rsa ? rsa : ecdsa;
}

template <Kind K>
const OSSL_PARAM* signatureGettable(void*, void*) noexcept {
  static const OSSL_PARAM rsa[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_END,
  };
  static const OSSL_PARAM ecdsa[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr),
      OSSL_PARAM_END,
  };
  return K == Kind::Rsa ? rsa : ecdsa;
}

// ---------------------------------------------------------------------------------
// RSA decryption (PKCS#1 v1.5) on the card; encryption with the public key.

struct CipherContext {
  EvpPkeyPtr publicKey;
  std::shared_ptr<CardKeyOperations> operations;
};

void* cipherNew(void*) noexcept {
  return guarded<void*>(nullptr, [] { return new CipherContext; });
}

void cipherFree(void* ctx) noexcept { delete static_cast<CipherContext*>(ctx); }

void* cipherDup(void* from) noexcept {
  return guarded<void*>(nullptr, [&]() -> void* {
    const auto* source = static_cast<const CipherContext*>(from);
    auto copy = std::make_unique<CipherContext>();
    copy->operations = source->operations;
    if (source->publicKey && !(copy->publicKey = sharePkey(source->publicKey.get()))) return nullptr;
    return copy.release();
  });
}

bool beginCipher(CipherContext& ctx, void* provkey, bool decrypting, const OSSL_PARAM params[]) {
  const auto* key = static_cast<const CardKeyData*>(provkey);
  if (!key || key->kind != Kind::Rsa || !key->publicKey) {
    raise(kInternalError, "not a card-backed RSA key");
    return false;
  }
  if (decrypting && !key->operations) {
    raise(kNoCardOperations);
    return false;
  }
  ctx.publicKey = sharePkey(key->publicKey.get());
  ctx.operations = decrypting ? key->operations : nullptr;
  return ctx.publicKey && setPaddingParam(params) == 1;
}

int encryptInit(void* ctx, void* provkey, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] { return beginCipher(*static_cast<CipherContext*>(ctx), provkey, false, params) ? 1 : 0; });
}

int decryptInit(void* ctx, void* provkey, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] { return beginCipher(*static_cast<CipherContext*>(ctx), provkey, true, params) ? 1 : 0; });
}

int encrypt(void* ctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen) noexcept {
  return guarded(0, [&] {
    const auto& context = *static_cast<CipherContext*>(ctx);
    EvpPkeyCtxPtr encrypter(EVP_PKEY_CTX_new_from_pkey(libraryContext(), context.publicKey.get(), kDefaultProperties));
    if (!encrypter || EVP_PKEY_encrypt_init(encrypter.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(encrypter.get(), RSA_PKCS1_PADDING) != 1) {
      return 0;
    }
    *outlen = outsize;
    return EVP_PKEY_encrypt(encrypter.get(), out, outlen, in, inlen) == 1 ? 1 : 0;
  });
}

int decrypt(void* ctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen) noexcept {
  return guarded(0, [&] {
    const auto& context = *static_cast<CipherContext*>(ctx);
    if (!context.operations || !context.publicKey) {
      raise(kNoCardOperations);
      return 0;
    }
    const int keySize = EVP_PKEY_get_size(context.publicKey.get());
    if (keySize <= 0) return 0;
    if (!out) {
      *outlen = static_cast<size_t>(keySize);
      return 1;
    }
    std::string plain;
    try {
      plain = context.operations->decrypt(std::string(reinterpret_cast<const char*>(in), inlen));
    } catch (const std::exception& error) {
      raise(kCardRefused, error.what());
      return 0;
    } catch (...) {
      raise(kCardRefused);
      return 0;
    }
    int result = 0;
    if (plain.size() > static_cast<size_t>(keySize) - 11) {
      raise(kBadCardAnswer, "decrypted text longer than PKCS#1 v1.5 allows");
    } else if (plain.size() > outsize) {
      raise(kBufferTooSmall);
    } else {
      std::memcpy(out, plain.data(), plain.size());
      *outlen = plain.size();
      result = 1;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
  });
}

int cipherSetParams(void*, const OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] { return setPaddingParam(params); });
}

int cipherGetParams(void*, OSSL_PARAM params[]) noexcept {
  return guarded(0, [&] { return getPaddingParam(params); });
}

const OSSL_PARAM* cipherSettable(void*, void*) noexcept {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_END,
  };
  return table;
}

const OSSL_PARAM* cipherGettable(void*, void*) noexcept {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_END,
  };
  return table;
}

// ---------------------------------------------------------------------------------
// The provider's tables.

// A dispatch entry; `Fn` is the function type OpenSSL expects for `id`, so a function
// of another type does not compile.
template <typename Fn>
OSSL_DISPATCH entry(int id, Fn* function) {
  return {id, reinterpret_cast<void (*)(void)>(function)};
}

template <Kind K>
const OSSL_DISPATCH* keyManagement() {
  static const OSSL_DISPATCH table[] = {
      entry<OSSL_FUNC_keymgmt_new_fn>(OSSL_FUNC_KEYMGMT_NEW, keyNew<K>),
      entry<OSSL_FUNC_keymgmt_free_fn>(OSSL_FUNC_KEYMGMT_FREE, keyFree),
      entry<OSSL_FUNC_keymgmt_dup_fn>(OSSL_FUNC_KEYMGMT_DUP, keyDup),
      entry<OSSL_FUNC_keymgmt_has_fn>(OSSL_FUNC_KEYMGMT_HAS, keyHas),
      entry<OSSL_FUNC_keymgmt_match_fn>(OSSL_FUNC_KEYMGMT_MATCH, keyMatch),
      entry<OSSL_FUNC_keymgmt_import_fn>(OSSL_FUNC_KEYMGMT_IMPORT, keyImport<K>),
      entry<OSSL_FUNC_keymgmt_import_types_fn>(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, keyImportTypes<K>),
      entry<OSSL_FUNC_keymgmt_export_fn>(OSSL_FUNC_KEYMGMT_EXPORT, keyExport),
      entry<OSSL_FUNC_keymgmt_export_types_fn>(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, keyExportTypes<K>),
      entry<OSSL_FUNC_keymgmt_get_params_fn>(OSSL_FUNC_KEYMGMT_GET_PARAMS, keyGetParams),
      entry<OSSL_FUNC_keymgmt_gettable_params_fn>(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, keyGettableParams<K>),
      entry<OSSL_FUNC_keymgmt_query_operation_name_fn>(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, keyOperationName<K>),
      {0, nullptr},
  };
  return table;
}

template <Kind K>
const OSSL_DISPATCH* signature() {
  static const OSSL_DISPATCH table[] = {
      entry<OSSL_FUNC_signature_newctx_fn>(OSSL_FUNC_SIGNATURE_NEWCTX, signatureNew<K>),
      entry<OSSL_FUNC_signature_freectx_fn>(OSSL_FUNC_SIGNATURE_FREECTX, signatureFree),
      entry<OSSL_FUNC_signature_dupctx_fn>(OSSL_FUNC_SIGNATURE_DUPCTX, signatureDup),
      entry<OSSL_FUNC_signature_sign_init_fn>(OSSL_FUNC_SIGNATURE_SIGN_INIT, signInit),
      entry<OSSL_FUNC_signature_sign_fn>(OSSL_FUNC_SIGNATURE_SIGN, sign),
      entry<OSSL_FUNC_signature_verify_init_fn>(OSSL_FUNC_SIGNATURE_VERIFY_INIT, verifyInit),
      entry<OSSL_FUNC_signature_verify_fn>(OSSL_FUNC_SIGNATURE_VERIFY, verify),
      entry<OSSL_FUNC_signature_digest_sign_init_fn>(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, digestSignInit),
      entry<OSSL_FUNC_signature_digest_sign_update_fn>(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, digestUpdate),
      entry<OSSL_FUNC_signature_digest_sign_final_fn>(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, digestSignFinal),
      entry<OSSL_FUNC_signature_digest_verify_init_fn>(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, digestVerifyInit),
      entry<OSSL_FUNC_signature_digest_verify_update_fn>(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, digestUpdate),
      entry<OSSL_FUNC_signature_digest_verify_final_fn>(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, digestVerifyFinal),
      entry<OSSL_FUNC_signature_get_ctx_params_fn>(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, signatureGetParams),
      entry<OSSL_FUNC_signature_gettable_ctx_params_fn>(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, signatureGettable<K>),
      entry<OSSL_FUNC_signature_set_ctx_params_fn>(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, signatureSetParams),
      entry<OSSL_FUNC_signature_settable_ctx_params_fn>(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, signatureSettable<K>),
      {0, nullptr},
  };
  return table;
}

const OSSL_DISPATCH* asymmetricCipher() {
  static const OSSL_DISPATCH table[] = {
      entry<OSSL_FUNC_asym_cipher_newctx_fn>(OSSL_FUNC_ASYM_CIPHER_NEWCTX, cipherNew),
      entry<OSSL_FUNC_asym_cipher_freectx_fn>(OSSL_FUNC_ASYM_CIPHER_FREECTX, cipherFree),
      entry<OSSL_FUNC_asym_cipher_dupctx_fn>(OSSL_FUNC_ASYM_CIPHER_DUPCTX, cipherDup),
      entry<OSSL_FUNC_asym_cipher_encrypt_init_fn>(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, encryptInit),
      entry<OSSL_FUNC_asym_cipher_encrypt_fn>(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, encrypt),
      entry<OSSL_FUNC_asym_cipher_decrypt_init_fn>(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, decryptInit),
      entry<OSSL_FUNC_asym_cipher_decrypt_fn>(OSSL_FUNC_ASYM_CIPHER_DECRYPT, decrypt),
      entry<OSSL_FUNC_asym_cipher_get_ctx_params_fn>(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, cipherGetParams),
      entry<OSSL_FUNC_asym_cipher_gettable_ctx_params_fn>(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, cipherGettable),
      entry<OSSL_FUNC_asym_cipher_set_ctx_params_fn>(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, cipherSetParams),
      entry<OSSL_FUNC_asym_cipher_settable_ctx_params_fn>(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, cipherSettable),
      {0, nullptr},
  };
  return table;
}

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) noexcept {
  *noCache = 0;
  static const OSSL_ALGORITHM keyManagements[] = {
      {kRsaNames, kProviderProperties, keyManagement<Kind::Rsa>(), "card-backed RSA key"},
      {kEcNames, kProviderProperties, keyManagement<Kind::Ec>(), "card-backed EC key"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM signatures[] = {
      {kRsaNames, kProviderProperties, signature<Kind::Rsa>(), "RSA PKCS#1 v1.5 signing on a card"},
      {kEcdsaNames, kProviderProperties, signature<Kind::Ec>(), "ECDSA signing on a card"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM ciphers[] = {
      {kRsaNames, kProviderProperties, asymmetricCipher(), "RSA PKCS#1 v1.5 decryption on a card"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  switch (operation) {
    case OSSL_OP_KEYMGMT:
      return keyManagements;
    case OSSL_OP_SIGNATURE:
      return signatures;
    case OSSL_OP_ASYM_CIPHER:
      return ciphers;
    default:
      return nullptr;
  }
}

int initProvider(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** providerContext) noexcept {
  static const OSSL_DISPATCH table[] = {
      entry<OSSL_FUNC_provider_query_operation_fn>(OSSL_FUNC_PROVIDER_QUERY_OPERATION, queryOperation),
      {0, nullptr},
  };
  // The provider keeps no state of its own; OpenSSL only needs a context pointer.
  static int context = 0;
  *out = table;
  *providerContext = &context;
  return 1;
}

}  // namespace

EvpPkeyPtr makeCardBackedKey(EVP_PKEY* publicKey, std::shared_ptr<CardKeyOperations> operations) {
  if (!publicKey || !operations || !libraryContext()) return nullptr;
  Kind kind;
  if (EVP_PKEY_is_a(publicKey, "RSA")) {
    kind = Kind::Rsa;
  } else if (EVP_PKEY_is_a(publicKey, "EC") && curveSupported(publicKey)) {
    kind = Kind::Ec;
  } else {
    return nullptr;
  }

  OSSL_PARAM* exported = nullptr;
  if (EVP_PKEY_todata(publicKey, EVP_PKEY_PUBLIC_KEY, &exported) != 1) return nullptr;
  OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free> publicParams(exported);
  // The public parameters, then the address of the operations.
  std::shared_ptr<CardKeyOperations>* holder = &operations;
  std::vector<OSSL_PARAM> params;
  for (const OSSL_PARAM* p = publicParams.get(); p->key; ++p) params.push_back(*p);
  params.push_back(OSSL_PARAM_construct_octet_string(kOperationsParam, &holder, sizeof holder));
  params.push_back(OSSL_PARAM_construct_end());

  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libraryContext(), typeName(kind), kProviderProperties));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.data()) != 1) return nullptr;
  return EvpPkeyPtr(made);
}

}  // namespace harbseal
