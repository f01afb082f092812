#pragma once
// What the smart-card layer says of the card in a reader: its ATR and a short card
// type text taken from it, and the reader's own name.
#include <cstddef>
#include <string>

#include "keys/card/ReaderList.h"

namespace harbseal {

// Connects to the record's reader over PC/SC (shared, T=0 or T=1), cold-resets the
// card and reads its status. False, with the record keeping the module's data, when
// the reader cannot be reached (no pcscd, no such reader, no card). Throws "EM0008"
// when the card answers the reset but not the status.
bool probeReader(MoicaSession& session, ReaderRecord& record);

// Up to eight printable characters (32..127) of ATR bytes 8 to 23, stopping at the
// first zero byte; other bytes are skipped.
std::string cardTypeFromAtr(const unsigned char* atr, size_t length);

}  // namespace harbseal
