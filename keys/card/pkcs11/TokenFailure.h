#pragma once
// The one failure of the PKCS#11 core: the CK_RV a module returned, the call that
// returned it and, for a refused login, what the card said of its PIN. Every result
// of a module call goes through check(), which raises this failure for anything but
// CKR_OK; the card layer turns it into the agent's codes and lines in one table.
#include <p11-kit/pkcs11.h>

#include <exception>
#include <string>

namespace harbseal::pkcs11 {

// What is known of the user PIN after a refused login.
struct PinStatus {
  // The card's own status word (C_GetSessionInfo's ulDeviceError), 0 when it gave none.
  CK_ULONG deviceError = 0;
  // The token's flags read after the refusal (CKF_USER_PIN_*); 0 when not read.
  CK_FLAGS tokenFlags = 0;
  bool tokenFlagsRead = false;

  // The tries left, from the status word (63Cx) or the token's flags; -1 when unknown.
  int triesLeft() const;
  bool locked() const;
};

class TokenFailure : public std::exception {
 public:
  TokenFailure(CK_RV result, const char* call, PinStatus pin = PinStatus());

  CK_RV result() const noexcept { return result_; }
  const char* call() const noexcept { return call_; }
  const PinStatus& pin() const noexcept { return pin_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The module lost its state (not initialised): it must be set up again.
  bool moduleLost() const noexcept;
  // The session, token, slot or device is gone: the slots must be read again.
  bool tokenGone() const noexcept;
  // The card judged the PIN (wrong, locked, expired): the guess counts.
  bool pinJudged() const noexcept;

 private:
  CK_RV result_;
  const char* call_;
  PinStatus pin_;
  std::string text_;
};

// Raises TokenFailure for anything but CKR_OK. `call` names the PKCS#11 function and
// must be a string literal.
inline void check(CK_RV result, const char* call) {
  if (result != CKR_OK) throw TokenFailure(result, call);
}

// True for the results after which the module must be set up again.
bool moduleLost(CK_RV result) noexcept;
// True for the results that say the session, token, slot or device is gone.
bool tokenGone(CK_RV result) noexcept;

}  // namespace harbseal::pkcs11
