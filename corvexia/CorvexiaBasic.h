/*
 * Corvexia token basic library: plain functions over a PKCS#11 module and OpenSSL.
 *
 * Every function returns an unsigned 32-bit result code, 0 on success. Codes with
 * 0xDA in the top byte concern token access (a PKCS#11 failure is the module's CKR
 * value ORed with 0xDA000000), 0xDB cryptography, 0xDC certificate fields.
 *
 * Output buffers: a function that returns bytes or text takes a buffer and a pointer
 * to its capacity. A null or too small buffer gets the needed length stored and
 * CORVEXIA_BUFFER_TOO_SMALL returned (GetKeyID and GetCertID return the bare 0x150).
 * Texts get a terminating NUL when there is room; the stored length excludes it,
 * except for GetSubjectDN and GetIssuerDN, whose length counts it.
 *
 * No function throws. Calls on one PKCS11 context must not overlap.
 */
#ifndef CORVEXIA_BASIC_H
#define CORVEXIA_BASIC_H

#include <stdint.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#if defined(CORVEXIA_BUILDING_LIBRARY)
#define CORVEXIA_API __attribute__((visibility("default")))
#else
#define CORVEXIA_API
#endif

/* Library result codes (PKCS#11 failures come as 0xDA000000 | CKR). */
#define CORVEXIA_OK 0x00000000u
#define CORVEXIA_ARGUMENT_NULL 0xDA000007u
#define CORVEXIA_PIN_LEN_RANGE 0xDA0000A2u
#define CORVEXIA_SESSION_EXISTS 0xDA000100u
#define CORVEXIA_NO_SESSION 0xDA000101u
#define CORVEXIA_BUFFER_TOO_SMALL 0xDA000150u
#define CORVEXIA_BUFFER_TOO_SMALL_ENUM 0x00000150u
#define CORVEXIA_NO_MODULE 0xDA000190u
#define CORVEXIA_NO_MEMORY 0xDA001001u
#define CORVEXIA_NO_OBJECT 0xDA001002u
#define CORVEXIA_INDEX_RANGE 0xDA001003u
#define CORVEXIA_BAD_OBJECT 0xDA001004u
#define CORVEXIA_DIGEST_UNAVAILABLE 0xDB000054u
#define CORVEXIA_MECHANISM_INVALID 0xDB000070u
#define CORVEXIA_SIGNATURE_INVALID 0xDB0000C0u
#define CORVEXIA_SIGN_FAILED 0xDB001007u
#define CORVEXIA_VERIFY_FAILED 0xDB001008u
#define CORVEXIA_ENCRYPT_FAILED 0xDB001009u
#define CORVEXIA_DECRYPT_FAILED 0xDB00100Au
#define CORVEXIA_NOT_SIGNED_DATA 0xDB010001u
#define CORVEXIA_NO_CERTIFICATES 0xDB010002u
#define CORVEXIA_CERT_SIGNATURE_INVALID 0xDC0000C0u
#define CORVEXIA_CERT_DECODE_FAILED 0xDC001001u
#define CORVEXIA_FIELD_ABSENT 0xDC001002u
#define CORVEXIA_FIELD_INDEX_RANGE 0xDC001003u
#define CORVEXIA_VALUE_TYPE_UNSUPPORTED 0xDC001004u
#define CORVEXIA_OID_NOT_WRITABLE 0xDC001005u
#define CORVEXIA_OID_NOT_PARSABLE 0xDC001006u
#define CORVEXIA_NO_POLICY 0xDC001007u

/* Flags of GetTokenFlags about the user PIN (the PKCS#11 token flags of the same names). */
#define CORVEXIA_PROTECTED_AUTHENTICATION_PATH 0x00000100u /* the reader's own keypad takes the PIN */
#define CORVEXIA_USER_PIN_COUNT_LOW 0x00010000u
#define CORVEXIA_USER_PIN_FINAL_TRY 0x00020000u
#define CORVEXIA_USER_PIN_LOCKED 0x00040000u

/* Mechanisms of BasicSign and BasicVerify (PKCS#11 mechanism types). */
#define CORVEXIA_MECH_RSA_PKCS 1u
#define CORVEXIA_MECH_MD5_RSA_PKCS 5u
#define CORVEXIA_MECH_SHA1_RSA_PKCS 6u
#define CORVEXIA_MECH_SHA256_RSA_PKCS 64u
#define CORVEXIA_MECH_SHA384_RSA_PKCS 65u
#define CORVEXIA_MECH_SHA512_RSA_PKCS 66u
#define CORVEXIA_MECH_SHA224_RSA_PKCS 70u

/* The library's context, allocated by the caller: the loaded module, the open
   session, and a word that InitLibrary clears. Treat the words as opaque. */
typedef struct PKCS11 {
  void* module;
  void* session;
  void* reserved;
} PKCS11;

#ifdef __cplusplus
extern "C" {
#endif

/* Module and slots. */
CORVEXIA_API uint32_t InitLibrary(const char* modulePath, PKCS11* ctx);
CORVEXIA_API uint32_t CloseLibrary(PKCS11* ctx);
CORVEXIA_API uint32_t GetLibraryDesc(PKCS11* ctx, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetSlotID(PKCS11* ctx, uint32_t* slots, uint32_t* count);
CORVEXIA_API uint32_t GetSlotDesc(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len);
CORVEXIA_API uint32_t IsTokenPresent(PKCS11* ctx, uint32_t slot);
CORVEXIA_API uint32_t GetTokenLabel(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetTokenSerialNumber(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len);
/* The token's PKCS#11 flags (the low 32 bits), e.g. CORVEXIA_USER_PIN_FINAL_TRY after a
   refused PIN on a module that reports no card status word. */
CORVEXIA_API uint32_t GetTokenFlags(PKCS11* ctx, uint32_t slot, uint32_t* flags);

/* Login. */
CORVEXIA_API uint32_t LoginToken(PKCS11* ctx, uint32_t slot, const char* pin, uint32_t* deviceError);
/* Logs in on a reader whose keypad takes the PIN (CORVEXIA_PROTECTED_AUTHENTICATION_PATH):
   the module is given a null PIN and returns once the user has typed it on the reader. */
CORVEXIA_API uint32_t LoginTokenPinPad(PKCS11* ctx, uint32_t slot, uint32_t* deviceError);
CORVEXIA_API uint32_t LogoutToken(PKCS11* ctx);

/* Keys and certificates on the token. */
CORVEXIA_API uint32_t GetKeyNum(PKCS11* ctx, uint32_t* count);
CORVEXIA_API uint32_t GetKeyID(PKCS11* ctx, uint32_t index, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetKey(PKCS11* ctx, const unsigned char* id, uint32_t idLen, EVP_PKEY** key);
CORVEXIA_API uint32_t FreeKey(EVP_PKEY* key);
CORVEXIA_API uint32_t GetCertNum(PKCS11* ctx, uint32_t* count);
CORVEXIA_API uint32_t GetCertID(PKCS11* ctx, uint32_t index, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCert(PKCS11* ctx, const unsigned char* id, uint32_t idLen, X509** cert);
CORVEXIA_API uint32_t GetSignatureCert(PKCS11* ctx, X509** cert);
CORVEXIA_API uint32_t GetEnciphermentCert(PKCS11* ctx, X509** cert);
CORVEXIA_API uint32_t GetSignatureKey(PKCS11* ctx, EVP_PKEY** key);
CORVEXIA_API uint32_t GetEnciphermentKey(PKCS11* ctx, EVP_PKEY** key);
CORVEXIA_API uint32_t DER2Cert(const unsigned char* der, uint32_t derLen, X509** cert);
CORVEXIA_API uint32_t Cert2DER(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t FreeCert(X509* cert);
CORVEXIA_API uint32_t P7B2Cert(const unsigned char* der, uint32_t derLen, X509** certs, uint32_t* count);

/* Certificate fields. */
CORVEXIA_API uint32_t GetCertSerialNumber(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetSubjectDN(X509* cert, int reverse, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetIssuerDN(X509* cert, int reverse, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetNotAfter(X509* cert, struct tm* when);
CORVEXIA_API uint32_t GetNotBefore(X509* cert, struct tm* when);
CORVEXIA_API uint32_t GetExtensionDER(X509* cert, const char* oid, int* critical, unsigned char* buf,
                                      uint32_t* len);
CORVEXIA_API uint32_t GetSubjectAltName(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCRLDistributionPoint(X509* cert, uint32_t index, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCertAuthorityKeyIdentifier(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetSubjectKeyIdentifier(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetKeyUsage(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t IsKeyUsageSignature(X509* cert);
CORVEXIA_API uint32_t IsKeyUsageEncipherment(X509* cert);
CORVEXIA_API uint32_t GetAuthorityInfoAccess(X509* cert, const char* methodOid, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCAIssuers(X509* cert, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetOCSP(X509* cert, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCertPolicyOID(X509* cert, char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetSubjectDirectoryAttribute(X509* cert, const char* attributeOid, unsigned char* buf,
                                                   uint32_t* len);
CORVEXIA_API uint32_t GetSubjectTypeOID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetSubjectHolderRank(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetTailOfCitizenID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetUniformOrganizationID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetEntityOID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetGroupID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCertTypeID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetUID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t GetCardID(X509* cert, unsigned char* buf, uint32_t* len);
CORVEXIA_API uint32_t VerifyCert(X509* cert, X509* issuer);
CORVEXIA_API uint32_t GetCertPublicKey(X509* cert, EVP_PKEY** key);
CORVEXIA_API uint32_t GetCertSignatureAlgorithm(X509* cert, char* buf, uint32_t* len);

/* Basic cryptography over OpenSSL keys, software or card-backed. */
CORVEXIA_API uint32_t BasicSign(uint32_t mechanism, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key,
                                unsigned char* sig, uint32_t* sigLen);
CORVEXIA_API uint32_t BasicVerify(uint32_t mechanism, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key,
                                  const unsigned char* sig, uint32_t sigLen);
CORVEXIA_API uint32_t BasicAsymEncrypt(uint32_t mechanism, const unsigned char* data, uint32_t dataLen,
                                       EVP_PKEY* key, unsigned char* out, uint32_t* outLen);
CORVEXIA_API uint32_t BasicAsymDecrypt(uint32_t mechanism, const unsigned char* data, uint32_t dataLen,
                                       EVP_PKEY* key, unsigned char* out, uint32_t* outLen);

#ifdef __cplusplus
}

/* These two keep C++ linkage, so their exported names encode the argument types. */
CORVEXIA_API uint32_t GetCertByKU(PKCS11* ctx, X509** cert, unsigned char keyUsage);
CORVEXIA_API uint32_t GetKeyByKU(PKCS11* ctx, EVP_PKEY** key, unsigned char keyUsage);
#endif

#endif /* CORVEXIA_BASIC_H */
