#pragma once
// The token session of one request: the object through which a service opens the
// token the request names (a card, or the user's PKCS#12 files).
#include <string>

namespace harbseal {

class PKCS11Session {
 public:
  virtual ~PKCS11Session() = default;

  // Binds the session to a slot and makes sure the token layer is ready.
  virtual void Open(int slotNumber) = 0;
  // Begins a PIN-authenticated use of the token; nested calls are counted. A refused
  // PIN throws the token's code.
  virtual void Login(const std::string& pin) = 0;
  // Opens an unauthenticated session, enough to read certificates. 0 = success.
  virtual int LoginNoPin() = 0;
  // Ends one Login; the last one closes the card session.
  virtual void Logout(const std::string& pin) = 0;
  // Closes the session LoginNoPin opened.
  virtual void LogoutNoPin() = 0;

  int loginCount() const { return loginCount_; }
  int slotNumber() const { return slotNumber_; }

 protected:
  PKCS11Session() = default;
  PKCS11Session(const PKCS11Session&) = delete;
  PKCS11Session& operator=(const PKCS11Session&) = delete;

  int loginCount_ = 0;
  int slotNumber_ = -1;
};

}  // namespace harbseal
