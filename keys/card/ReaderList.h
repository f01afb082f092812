#pragma once
// The card readers: one record per slot the card module reports, with the token in
// it and what the smart-card layer says of the card. The list is process-wide and is
// built and read only under the card lock.
#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace harbseal {

struct ReaderRecord {
  std::string readerName;
  std::string moicaId;
  std::string cardType;
  std::string cardVender;
  std::string cardATRId;
  uint32_t slotId = 0;
  bool isReady = false;
  DWORD protocol = 0;
  SCARDHANDLE cardHandle = 0;

  ReaderRecord() = default;
  ReaderRecord(const ReaderRecord&) = delete;
  ReaderRecord& operator=(const ReaderRecord&) = delete;
  // Disconnects the card handle, leaving the card as it is.
  ~ReaderRecord();
};

using ReaderList = std::vector<std::unique_ptr<ReaderRecord>>;

// The current list. Use it only while holding the card lock.
ReaderList& readerList();

// Discards the list and builds it anew from the module's slots. Throws the token
// library's code (uint32_t) when the slot list cannot be read, and "EM0066" when the
// module has no slot; "EM0008" passes on from a card that stops answering.
void buildReaderList();

// The token's label and serial number in a slot, blank-trimmed; empty when unreadable.
std::string tokenLabel(uint32_t slotId);
std::string tokenSerialNumber(uint32_t slotId);

// The JSON object text of one record, six lines, appended to out.
void appendDeviceRecordText(std::string& out, const ReaderRecord& record);
// The JSON array text of the current list.
std::string deviceListText();

}  // namespace harbseal
