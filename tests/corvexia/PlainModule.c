/* The smallest PKCS#11 module: it initialises and finalises, nothing else. It is
   written in C so that nothing in it keeps the loader from unloading it, which the
   token library's tests look for. CORVEXIA_TEST_FINALIZE_RESULT, read on each call,
   makes C_Finalize answer that number (e.g. "0x30") and the module stay initialised,
   as one whose device is stuck. */
#include <p11-kit/pkcs11.h>

#include <stdlib.h>

static int initialized;

static CK_RV initialize(void* args) {
  (void)args;
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  initialized = 1;
  return CKR_OK;
}

static CK_RV finalize(void* reserved) {
  const char* refused = getenv("CORVEXIA_TEST_FINALIZE_RESULT");
  if (reserved) return CKR_ARGUMENTS_BAD;
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (refused) return strtoul(refused, NULL, 0);
  initialized = 0;
  return CKR_OK;
}

static CK_FUNCTION_LIST functions;

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  functions.version.major = 2;
  functions.version.minor = 40;
  functions.C_Initialize = initialize;
  functions.C_Finalize = finalize;
  functions.C_GetFunctionList = C_GetFunctionList;
  *list = &functions;
  return CKR_OK;
}
