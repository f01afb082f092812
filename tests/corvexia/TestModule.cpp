// A small PKCS#11 module for the token library's tests. It plays what SoftHSM2 cannot:
// twelve slots, blank labels, a card's status words after a wrong PIN, a locked PIN,
// the PIN length check, and more certificate objects than the first enumeration holds.
//
// Slots 0-11 exist; tokens are present in slots 0-3.
//   slot 0: label "MOCK TOKEN", PIN "1234"; a wrong PIN gives CKR_PIN_INCORRECT with
//           device error 0x63C2. Twelve certificate objects "C00".."C11" whose values
//           are not certificates ("C01" is larger than 4096 bytes).
//   slot 1: label and serial number all blanks; a wrong PIN gives device error 0x63C1.
//   slot 2: the PIN is locked (CKR_PIN_LOCKED, device error 0x6983).
//   slot 3: PIN "1234", no objects; its slot description fills all 64 characters. A
//           wrong PIN gives no device error, as most modules do; the token flags then
//           carry CORVEXIA_TEST_PIN_FLAGS (a number, e.g. 0x20000 for the final try).
// Every slot refuses PINs outside 4..8 bytes with CKR_PIN_LEN_RANGE.
//
// Environment, read on each call: CORVEXIA_TEST_SLOT_IDS lists the slot IDs the slot
// list reports, in order ("11,0": an empty reader, then slot 0; "": no slot at all);
// unset, all twelve. CORVEXIA_TEST_READER_NAME replaces slot 0's description.
// CORVEXIA_TEST_PIN_PAD_SLOT_IDS lists the slots whose reader has a PIN pad: their
// token reports CKF_PROTECTED_AUTHENTICATION_PATH and takes a login with a null PIN
// (the user typing on the reader), right unless CORVEXIA_TEST_PIN_PAD_ANSWER is
// "wrong"; a null PIN elsewhere is CKR_ARGUMENTS_BAD. CORVEXIA_TEST_LOGOUT_RESULT makes
// C_Logout answer that number (e.g. "0x32").
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr CK_ULONG kSlotCount = 12;
constexpr CK_ULONG kTokenSlots = 4;

struct TestObject {
  CK_OBJECT_CLASS objectClass;
  std::string id;
  std::string value;
};

struct TestSession {
  CK_SLOT_ID slot = 0;
  CK_ULONG deviceError = 0;
  bool loggedIn = false;
  std::vector<size_t> found;
  size_t next = 0;
  bool finding = false;
};

bool initialized = false;
CK_SESSION_HANDLE nextHandle = 1;
std::map<CK_SESSION_HANDLE, TestSession> sessions;
unsigned long loginCalls = 0;
// Sessions still open when C_Finalize last ran (it ends them itself), and how often it ran.
unsigned long sessionsAtFinalize = 0;
unsigned long finalizeCalls = 0;
unsigned long initializeCalls = 0;
unsigned long slotListReads = 0;  // C_GetSlotList calls that fill a list
unsigned long tokenInfoReads = 0;  // C_GetTokenInfo calls
unsigned long objectSearches = 0;  // C_FindObjectsInit calls

const std::vector<TestObject>& slotZeroObjects() {
  static const std::vector<TestObject> objects = [] {
    std::vector<TestObject> made;
    for (int i = 0; i < 12; ++i) {
      std::string id = std::string("C") + char('0' + i / 10) + char('0' + i % 10);
      made.push_back({CKO_CERTIFICATE, id, i == 1 ? std::string(5000, 'x') : "not a certificate"});
    }
    return made;
  }();
  return objects;
}

void padded(unsigned char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

TestSession* sessionFor(CK_SESSION_HANDLE handle) {
  auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : &it->second;
}

CK_RV Initialize(void*) {
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // A set-up that fails, as a software token's does while its token folder is gone.
  if (const char* refused = std::getenv("CORVEXIA_TEST_INITIALIZE_RESULT")) return std::strtoul(refused, nullptr, 0);
  initialized = true;
  ++initializeCalls;
  return CKR_OK;
}

CK_RV Finalize(void* reserved) {
  if (reserved) return CKR_ARGUMENTS_BAD;
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialized = false;
  sessionsAtFinalize = sessions.size();
  ++finalizeCalls;
  sessions.clear();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  padded(info->manufacturerID, sizeof info->manufacturerID, "Harbseal tests");
  padded(info->libraryDescription, sizeof info->libraryDescription, "Corvexia test module");
  return CKR_OK;
}

// The slot IDs a comma-separated list names.
std::vector<CK_SLOT_ID> slotIdsIn(const char* listed) {
  std::vector<CK_SLOT_ID> slots;
  for (const char* p = listed; *p;) {
    char* end = nullptr;
    CK_SLOT_ID id = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (id < kSlotCount) slots.push_back(id);
    p = *end == ',' ? end + 1 : end;
  }
  return slots;
}

bool hasPinPad(CK_SLOT_ID slot) {
  const char* listed = std::getenv("CORVEXIA_TEST_PIN_PAD_SLOT_IDS");
  if (!listed) return false;
  for (CK_SLOT_ID id : slotIdsIn(listed))
    if (id == slot) return true;
  return false;
}

std::vector<CK_SLOT_ID> reportedSlots(bool tokenPresent) {
  std::vector<CK_SLOT_ID> slots;
  const char* listed = std::getenv("CORVEXIA_TEST_SLOT_IDS");
  if (!listed) {
    for (CK_SLOT_ID i = 0; i < kSlotCount; ++i) slots.push_back(i);
  } else {
    slots = slotIdsIn(listed);
  }
  std::vector<CK_SLOT_ID> chosen;
  for (CK_SLOT_ID id : slots)
    if (!tokenPresent || id < kTokenSlots) chosen.push_back(id);
  return chosen;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const std::vector<CK_SLOT_ID> slots = reportedSlots(tokenPresent);
  const CK_ULONG n = slots.size();
  if (list) {
    ++slotListReads;
    if (*count < n) {
      *count = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) list[i] = slots[i];
  }
  *count = n;
  return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot >= kSlotCount) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  std::string description = "Test Reader " + std::to_string(slot);
  if (slot == 3) description = "Reader 3 " + std::string(64 - 9, 'D');
  if (slot == 1) description.clear();
  const char* readerName = std::getenv("CORVEXIA_TEST_READER_NAME");
  if (slot == 0 && readerName) description = readerName;
  padded(info->slotDescription, sizeof info->slotDescription, description);
  padded(info->manufacturerID, sizeof info->manufacturerID, "Harbseal tests");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot < kTokenSlots ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  ++tokenInfoReads;
  if (slot >= kSlotCount) return CKR_SLOT_ID_INVALID;
  if (slot >= kTokenSlots) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  padded(info->label, sizeof info->label, slot == 1 ? "" : slot == 0 ? "MOCK TOKEN" : "TOKEN " + std::to_string(slot));
  padded(info->serialNumber, sizeof info->serialNumber, slot == 1 ? "" : "TP0300000000123" + std::to_string(slot));
  padded(info->manufacturerID, sizeof info->manufacturerID, "Harbseal tests");
  padded(info->model, sizeof info->model, "mock");
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  if (hasPinPad(slot)) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  const char* pinFlags = std::getenv("CORVEXIA_TEST_PIN_FLAGS");
  if (slot == 3 && pinFlags) {
    info->flags |= std::strtoul(pinFlags, nullptr, 0) &
                   (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  }
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* handle) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot >= kSlotCount) return CKR_SLOT_ID_INVALID;
  if (slot >= kTokenSlots) return CKR_TOKEN_NOT_PRESENT;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  TestSession session;
  session.slot = slot;
  *handle = nextHandle++;
  sessions[*handle] = session;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return sessions.erase(handle) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO* info) {
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  std::memset(info, 0, sizeof *info);
  info->slotID = session->slot;
  info->state = session->loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION;
  info->ulDeviceError = session->deviceError;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, unsigned char* pin, CK_ULONG pinLength) {
  ++loginCalls;
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
  session->deviceError = 0;
  if (!pin) {
    if (!hasPinPad(session->slot)) return CKR_ARGUMENTS_BAD;
    const char* answer = std::getenv("CORVEXIA_TEST_PIN_PAD_ANSWER");
    if (answer && std::string(answer) == "wrong") {
      session->deviceError = 0x63C2;
      return CKR_PIN_INCORRECT;
    }
    session->deviceError = 0x9000;
    session->loggedIn = true;
    return CKR_OK;
  }
  if (pinLength < 4 || pinLength > 8) return CKR_PIN_LEN_RANGE;
  if (session->slot == 2) {
    session->deviceError = 0x6983;
    return CKR_PIN_LOCKED;
  }
  if (std::string(reinterpret_cast<char*>(pin), pinLength) != "1234") {
    session->deviceError = session->slot == 1 ? 0x63C1 : session->slot == 3 ? 0 : 0x63C2;
    return CKR_PIN_INCORRECT;
  }
  session->deviceError = 0x9000;
  session->loggedIn = true;
  return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  // A card pulled between the operation and the logout: the module refuses it.
  if (const char* refused = std::getenv("CORVEXIA_TEST_LOGOUT_RESULT")) return std::strtoul(refused, nullptr, 0);
  if (!session->loggedIn) return CKR_USER_NOT_LOGGED_IN;
  session->loggedIn = false;
  return CKR_OK;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  if (session->finding) return CKR_OPERATION_ACTIVE;
  ++objectSearches;
  session->found.clear();
  session->next = 0;
  session->finding = true;
  if (session->slot != 0) return CKR_OK;
  const auto& objects = slotZeroObjects();
  for (size_t i = 0; i < objects.size(); ++i) {
    bool matches = true;
    for (CK_ULONG a = 0; a < count; ++a) {
      if (tmpl[a].type == CKA_CLASS)
        matches = matches && tmpl[a].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
                  *static_cast<CK_OBJECT_CLASS*>(tmpl[a].pValue) == objects[i].objectClass;
      else if (tmpl[a].type == CKA_ID)
        matches = matches && std::string(static_cast<char*>(tmpl[a].pValue), tmpl[a].ulValueLen) == objects[i].id;
      else
        matches = false;
    }
    if (matches) session->found.push_back(i);
  }
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  *count = 0;
  while (*count < max && session->next < session->found.size()) out[(*count)++] = session->found[session->next++] + 1;
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
  session->finding = false;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  TestSession* session = sessionFor(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  const auto& objects = slotZeroObjects();
  if (session->slot != 0 || object == 0 || object > objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  const TestObject& found = objects[object - 1];
  CK_RV result = CKR_OK;
  for (CK_ULONG a = 0; a < count; ++a) {
    std::string value;
    if (tmpl[a].type == CKA_ID || tmpl[a].type == CKA_LABEL) {
      value = found.id;
    } else if (tmpl[a].type == CKA_VALUE) {
      value = found.value;
    } else {
      tmpl[a].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (!tmpl[a].pValue) {
      tmpl[a].ulValueLen = value.size();
    } else if (tmpl[a].ulValueLen < value.size()) {
      tmpl[a].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(tmpl[a].pValue, value.data(), value.size());
      tmpl[a].ulValueLen = value.size();
    }
  }
  return result;
}

CK_FUNCTION_LIST functionList = [] {
  CK_FUNCTION_LIST list;
  std::memset(&list, 0, sizeof list);
  list.version = {2, 40};
  list.C_Initialize = Initialize;
  list.C_Finalize = Finalize;
  list.C_GetInfo = GetInfo;
  list.C_GetSlotList = GetSlotList;
  list.C_GetSlotInfo = GetSlotInfo;
  list.C_GetTokenInfo = GetTokenInfo;
  list.C_OpenSession = OpenSession;
  list.C_CloseSession = CloseSession;
  list.C_GetSessionInfo = GetSessionInfo;
  list.C_Login = Login;
  list.C_Logout = Logout;
  list.C_FindObjectsInit = FindObjectsInit;
  list.C_FindObjects = FindObjects;
  list.C_FindObjectsFinal = FindObjectsFinal;
  list.C_GetAttributeValue = GetAttributeValue;
  return list;
}();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  functionList.C_GetFunctionList = C_GetFunctionList;
  *list = &functionList;
  return CKR_OK;
}

// Test hooks: how many sessions are open, how often C_Login was called, how many
// sessions the caller had left open when it last called C_Finalize, and how often a
// slot list was read.
__attribute__((visibility("default"))) unsigned long corvexia_test_open_sessions(void) { return sessions.size(); }
__attribute__((visibility("default"))) unsigned long corvexia_test_login_calls(void) { return loginCalls; }
__attribute__((visibility("default"))) unsigned long corvexia_test_finalize_calls(void) { return finalizeCalls; }
__attribute__((visibility("default"))) unsigned long corvexia_test_sessions_at_finalize(void) {
  return sessionsAtFinalize;
}
__attribute__((visibility("default"))) unsigned long corvexia_test_slot_list_reads(void) { return slotListReads; }
__attribute__((visibility("default"))) unsigned long corvexia_test_token_info_reads(void) { return tokenInfoReads; }
__attribute__((visibility("default"))) unsigned long corvexia_test_object_searches(void) { return objectSearches; }
// How often C_Initialize succeeded; and a way to make the module forget it was
// initialised, as a module does whose device went away.
__attribute__((visibility("default"))) unsigned long corvexia_test_initialize_calls(void) { return initializeCalls; }
__attribute__((visibility("default"))) void corvexia_test_lose_state(void) {
  initialized = false;
  sessions.clear();
}

}
