/*
 * Drives one PKCS#11 session on one slot, from C_OpenSession through login, object search and key
 * use to C_CloseSession. Handles from findObjects feed the attribute reads and the init calls, and
 * signInit or decryptInit must precede its signFinal or decryptFinal because the module keeps the
 * operation in the session. The open_ and loggedIn_ flags let close and logout be repeated without
 * a second call to the module. The module's lock is not taken here, so callers hold it around this
 * work.
 */
#include "keys/card/pkcs11/Session.h"

#include <cstring>

#include "keys/card/pkcs11/TokenFailure.h"

namespace harbseal::pkcs11 {
namespace {

// The longest PIN handed to a module.
constexpr size_t kLongestPin = 255;

// Zeroes memory that held a secret, in a way the compiler keeps.
void wipeBytes(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

// Ends a search on every path.
class ObjectSearch {
 public:
  // When C_FindObjectsInit is refused the constructor throws and the destructor does not run, so
  // C_FindObjectsFinal is called only for a search that started. A search left active would make
  // the session's next C_FindObjectsInit fail.
  ObjectSearch(CK_FUNCTION_LIST& functions, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count)
      : functions_(functions), session_(session) {
    check(functions_.C_FindObjectsInit(session_, tmpl, count), "C_FindObjectsInit");
  }
  ~ObjectSearch() { functions_.C_FindObjectsFinal(session_); }
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;

 private:
  CK_FUNCTION_LIST& functions_;
  CK_SESSION_HANDLE session_;
};

}  // namespace

// Without CKF_RW_SESSION the session is read-only. The shared pointer keeps the module loaded
// until the session has gone.
Session::Session(std::shared_ptr<Module> module, CK_SLOT_ID slot) : module_(std::move(module)), slot_(slot) {
  check(module_->functions().C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_), "C_OpenSession");
  open_ = true;
}

Session::~Session() noexcept { close(); }

// Logs out first, while the handle is still valid, and closes the handle even if that fails. The
// earlier failure wins: a logout that answers CKR_DEVICE_REMOVED is returned even when
// C_CloseSession then succeeds.
CK_RV Session::close() noexcept {
  if (!open_) return CKR_OK;
  open_ = false;
  const CK_RV loggedOut = logout();
  const CK_RV closed = module_->functions().C_CloseSession(handle_);
  return loggedOut != CKR_OK ? loggedOut : closed;
}

CK_RV Session::logout() noexcept {
  if (!loggedIn_) return CKR_OK;
  // Cleared before the call, so a logout that fails is not tried again by close.
  loggedIn_ = false;
  return module_->functions().C_Logout(handle_);
}

// Zero stands both for no device error and for session info that could not be read.
CK_ULONG Session::deviceError() const noexcept {
  CK_SESSION_INFO info;
  std::memset(&info, 0, sizeof info);
  if (module_->functions().C_GetSessionInfo(handle_, &info) != CKR_OK) return 0;
  return info.ulDeviceError;
}

// The one path to C_Login; any answer but CKR_OK is thrown, CKR_USER_ALREADY_LOGGED_IN included.
// In that case loggedIn_ stays false, so close does not end a login this session did not make. A
// context-specific login leaves the flag alone, since it only approves one key operation.
void Session::loginAs(CK_USER_TYPE user, const unsigned char* pin, CK_ULONG length, const char* call) {
  const CK_RV result = module_->functions().C_Login(handle_, user, const_cast<unsigned char*>(pin), length);
  if (result == CKR_OK) {
    if (user == CKU_USER) loggedIn_ = true;
    return;
  }
  PinStatus status;
  status.deviceError = deviceError();
  if (result == CKR_PIN_INCORRECT || result == CKR_PIN_LOCKED) {
    // The token's counters as the refusal left them.
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    if (module_->functions().C_GetTokenInfo(slot_, &info) == CKR_OK) {
      status.tokenFlags = info.flags;
      // Lets the catcher tell flags that are really 0 from flags that were not read.
      status.tokenFlagsRead = true;
    }
  }
  throw TokenFailure(result, call, status);
}

void Session::login(const std::string& pin) {
  // The PIN ends at its first NUL: six bytes holding "1234" and two NULs give length 4.
  const size_t length = strnlen(pin.c_str(), pin.size());
  // Checked before the card is asked, so 256 bytes are refused here without using up a PIN try,
  // while 255 still fit.
  if (length > kLongestPin) throw TokenFailure(CKR_PIN_LEN_RANGE, "C_Login");
  // The module gets a copy of its own, wiped after the call.
  unsigned char buffer[kLongestPin + 1];
  std::memcpy(buffer, pin.data(), length);
  try {
    loginAs(CKU_USER, buffer, length, "C_Login");
  } catch (...) {
    wipeBytes(buffer, sizeof buffer);
    throw;
  }
  wipeBytes(buffer, sizeof buffer);
}

// A null PIN of length 0 is how PKCS#11 asks the reader to collect the PIN itself.
void Session::loginOnPinPad() { loginAs(CKU_USER, nullptr, 0, "C_Login"); }

// For keys that want the PIN for each use (CKA_ALWAYS_AUTHENTICATE): call it after signInit or
// decryptInit and before the matching final call, as it applies to the operation then active.
void Session::loginContextSpecific(const std::string& pin, bool pinPad) {
  if (pinPad) {
    loginAs(CKU_CONTEXT_SPECIFIC, nullptr, 0, "C_Login(CKU_CONTEXT_SPECIFIC)");
    return;
  }
  const size_t length = strnlen(pin.c_str(), pin.size());
  if (length > kLongestPin) throw TokenFailure(CKR_PIN_LEN_RANGE, "C_Login(CKU_CONTEXT_SPECIFIC)");
  unsigned char buffer[kLongestPin + 1];
  std::memcpy(buffer, pin.data(), length);
  try {
    loginAs(CKU_CONTEXT_SPECIFIC, buffer, length, "C_Login(CKU_CONTEXT_SPECIFIC)");
  } catch (...) {
    wipeBytes(buffer, sizeof buffer);
    throw;
  }
  wipeBytes(buffer, sizeof buffer);
}

std::vector<CK_OBJECT_HANDLE> Session::findObjects(CK_OBJECT_CLASS objectClass, const std::string* id) const {
  CK_ATTRIBUTE tmpl[2];
  CK_ULONG count = 0;
  // Without an id the template holds the class alone, and every object of that class matches.
  if (id) tmpl[count++] = {CKA_ID, const_cast<char*>(id->data()), id->size()};
  tmpl[count++] = {CKA_CLASS, &objectClass, sizeof objectClass};
  std::vector<CK_OBJECT_HANDLE> found;
  ObjectSearch search(module_->functions(), handle_, tmpl, count);
  CK_OBJECT_HANDLE batch[16];
  for (;;) {
    CK_ULONG returned = 0;
    check(module_->functions().C_FindObjects(handle_, batch, 16, &returned), "C_FindObjects");
    // Only an empty batch ends the search, not a short one: 20 objects may come as 16, 4 and then
    // 0.
    if (returned == 0) break;
    found.insert(found.end(), batch, batch + returned);
  }
  return found;
}

// The guess saves a round trip when it is large enough. With a guess of 2048, a 1500-byte value
// takes one call; a 3000-byte one takes three: refusal, length query, read. An empty result can
// mean absent, secret or truly empty.
std::vector<unsigned char> Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG guess) const {
  std::vector<unsigned char> value(guess);
  CK_ATTRIBUTE read = {type, value.data(), guess};
  CK_RV result = module_->functions().C_GetAttributeValue(handle_, object, &read, 1);
  if (result == CKR_BUFFER_TOO_SMALL) {
    // A null buffer asks for the length only.
    read = {type, nullptr, 0};
    result = module_->functions().C_GetAttributeValue(handle_, object, &read, 1);
    if (result == CKR_OK && read.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      value.resize(read.ulValueLen);
      read.pValue = value.data();
      result = module_->functions().C_GetAttributeValue(handle_, object, &read, 1);
    }
  }
  // An object without the attribute, or one that keeps it secret, has no value.
  if (result == CKR_ATTRIBUTE_TYPE_INVALID || result == CKR_ATTRIBUTE_SENSITIVE) return {};
  check(result, "C_GetAttributeValue");
  if (read.ulValueLen == CK_UNAVAILABLE_INFORMATION || read.ulValueLen > value.size()) return {};
  value.resize(read.ulValueLen);
  return value;
}

// A value whose size is not that of a CK_ULONG counts as absent too.
CK_ULONG Session::ulongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG absent) const {
  CK_ULONG value = absent;
  CK_ATTRIBUTE read = {type, &value, sizeof value};
  const CK_RV result = module_->functions().C_GetAttributeValue(handle_, object, &read, 1);
  if (result == CKR_ATTRIBUTE_TYPE_INVALID || result == CKR_ATTRIBUTE_SENSITIVE) return absent;
  check(result, "C_GetAttributeValue");
  return read.ulValueLen == sizeof value ? value : absent;
}

bool Session::boolAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE read = {type, &value, sizeof value};
  const CK_RV result = module_->functions().C_GetAttributeValue(handle_, object, &read, 1);
  if (result == CKR_ATTRIBUTE_TYPE_INVALID || result == CKR_ATTRIBUTE_SENSITIVE) return false;
  check(result, "C_GetAttributeValue");
  return read.ulValueLen == sizeof value && value == CK_TRUE;
}

// Reads both attributes in one call to spare a trip to the module per object. If only the second
// is refused, the number is kept and the flag falls to false, its starting value.
std::pair<CK_ULONG, bool> Session::ulongAndBoolAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE ulongType,
                                                          CK_ULONG absent, CK_ATTRIBUTE_TYPE boolType) const {
  CK_ULONG number = absent;
  CK_BBOOL flag = CK_FALSE;
  CK_ATTRIBUTE read[2] = {{ulongType, &number, sizeof number}, {boolType, &flag, sizeof flag}};
  const CK_RV result = module_->functions().C_GetAttributeValue(handle_, object, read, 2);
  const bool partial = result == CKR_ATTRIBUTE_TYPE_INVALID || result == CKR_ATTRIBUTE_SENSITIVE;
  if (!partial) check(result, "C_GetAttributeValue");
  // A module that stops at the first attribute it cannot answer leaves the rest
  // unread: those are asked for alone.
  if (partial && read[0].ulValueLen != sizeof number) {
    return {ulongAttribute(object, ulongType, absent), boolAttribute(object, boolType)};
  }
  return {read[0].ulValueLen == sizeof number ? number : absent,
          read[1].ulValueLen == sizeof flag && flag == CK_TRUE};
}

// No mechanism parameter is passed, so this suits mechanisms that need none, such as CKM_RSA_PKCS.
void Session::signInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  CK_MECHANISM chosen = {mechanism, nullptr, 0};
  check(module_->functions().C_SignInit(handle_, &chosen, key), "C_SignInit");
}

std::string Session::signFinal(const std::string& data) {
  // Room for an RSA-8192 signature or any ECDSA one: one call instead of asking for
  // the length first.
  std::string signature(1024, '\0');
  CK_ULONG length = signature.size();
  auto* input = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  CK_RV result = module_->functions().C_Sign(handle_, input, data.size(), reinterpret_cast<unsigned char*>(&signature[0]),
                                             &length);
  if (result == CKR_BUFFER_TOO_SMALL) {
    // The operation is still active: the module said how much room it needs.
    signature.resize(length);
    result = module_->functions().C_Sign(handle_, input, data.size(), reinterpret_cast<unsigned char*>(&signature[0]),
                                         &length);
  }
  check(result, "C_Sign");
  // The call replaced length with the bytes written, so an RSA-2048 signature is cut from 1024 to
  // 256.
  signature.resize(length);
  return signature;
}

void Session::decryptInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  CK_MECHANISM chosen = {mechanism, nullptr, 0};
  check(module_->functions().C_DecryptInit(handle_, &chosen, key), "C_DecryptInit");
}

std::string Session::decryptFinal(const std::string& cipherText) {
  // A 256-byte cipher text gets 1280 bytes of room; unlike signFinal, a module that wants more is
  // not asked again and the call fails.
  std::string plain(cipherText.size() + 1024, '\0');
  CK_ULONG length = plain.size();
  auto* input = reinterpret_cast<unsigned char*>(const_cast<char*>(cipherText.data()));
  const CK_RV result = module_->functions().C_Decrypt(handle_, input, cipherText.size(),
                                                      reinterpret_cast<unsigned char*>(&plain[0]), &length);
  if (result != CKR_OK) {
    // A failed call may still have left part of the plain text in the buffer.
    wipeBytes(&plain[0], plain.size());
    throw TokenFailure(result, "C_Decrypt");
  }
  // Must come before the resize, which only shortens the string and would leave whatever the
  // module wrote past the length in memory.
  wipeBytes(&plain[length], plain.size() - length);
  plain.resize(length);
  return plain;
}

}  // namespace harbseal::pkcs11
