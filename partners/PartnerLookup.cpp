/*
 * Turns the request's serial number into a list position, reporting problems as returned codes,
 * not exceptions. The position is stored only on success, and later use should pair it with the
 * serial.
 */
#include "partners/PartnerLookup.h"

#include "partners/PartnerCertificateList.h"
#include "util/ErrorCode.h"

namespace harbseal {

std::optional<ErrorCode> partnerLookup(Request& request) {
  if (request.remoteDn.empty()) return ErrorCode::withMessage("EM0083", "交易夥伴憑證名稱為空值");
  int position = -1;
  try {
    position = selectPartnerCertificate(*request.settings, request.remoteDn);
  } catch (...) {
    return caughtFailure("EM0084", "讀取交易夥伴憑證失敗");
  }
  if (position < 0) return ErrorCode::withMessage("EM0004", "憑證不存在");
  request.partnerPosition = position;
  return std::nullopt;
}

}  // namespace harbseal
