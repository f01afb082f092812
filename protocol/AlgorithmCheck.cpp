#include "protocol/Request.h"

namespace harbseal {

bool Request::algorithmCheck() {
  if (algo.empty()) return true;
  if (algo == "sha1" || algo == "SHA1") {
    algo = "sha1";
  } else if (algo == "sha256" || algo == "SHA256") {
    algo = "sha256";
  } else if (algo == "cert" || algo == "CERT" || algo == "default" || algo == "DEFAULT") {
    algo.clear();
  } else {
    record("EM0029", "查無此演算法");
    return false;
  }
  return true;
}

}  // namespace harbseal
