#include "keys/card/ReaderList.h"

#include <cstring>

#include "util/JsonText.h"
#include "keys/card/CardProbe.h"
#include "keys/card/ModuleContext.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// Reads one of the module's blank-trimmed texts into `text` (empty on failure);
// returns the token library's code.
template <typename Reader>
uint32_t moduleText(Reader read, uint32_t capacity, std::string& text) {
  std::vector<char> buffer(capacity + 1, '\0');
  uint32_t length = capacity;
  const uint32_t result = read(buffer.data(), &length);
  text = result == 0 ? std::string(buffer.data(), strnlen(buffer.data(), capacity)) : std::string();
  return result;
}

uint32_t readTokenLabel(uint32_t slotId, std::string& label) {
  PKCS11* library = &moduleContext().library;
  return moduleText([&](char* buf, uint32_t* len) { return GetTokenLabel(library, slotId, buf, len); }, 33, label);
}

}  // namespace

ReaderRecord::~ReaderRecord() {
  if (cardHandle != 0) SCardDisconnect(cardHandle, SCARD_LEAVE_CARD);
}

ReaderList& readerList() {
  // Made after the module context, so it is destroyed first: the card handles are
  // disconnected before the PC/SC context is released.
  static ReaderList& list = [] () -> ReaderList& {
    moduleContext();
    static ReaderList readers;
    return readers;
  }();
  return list;
}

std::string tokenLabel(uint32_t slotId) {
  std::string label;
  readTokenLabel(slotId, label);
  return label;
}

std::string tokenSerialNumber(uint32_t slotId) {
  PKCS11* library = &moduleContext().library;
  std::string serial;
  moduleText([&](char* buf, uint32_t* len) { return GetTokenSerialNumber(library, slotId, buf, len); }, 17,
             serial);
  return serial;
}

namespace {

// Reads the reader list; true when the module reported tokens it then could not
// identify: a token whose label cannot be read, or tokens none of which has a serial
// number.
bool readReaders() {
  ReaderList& list = readerList();
  list.clear();
  ModuleContext& context = moduleContext();
  bool unreadable = false;
  int present = 0;
  int identified = 0;
  ensurePcscContext(context);
  printLog("讀取smartcard讀取設備內容");

  std::vector<uint32_t> slots;
  uint32_t result = moduleSlotIds(context, slots, true);
  const uint32_t count = static_cast<uint32_t>(slots.size());
  if (result != 0) {
    reportMessage("無任何smartcard讀卡機副程式(PCSC):%x", result);
    throw StepFailure("the card module lists no slots", result);
  }
  for (uint32_t position = 0; position < count; ++position) {
    list.push_back(std::make_unique<ReaderRecord>());
    ReaderRecord& record = *list.back();
    const uint32_t slotId = slots[position];
    char description[66] = {};
    uint32_t length = 65;
    result = GetSlotDesc(&context.library, slotId, description, &length);
    printLog("Read multi cards result: %s, %x", description, result);
    record.readerName = result == 0 ? std::string(description) : std::string();
    record.slotId = slotId;
    probeReader(record);
    record.isReady = IsTokenPresent(&context.library, slotId) != 0;
    printLog("Reader(Slot) %d\n\tID = [%d]\n\tDesc = [%s], ready=%x\n", static_cast<int>(position),
             static_cast<int>(slotId), description, static_cast<unsigned>(record.isReady));
    if (record.isReady) {
      ++present;
      if (readTokenLabel(slotId, record.cardVender) != 0) unreadable = true;
      record.moicaId = tokenSerialNumber(slotId);
      if (!record.moicaId.empty()) ++identified;
      printLog("IC card(Token)\n\tLabel = [%s]\n\tSerial Number = [%s]\n", record.cardVender.c_str(),
               record.moicaId.c_str());
    }
  }
  return unreadable || (present > 0 && identified == 0);
}

}  // namespace

void buildReaderList() {
  // A module that reports a token present and then cannot identify it may have lost
  // its state (a card taken out and put back can leave it so): it is set up again
  // and the readers are read once more.
  if (readReaders() && moduleContext().loaded && reloadModule(moduleContext()) == 0) readReaders();
  if (readerList().empty()) fail("EM0066", "找不到讀卡機設備");
}

void appendDeviceRecordText(std::string& out, const ReaderRecord& record) {
  out += "{";
  appendJsonMember(out, "readerName", record.readerName);
  out += ",\n";
  appendJsonMember(out, "isReady", record.isReady ? "true" : "false");
  out += ",\n";
  appendJsonMember(out, "cardType", record.cardType);
  out += ",\n";
  appendJsonMember(out, "cardVender", record.cardVender);
  out += ",\n";
  appendJsonMember(out, "cardATRId", record.cardATRId);
  out += ",\n";
  appendJsonMember(out, "moicaId", record.moicaId);
  out += "}";
}

std::string deviceListText() {
  std::string text = "[";
  bool first = true;
  for (const auto& record : readerList()) {
    if (!first) text += ",\n";
    first = false;
    appendDeviceRecordText(text, *record);
  }
  text += "]";
  printLog("產生設備清單: \n%s", text.c_str());
  return text;
}

}  // namespace harbseal
