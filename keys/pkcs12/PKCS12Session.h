#pragma once
#include "protocol/PKCS11Session.h"

namespace harbseal {

// The token session of a request that works with PKCS#12 files. The key material
// lives in files, so there is no module to load and no card session to open; the
// password is checked when a file is opened with it.
class PKCS12Session : public PKCS11Session {
 public:
  PKCS12Session() = default;
  ~PKCS12Session() override;

  void Open(int slotNumber) override;
  void Login(const std::string& pin) override;
  int LoginNoPin() override;
  void Logout(const std::string& pin) override;
  void LogoutNoPin() override;
};

}  // namespace harbseal
