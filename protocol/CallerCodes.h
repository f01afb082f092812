#pragma once
// The answers that refuse a caller before any service runs: a page of an origin the
// user has not approved and a route that only the agent's own pages and local programs
// may use. A caller that must wait after wrong PINs is answered with the PIN guard's
// code and message (kPinWaitCode, keys/guard/PinThrottle.h), as an attempt against a
// key that must wait is.
#include <string>

namespace harbseal {

constexpr const char* kOriginRefusedCode = "EH0001";
constexpr const char* kOwnPagesOnlyCode = "EH0003";

// Names the origin and where the user can approve it.
inline std::string originRefusedMessage(const std::string& origin, bool approvable, unsigned short port) {
  if (!approvable) return "來源未獲准使用本程式: " + origin + "。此來源無法核准 (沙箱或本機檔案網頁)";
  return "來源未獲准使用本程式: " + origin + "。請在主控台頁面 https://localhost:" + std::to_string(port) +
         "/ 核准此來源，或執行 harbseal --allow-origin=" + origin;
}

inline const char* ownPagesOnlyMessage() { return "此功能僅供本程式的主控台頁面與本機程式使用"; }

}  // namespace harbseal
