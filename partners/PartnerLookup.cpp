#include "protocol/Request.h"
#include "partners/PartnerCertificateList.h"
#include "util/ErrorCode.h"

namespace harbseal {

bool Request::partnerLookup() {
  if (remoteDn.empty()) {
    record("EM0083", "交易夥伴憑證名稱為空值");
    return false;
  }
  int position = -1;
  try {
    position = selectPartnerCertificate(remoteDn);
  } catch (const ErrorCode& error) {
    errorCode = error.code();
    return false;
  } catch (...) {
    record("EM0084", "讀取交易夥伴憑證失敗");
    return false;
  }
  if (position < 0) {
    record("EM0004", "憑證不存在");
    return false;
  }
  partnerPosition = position;
  return true;
}

}  // namespace harbseal
