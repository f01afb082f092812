#pragma once
// A PKCS#11 session on one slot of a module, open for as long as the object lives.
// The destructor logs out when the session logged in and closes it, whatever either
// call answers: a card pulled at the wrong moment must not leave a session or a login
// behind for the next request. Every other call raises TokenFailure for anything but
// CKR_OK. Use a session only while holding its module's lock.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keys/card/pkcs11/Module.h"

namespace harbseal::pkcs11 {

class Session {
 public:
  // C_OpenSession (serial, read-only).
  Session(std::shared_ptr<Module> module, CK_SLOT_ID slot);
  ~Session() noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Module& module() const noexcept { return *module_; }
  CK_SLOT_ID slot() const noexcept { return slot_; }
  CK_SESSION_HANDLE handle() const noexcept { return handle_; }
  bool loggedIn() const noexcept { return loggedIn_; }

  // C_Login as the user with `pin` (up to its first NUL; 255 bytes at most, else
  // CKR_PIN_LEN_RANGE before the card is asked). A refusal raises TokenFailure with
  // the card's status word and the token's flags read after it.
  void login(const std::string& pin);
  // C_Login with a null PIN: the reader's own keypad takes it.
  void loginOnPinPad();
  // C_Login(CKU_CONTEXT_SPECIFIC) for the operation just initialised on a key that
  // asks for its PIN before each use; an empty `pin` with `pinPad` uses the keypad.
  void loginContextSpecific(const std::string& pin, bool pinPad);
  // C_Logout now; the session stays open. Never throws: returns C_Logout's answer,
  // CKR_OK when the session was not logged in.
  CK_RV logout() noexcept;
  // Ends the session now as the destructor does, for an owner that reports how it
  // ended: logs out when logged in and closes the session, whatever either call
  // answers, and returns the first refusal (CKR_OK when there was none or the session
  // was closed already). Never throws; the object is then only to be destroyed.
  CK_RV close() noexcept;

  // The status word of the card's last answer (C_GetSessionInfo's ulDeviceError).
  CK_ULONG deviceError() const noexcept;

  // C_FindObjectsInit / C_FindObjects / C_FindObjectsFinal (always ended).
  std::vector<CK_OBJECT_HANDLE> findObjects(CK_OBJECT_CLASS objectClass, const std::string* id = nullptr) const;
  // One attribute's value: read into a buffer of `guess` bytes first, asked for its
  // length only when it does not fit. Empty when the object has no such attribute.
  std::vector<unsigned char> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG guess = 256) const;
  // CK_ULONG and CK_BBOOL attributes; `absent` when the object has none.
  CK_ULONG ulongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG absent) const;
  bool boolAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  // A CK_ULONG and a CK_BBOOL attribute in one call (a card is asked once); each
  // read alone when the module leaves the first unanswered.
  std::pair<CK_ULONG, bool> ulongAndBoolAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE ulongType,
                                                   CK_ULONG absent, CK_ATTRIBUTE_TYPE boolType) const;

  // C_SignInit, then `beforeSign` (a context-specific login), then C_Sign.
  template <typename BeforeSign>
  std::string sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const std::string& data,
                   BeforeSign beforeSign) {
    signInit(mechanism, key);
    beforeSign();
    return signFinal(data);
  }
  std::string sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const std::string& data) {
    return sign(mechanism, key, data, [] {});
  }
  // C_DecryptInit, then `beforeDecrypt`, then C_Decrypt; the plain text is returned in
  // memory the caller wipes.
  template <typename BeforeDecrypt>
  std::string decrypt(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const std::string& cipherText,
                      BeforeDecrypt beforeDecrypt) {
    decryptInit(mechanism, key);
    beforeDecrypt();
    return decryptFinal(cipherText);
  }

 private:
  void loginAs(CK_USER_TYPE user, const unsigned char* pin, CK_ULONG length, const char* call);
  void signInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key);
  std::string signFinal(const std::string& data);
  void decryptInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key);
  std::string decryptFinal(const std::string& cipherText);

  std::shared_ptr<Module> module_;
  CK_SLOT_ID slot_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
  bool open_ = false;
  bool loggedIn_ = false;
};

}  // namespace harbseal::pkcs11
