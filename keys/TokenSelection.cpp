/*
 * Checks the token a request chose and returns lookup exceptions as error codes. The certificate
 * path writes the position found into the request; the reader path leaves the slot number as
 * given.
 */
#include "keys/TokenSelection.h"

#include "keys/pkcs12/UserCertificateList.h"
#include "keys/card/MoicaSession.h"
#include "util/ErrorCode.h"

namespace harbseal {

std::optional<ErrorCode> selectUserCertificateEntry(TokenRequest& request) {
  int position = -1;
  try {
    position = selectUserCertificate(*request.settings, request.slotName);
  } catch (...) {
    return caughtFailure("EM0067", "憑證使用者列表讀取失敗");
  }
  // An empty name fails whatever the lookup gave, and a failure leaves slotNumber unchanged.
  if (request.slotName.empty() || position < 0) return ErrorCode::withMessage("EM0004", "憑證不存在");
  request.slotNumber = position;
  return std::nullopt;
}

std::optional<ErrorCode> selectReaderEntry(int slotNumber, MoicaSession& session) {
  try {
    buildReaderList(session);
  } catch (const ErrorCode& error) {
    // A stopped pcscd is answered as such, with its line.
    if (error.code() == "EH0010") return error;
    // The code is replaced, but the error's lines are kept.
    return ErrorCode::withMessage("EM0066", "找不到讀卡機設備", error.lines());
  } catch (...) {
    return ErrorCode::withMessage("EM0066", "找不到讀卡機設備");
  }
  const ReaderList& readers = session.readers();
  // With two readers, 0 and 1 pass; -1 and 2 give "EM0064".
  if (slotNumber < 0 || static_cast<size_t>(slotNumber) >= readers.size())
    return ErrorCode::withMessage("EM0064", "選取設備無效");
  if (readers[static_cast<size_t>(slotNumber)]->isReady) return std::nullopt;
  return ErrorCode::withMessage("EM0065", "選取設備無憑證");
}

}  // namespace harbseal
