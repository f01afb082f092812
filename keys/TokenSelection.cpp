#include "protocol/Request.h"
#include "keys/pkcs12/UserCertificateList.h"
#include "keys/card/ReaderList.h"
#include "util/ErrorCode.h"

namespace harbseal {

bool Request::selectToken() {
  try {
    if (session) session->Open(slotNumber);
  } catch (const ErrorCode& error) {
    errorCode = error.code();
    return false;
  }
  if (type != "2") {
    // User certificates are chosen by name only.
    int position = -1;
    try {
      position = selectUserCertificate(slotName);
    } catch (const ErrorCode& error) {
      errorCode = error.code();
      return false;
    } catch (...) {
      record("EM0067", "憑證使用者列表讀取失敗");
      return false;
    }
    if (slotName.empty() || position < 0) {
      record("EM0004", "憑證不存在");
      return false;
    }
    slotNumber = position;
    return true;
  }
  try {
    buildReaderList();
  } catch (...) {
    record("EM0066", "找不到讀卡機設備");
    return false;
  }
  const ReaderList& readers = readerList();
  if (slotNumber < 0 || static_cast<size_t>(slotNumber) >= readers.size()) {
    record("EM0064", "選取設備無效");
    return false;
  }
  if (readers[static_cast<size_t>(slotNumber)]->isReady) return true;
  record("EM0065", "選取設備無憑證");
  return false;
}

}  // namespace harbseal
