#pragma once
// The card readers a request sees: one record per slot of the loaded card modules
// (the configured module's slots first, then those of each module registered with
// p11-kit), with the token in it and what the smart-card layer says of the card. The
// list belongs to the request's card session.
#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keys/card/CardSlots.h"

namespace harbseal {

class MoicaSession;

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
  CardSlot slot;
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

// Builds the session's reader list anew from the modules' slots. Throws a failure
// without a code (the token library's code as its result, with its line) when the
// configured module's slot list cannot be read, and "EM0066" when no module has a
// slot ("EH0010" instead when pcscd cannot be reached); "EM0008" passes on from a
// card that stops answering.
void buildReaderList(MoicaSession& session);

// The session's list as values, in reader order; writes one log line per reader.
std::vector<ReaderInfo> readerInfos(MoicaSession& session);

// The token's label and serial number in a slot, blank-trimmed; empty when
// unreadable.
std::string tokenLabel(MoicaSession& session, const CardSlot& slot);
std::string tokenSerialNumber(MoicaSession& session, const CardSlot& slot);

// The PKCS#11 URI (RFC 7512) of the token in a slot, as p11-kit formats it (model,
// manufacturer, serial and token label); empty when the module cannot describe the
// token.
std::string tokenUri(MoicaSession& session, const CardSlot& slot);

}  // namespace harbseal
