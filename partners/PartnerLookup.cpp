#include "partners/PartnerLookup.h"

#include "partners/PartnerCertificateList.h"
#include "util/ErrorCode.h"

namespace harbseal {

bool partnerLookup(Request& request) {
  if (request.remoteDn.empty()) {
    request.record("EM0083", "交易夥伴憑證名稱為空值");
    return false;
  }
  int position = -1;
  try {
    position = selectPartnerCertificate(*request.settings, request.remoteDn);
  } catch (...) {
    request.failedAt(Step{"EM0084", "讀取交易夥伴憑證失敗"});
    return false;
  }
  if (position < 0) {
    request.record("EM0004", "憑證不存在");
    return false;
  }
  request.partnerPosition = position;
  return true;
}

}  // namespace harbseal
