/*
 * Reduces algo in place to "sha1", "sha256" or empty, accepting all-lower or all-upper spellings;
 * a mixed one such as "Sha256" fails with EM0029.
 */
#include "protocol/Request.h"

namespace harbseal {

std::optional<ErrorCode> Request::algorithmCheck() {
  if (algo.empty()) return std::nullopt;
  if (algo == "sha1" || algo == "SHA1") {
    algo = "sha1";
  } else if (algo == "sha256" || algo == "SHA256") {
    algo = "sha256";
  } else if (algo == "cert" || algo == "CERT" || algo == "default" || algo == "DEFAULT") {
    algo.clear();
  } else {
    return ErrorCode::withMessage("EM0029", "查無此演算法");
  }
  return std::nullopt;
}

}  // namespace harbseal
