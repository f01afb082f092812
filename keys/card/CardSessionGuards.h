#pragma once
// Scope guards for the two kinds of card session a card operation opens, so that
// every path that logged in logs out again, thrown error codes included.
#include <string>

#include "keys/card/MoicaSession.h"

namespace harbseal {

// A PIN login, ended when the guard goes; a refused PIN throws the token's code and
// leaves nothing to end.
class PinLogin {
 public:
  PinLogin(MoicaSession& session, const std::string& pin) : session_(session), pin_(pin) { session_.Login(pin_); }
  ~PinLogin() { session_.Logout(pin_); }
  PinLogin(const PinLogin&) = delete;
  PinLogin& operator=(const PinLogin&) = delete;

 private:
  MoicaSession& session_;
  const std::string& pin_;
};

// A public session; closed only when it was opened here, never someone else's.
class PublicSession {
 public:
  explicit PublicSession(MoicaSession& session) : session_(session), result_(session.LoginNoPin()) {}
  ~PublicSession() {
    if (result_ == 0) session_.LogoutNoPin();
  }
  PublicSession(const PublicSession&) = delete;
  PublicSession& operator=(const PublicSession&) = delete;
  int result() const { return result_; }

 private:
  MoicaSession& session_;
  int result_;
};

}  // namespace harbseal
