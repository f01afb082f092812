/*
 * Sorts the CK_RV of a refused PKCS#11 call into the cases callers act on, and reads the PIN tries
 * left from the card's status word or the token's flags.
 */
#include "keys/card/pkcs11/TokenFailure.h"

#include <cstdio>

namespace harbseal::pkcs11 {

int PinStatus::triesLeft() const {
  // ISO 7816 "verification failed, X tries left".
  if ((deviceError & 0xFFF0u) == 0x63C0u) return static_cast<int>(deviceError & 0x0Fu);
  // A status word of 63C2 has already returned 2 here; 0 or any other word falls through to the
  // flags.
  if (tokenFlagsRead) {
    if (tokenFlags & CKF_USER_PIN_LOCKED) return 0;
    if (tokenFlags & CKF_USER_PIN_FINAL_TRY) return 1;
  }
  return -1;
}

bool PinStatus::locked() const { return tokenFlagsRead && (tokenFlags & CKF_USER_PIN_LOCKED) != 0; }

TokenFailure::TokenFailure(CK_RV result, const char* call, PinStatus pin) : result_(result), call_(call), pin_(pin) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: CK_RV 0x%lx", call, static_cast<unsigned long>(result));
  text_ = text;
}

bool moduleLost(CK_RV result) noexcept { return result == CKR_CRYPTOKI_NOT_INITIALIZED; }

bool tokenGone(CK_RV result) noexcept {
  switch (result) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_ERROR:
    // moduleLost() is true for this one too, so a caller that tells the two apart asks
    // moduleLost() first.
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return true;
    default:
      return false;
  }
}

// Without the namespace the name would find this member, which takes no argument.
bool TokenFailure::moduleLost() const noexcept { return pkcs11::moduleLost(result_); }
bool TokenFailure::tokenGone() const noexcept { return pkcs11::tokenGone(result_); }
bool TokenFailure::pinJudged() const noexcept {
  return result_ == CKR_PIN_INCORRECT || result_ == CKR_PIN_LOCKED || result_ == CKR_PIN_EXPIRED;
}

}  // namespace harbseal::pkcs11
