/* The public header compiles as C and its functions link from a C program. */
#include "corvexia/CorvexiaBasic.h"

#include <stdio.h>

int main(void) {
  PKCS11 ctx = {NULL, NULL, NULL};
  uint32_t slots[4];
  uint32_t count = 4;
  const unsigned char notDer[3] = {1, 2, 3};
  X509* cert = NULL;
  struct tm when;

  if (GetSlotID(&ctx, slots, &count) != CORVEXIA_NO_MODULE) return 1;
  if (DER2Cert(notDer, sizeof notDer, &cert) != CORVEXIA_CERT_DECODE_FAILED || cert != NULL) return 2;
  if (GetNotAfter(NULL, &when) != CORVEXIA_ARGUMENT_NULL) return 3;
  if (CloseLibrary(&ctx) != CORVEXIA_OK) return 4;
  puts("ok");
  return 0;
}
