#include "keys/card/CardProbe.h"

#include <cstring>

#include "keys/card/CardModules.h"
#include "keys/card/MoicaSession.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {

std::string cardTypeFromAtr(const unsigned char* atr, size_t length) {
  std::string type;
  for (size_t i = 8; i < length && i <= 23 && type.size() < 8; ++i) {
    if (atr[i] == 0) break;
    if (atr[i] >= 32 && atr[i] <= 127) type.push_back(static_cast<char>(atr[i]));
  }
  return type;
}

bool probeReader(MoicaSession& session, ReaderRecord& record) {
  printLog("重新讀取卡片內容:%s", record.readerName.c_str());
  record.cardType.clear();
  record.cardVender.clear();
  record.cardATRId.clear();
  record.moicaId.clear();
  record.isReady = false;

  if (record.cardHandle == 0) {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    // pcscd may have been restarted since the context was made (it exits when idle
    // and its socket starts it again): the context is then made again.
    LONG rc = withPcscContext([&](SCARDCONTEXT pcsc) {
      return SCardConnect(pcsc, record.readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &handle, &protocol);
    });
    if (rc != SCARD_S_SUCCESS) {
      printLog("無法聯結讀卡機與卡片, 讀不到卡片(或尚未置入卡片):%s", record.readerName.c_str());
      return false;
    }
    record.cardHandle = handle;
    record.protocol = protocol;
  }
  // The ATR is read from the shared connection as the card is. No reset: a cold reset
  // would drop the logins of every other application using the card at the moment.
  DWORD protocol = record.protocol;
  char name[300] = {};
  unsigned char atr[39] = {};
  DWORD nameLength = sizeof name;
  DWORD atrLength = sizeof atr;
  DWORD state = 0;
  LONG rc = SCardStatus(record.cardHandle, name, &nameLength, &state, &protocol, atr, &atrLength);
  if (rc == SCARD_W_RESET_CARD || rc == SCARD_W_REMOVED_CARD || rc == SCARD_W_UNPOWERED_CARD ||
      rc == SCARD_E_INVALID_HANDLE || rc == SCARD_E_READER_UNAVAILABLE) {
    // A handle kept from an earlier listing went stale (the card was reset by someone
    // else, or taken out and put back): connect it again, leaving the card as it is.
    rc = SCardReconnect(record.cardHandle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                        SCARD_LEAVE_CARD, &protocol);
    if (rc != SCARD_S_SUCCESS) {
      printLog("讀卡機與卡片聯結錯誤, 讀不到卡片(或尚未置入卡片 1):%x,%s", static_cast<unsigned>(rc),
               record.readerName.c_str());
      return false;
    }
    nameLength = sizeof name;
    atrLength = sizeof atr;
    rc = SCardStatus(record.cardHandle, name, &nameLength, &state, &protocol, atr, &atrLength);
  }
  if (rc != SCARD_S_SUCCESS) {
    printLog("讀卡機與卡片聯結錯誤, 讀不到卡片(或尚未置入卡片 2):%x,%s", static_cast<unsigned>(rc),
             record.readerName.c_str());
    printLog("不支援此種憑證%x,%s", static_cast<unsigned>(rc), record.readerName.c_str());
    raise("EM0008");
  }
  if (nameLength > sizeof name) nameLength = sizeof name;
  if (atrLength > sizeof atr) atrLength = sizeof atr;
  record.readerName.assign(name, strnlen(name, nameLength));
  printLog("讀卡機名稱:%x,%s", static_cast<unsigned>(nameLength), record.readerName.c_str());
  record.protocol = protocol;

  if (atrLength > 0) record.cardATRId = hexLower(atr, atrLength);
  record.cardType = cardTypeFromAtr(atr, atrLength);
  printLog("card type=%s", record.cardType.c_str());
  printLog("解析MOICA資料: _readerName=%s, size=%d", record.readerName.c_str(),
           static_cast<int>(record.readerName.size()));

  record.cardVender += tokenLabel(session, record.slot);
  record.moicaId += tokenSerialNumber(session, record.slot);
  printLog("解析MOICA資料: _moicaId=%s", record.moicaId.c_str());
  printLog("解析MOICA資料: _cardVender=%s", record.cardVender.c_str());
  printLog("解析MOICA資料: _moicaId=%s,size=%d", record.moicaId.c_str(), static_cast<int>(record.moicaId.size()));
  record.isReady = !record.cardATRId.empty();
  return true;
}

}  // namespace harbseal
