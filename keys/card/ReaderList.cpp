#include "keys/card/ReaderList.h"

#include <p11-kit/uri.h>

#include <cstdlib>
#include <cstring>

#include "keys/card/CardProbe.h"
#include "keys/card/CardModules.h"
#include "keys/card/MoicaSession.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// PKCS#11's CKR_TOKEN_NOT_RECOGNIZED as the token library reports it.
constexpr uint32_t kTokenNotRecognized = 0xDA0000E1;

constexpr const char* kPcscMissingMessage =
    "無法連線智慧卡服務 pcscd，請啟動 pcscd.socket (sudo systemctl start pcscd.socket)";

// The token's label into `label` (empty on failure); returns the code of the read.
uint32_t readTokenLabel(MoicaSession& session, const CardSlot& slot, std::string& label) {
  const TokenRead read = session.tokenRead(slot);
  label = read.result == 0 ? pkcs11::paddedText(read.info.label, sizeof read.info.label) : std::string();
  return read.result;
}

struct UriFree {
  void operator()(P11KitUri* uri) const noexcept { p11_kit_uri_free(uri); }
};

}  // namespace

ReaderRecord::~ReaderRecord() {
  if (cardHandle != 0) disconnectCard(cardHandle);
}

ReaderInfo ReaderRecord::info() const {
  return ReaderInfo{readerName, isReady,          cardType, cardVender, cardATRId,
                    moicaId,    slot.moduleFile(), static_cast<uint32_t>(slot.id), tokenUri};
}

std::string tokenLabel(MoicaSession& session, const CardSlot& slot) {
  std::string label;
  readTokenLabel(session, slot, label);
  return label;
}

std::string tokenSerialNumber(MoicaSession& session, const CardSlot& slot) {
  const TokenRead read = session.tokenRead(slot);
  return read.result == 0 ? pkcs11::paddedText(read.info.serialNumber, sizeof read.info.serialNumber) : std::string();
}

std::string tokenUri(MoicaSession& session, const CardSlot& slot) {
  if (!slot) return std::string();
  const TokenRead read = session.tokenRead(slot);
  if (read.result != 0) return std::string();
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
bool readReaders(MoicaSession& session) {
  ReaderList& list = session.readers();
  list.clear();
  bool unreadable = false;
  int present = 0;
  int identified = 0;
  // Asked now, so that a stopped pcscd is known even when no module has a slot: also
  // one that stopped after it was reached, whose context is then found gone.
  withPcscContext([](SCARDCONTEXT context) -> LONG {
    DWORD length = 0;
    return SCardListReaders(context, nullptr, nullptr, &length);
  });
  printLog("讀取smartcard讀取設備內容");

  std::vector<CardSlot> slots;
  uint32_t result = session.readSlots(slots, true);
  if (result != 0) {
    throw ErrorCode::uncoded("the card module lists no slots", result,
                             {reportMessage("無任何smartcard讀卡機副程式(PCSC):%x", result)});
  }
  for (size_t position = 0; position < slots.size(); ++position) {
    list.push_back(std::make_unique<ReaderRecord>());
    ReaderRecord& record = *list.back();
    const CardSlot& slot = slots[position];
    CK_SLOT_INFO slotInfo{};
    result = 0;
    try {
      auto use = session.useModule(slot);
      slotInfo = slot.module->slotInfo(slot.id);
    } catch (const pkcs11::TokenFailure& failure) {
      result = markedResult(failure.result());
    }
    const std::string description =
        result == 0 ? pkcs11::paddedText(slotInfo.slotDescription, sizeof slotInfo.slotDescription) : std::string();
    printLog("Read multi cards result: %s, %x", description.c_str(), result);
    record.readerName = description;
    record.slot = slot;
    probeReader(session, record);
    record.isReady = result == 0 && (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
    printLog("Reader(Slot) %d\n\tID = [%d]\n\tDesc = [%s], ready=%x\n", static_cast<int>(position),
             static_cast<int>(slot.id), description.c_str(), static_cast<unsigned>(record.isReady));
    if (record.isReady) {
      ++present;
      // A token the module does not recognise (OpenSC with a card it has no driver
      // for) stays so when the module is set up again.
      const uint32_t labelResult = readTokenLabel(session, slot, record.cardVender);
      if (labelResult != 0 && labelResult != kTokenNotRecognized) unreadable = true;
      record.moicaId = tokenSerialNumber(session, slot);
      if (!record.moicaId.empty()) ++identified;
      record.tokenUri = tokenUri(session, slot);
      printLog("IC card(Token)\n\tLabel = [%s]\n\tSerial Number = [%s]\n", record.cardVender.c_str(),
               record.moicaId.c_str());
    }
  }
  return unreadable || (present > 0 && identified == 0);
}

}  // namespace

void buildReaderList(MoicaSession& session) {
  session.setReadersListed();
  // A module that reports a token present and then cannot identify it may have lost
  // its state (a card taken out and put back can leave it so): it is set up again
  // and the readers are read once more.
  if (readReaders(session)) {
    bool again = false;
    for (const CardModule& loaded : loadedCardModules()) again = setUpAgain(loaded.module) || again;
    if (again) readReaders(session);
  }
  if (session.readers().empty()) {
    // No reader at all while pcscd cannot be reached: the readers are behind the
    // stopped service, and starting it is the fix.
    if (pcscServiceMissing()) fail("EH0010", kPcscMissingMessage);
    fail("EM0066", "找不到讀卡機設備");
  }
}

std::vector<ReaderInfo> readerInfos(MoicaSession& session) {
  std::vector<ReaderInfo> infos;
  for (const auto& record : session.readers()) {
    infos.push_back(record->info());
    const ReaderInfo& info = infos.back();
    printLog("產生設備清單: %d %s, ready=%s, module=%s, slot=%u, token=%s", static_cast<int>(infos.size() - 1),
             info.readerName.c_str(), info.isReady ? "true" : "false", info.module.c_str(), info.slotId,
             info.tokenUri.c_str());
  }
  return infos;
}

}  // namespace harbseal
