#include "keys/card/ReaderList.h"

#include <p11-kit/uri.h>

#include <cstdlib>
#include <cstring>

#include "keys/card/CardProbe.h"
#include "keys/card/ModuleContext.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// PKCS#11's CKR_TOKEN_NOT_RECOGNIZED as the token library reports it.
constexpr uint32_t kTokenNotRecognized = 0xDA0000E1;

constexpr const char* kPcscMissingMessage =
    "無法連線智慧卡服務 pcscd，請啟動 pcscd.socket (sudo systemctl start pcscd.socket)";

// A blank-padded text of the token's info as the token library gives it: trailing
// blanks and NULs cut, and the text ends at its first NUL.
std::string paddedText(const unsigned char* field, size_t width) {
  size_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, n));
}

// The token's label into `label` (empty on failure); returns the code of the read.
uint32_t readTokenLabel(PKCS11& library, uint32_t slotId, std::string& label) {
  const TokenRead read = tokenRead(moduleContext(), library, slotId);
  label = read.result == 0 ? paddedText(read.info.label, sizeof read.info.label) : std::string();
  return read.result;
}

struct UriFree {
  void operator()(P11KitUri* uri) const noexcept { p11_kit_uri_free(uri); }
};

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

ReaderInfo ReaderRecord::info() const {
  return ReaderInfo{readerName, isReady, cardType, cardVender, cardATRId, moicaId, module, slotId, tokenUri};
}

std::string tokenLabel(PKCS11& library, uint32_t slotId) {
  std::string label;
  readTokenLabel(library, slotId, label);
  return label;
}

std::string tokenSerialNumber(PKCS11& library, uint32_t slotId) {
  const TokenRead read = tokenRead(moduleContext(), library, slotId);
  return read.result == 0 ? paddedText(read.info.serialNumber, sizeof read.info.serialNumber) : std::string();
}

std::string tokenUri(const ModuleSlot& slot) {
  if (!slot.functions || !slot.library) return std::string();
  const TokenRead read = tokenRead(moduleContext(), *slot.library, slot.id);
  if (!read.whole) return std::string();
  std::unique_ptr<P11KitUri, UriFree> uri(p11_kit_uri_new());
  if (!uri) return std::string();
  *p11_kit_uri_get_token_info(uri.get()) = read.info;
  char* formatted = nullptr;
  if (p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_TOKEN, &formatted) != P11_KIT_URI_OK || !formatted)
    return std::string();
  std::string text(formatted);
  std::free(formatted);
  return text;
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

  std::vector<ModuleSlot> slots;
  uint32_t result = moduleSlotIds(context, slots, true);
  const uint32_t count = static_cast<uint32_t>(slots.size());
  if (result != 0) {
    throw ErrorCode::uncoded("the card module lists no slots", result,
                             {reportMessage("無任何smartcard讀卡機副程式(PCSC):%x", result)});
  }
  for (uint32_t position = 0; position < count; ++position) {
    list.push_back(std::make_unique<ReaderRecord>());
    ReaderRecord& record = *list.back();
    const ModuleSlot& slot = slots[position];
    const uint32_t slotId = slot.id;
    char description[66] = {};
    uint32_t length = 65;
    result = GetSlotDesc(slot.library, slotId, description, &length);
    printLog("Read multi cards result: %s, %x", description, result);
    record.readerName = result == 0 ? std::string(description) : std::string();
    record.slotId = slotId;
    record.library = slot.library;
    record.module = slot.module;
    probeReader(record);
    record.isReady = IsTokenPresent(slot.library, slotId) != 0;
    printLog("Reader(Slot) %d\n\tID = [%d]\n\tDesc = [%s], ready=%x\n", static_cast<int>(position),
             static_cast<int>(slotId), description, static_cast<unsigned>(record.isReady));
    if (record.isReady) {
      ++present;
      // A token the module does not recognise (OpenSC with a card it has no driver
      // for) stays so when the module is set up again.
      const uint32_t labelResult = readTokenLabel(*slot.library, slotId, record.cardVender);
      if (labelResult != 0 && labelResult != kTokenNotRecognized) unreadable = true;
      record.moicaId = tokenSerialNumber(*slot.library, slotId);
      if (!record.moicaId.empty()) ++identified;
      record.tokenUri = tokenUri(slot);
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
  if (readReaders()) {
    ModuleContext& context = moduleContext();
    const bool reloaded = context.loaded && reloadModule(context) == 0;
    if (refreshRegisteredModules(context) || reloaded) readReaders();
  }
  if (readerList().empty()) {
    // No reader at all while pcscd cannot be reached: the readers are behind the
    // stopped service, and starting it is the fix.
    if (pcscServiceMissing(moduleContext())) fail("EH0010", kPcscMissingMessage);
    fail("EM0066", "找不到讀卡機設備");
  }
}

std::vector<ReaderInfo> readerInfos() {
  std::vector<ReaderInfo> infos;
  for (const auto& record : readerList()) {
    infos.push_back(record->info());
    const ReaderInfo& info = infos.back();
    printLog("產生設備清單: %d %s, ready=%s, module=%s, slot=%u, token=%s", static_cast<int>(infos.size() - 1),
             info.readerName.c_str(), info.isReady ? "true" : "false", info.module.c_str(), info.slotId,
             info.tokenUri.c_str());
  }
  return infos;
}

}  // namespace harbseal
