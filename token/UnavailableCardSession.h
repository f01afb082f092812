#pragma once
#include "token/PKCS11Session.h"

namespace harbseal {

// The card session of a build that has no card layer: every operation behaves as the
// card layer does when its module cannot be loaded.
class UnavailableCardSession : public PKCS11Session {
 public:
  UnavailableCardSession() = default;
  ~UnavailableCardSession() override;

  void Open(int slotNumber) override;
  int Login(const std::string& pin) override;
  int LoginNoPin() override;
  void Logout(const std::string& pin) override;
  void LogoutNoPin() override;
};

}  // namespace harbseal
