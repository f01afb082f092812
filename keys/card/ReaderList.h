#pragma once
// The card readers: one record per slot of the loaded card modules (the configured
// module's slots first, then those of each module registered with p11-kit), with the
// token in it and what the smart-card layer says of the card. The list is
// process-wide and is built and read only under the card lock.
#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvexia/CorvexiaBasic.h"

namespace harbseal {

struct ModuleSlot;

// One reader as a value: what "/ws/list" answers of it (its six members), and the
// module, slot and token URI that the log lines name it by.
struct ReaderInfo {
  std::string readerName;
  bool isReady = false;
  std::string cardType;
  std::string cardVender;
  std::string cardATRId;
  std::string moicaId;
  std::string module;    // the module file the slot belongs to
  uint32_t slotId = 0;   // the module's PKCS#11 slot ID
  std::string tokenUri;  // the token's PKCS#11 URI (RFC 7512); empty without a token
};

struct ReaderRecord {
  std::string readerName;
  std::string moicaId;
  std::string cardType;
  std::string cardVender;
  std::string cardATRId;
  uint32_t slotId = 0;
  // The module the slot belongs to, and its file.
  PKCS11* library = nullptr;
  std::string module;
  std::string tokenUri;
  bool isReady = false;
  DWORD protocol = 0;
  SCARDHANDLE cardHandle = 0;

  ReaderRecord() = default;
  ReaderRecord(const ReaderRecord&) = delete;
  ReaderRecord& operator=(const ReaderRecord&) = delete;
  // Disconnects the card handle, leaving the card as it is.
  ~ReaderRecord();

  ReaderInfo info() const;
};

using ReaderList = std::vector<std::unique_ptr<ReaderRecord>>;

// The current list. Use it only while holding the card lock.
ReaderList& readerList();

// Discards the list and builds it anew from the modules' slots. Throws the token
// library's code (uint32_t) when the configured module's slot list cannot be read,
// and "EM0066" when no module has a slot ("EH0010" instead when pcscd cannot be
// reached); "EM0008" passes on from a card that stops answering.
void buildReaderList();

// The current list as values, in reader order; writes one log line per reader.
std::vector<ReaderInfo> readerInfos();

// The token's label and serial number in a slot of a module, blank-trimmed; empty
// when unreadable.
std::string tokenLabel(PKCS11& library, uint32_t slotId);
std::string tokenSerialNumber(PKCS11& library, uint32_t slotId);

// The PKCS#11 URI (RFC 7512) of the token in a module's slot, as p11-kit formats it
// (model, manufacturer, serial and token label); empty when the module cannot
// describe the token.
std::string tokenUri(const ModuleSlot& slot);

}  // namespace harbseal
