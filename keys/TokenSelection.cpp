#include "keys/TokenSelection.h"

#include "keys/pkcs12/UserCertificateList.h"
#include "keys/card/ReaderList.h"
#include "util/ErrorCode.h"

namespace harbseal {

bool selectUserCertificateEntry(Request& request) {
  int position = -1;
  try {
    position = selectUserCertificate(*request.settings, request.slotName);
  } catch (...) {
    request.failedAt(Step{"EM0067", "憑證使用者列表讀取失敗"});
    return false;
  }
  if (request.slotName.empty() || position < 0) {
    request.record("EM0004", "憑證不存在");
    return false;
  }
  request.slotNumber = position;
  return true;
}

bool selectReaderEntry(Request& request) {
  try {
    buildReaderList();
  } catch (const ErrorCode& error) {
    // A stopped pcscd is answered as such, with its line.
    if (error.code() == "EH0010") {
      request.failed(error);
    } else {
      request.record("EM0066", "找不到讀卡機設備");
      request.keepLines(error.lines());
    }
    return false;
  } catch (...) {
    request.record("EM0066", "找不到讀卡機設備");
    return false;
  }
  const ReaderList& readers = readerList();
  if (request.slotNumber < 0 || static_cast<size_t>(request.slotNumber) >= readers.size()) {
    request.record("EM0064", "選取設備無效");
    return false;
  }
  if (readers[static_cast<size_t>(request.slotNumber)]->isReady) return true;
  request.record("EM0065", "選取設備無憑證");
  return false;
}

}  // namespace harbseal
