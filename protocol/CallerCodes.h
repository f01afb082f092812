#pragma once
// The answers that refuse a caller before any service runs: a page of an origin the
// user has not approved, a caller that must wait after wrong PINs, and a route that
// only the agent's own pages and local programs may use.
#include <string>

namespace harbseal {

constexpr const char* kOriginRefusedCode = "EH0001";
constexpr const char* kPinWaitCode = "EH0002";
constexpr const char* kOwnPagesOnlyCode = "EH0003";

// Names the origin and where the user can approve it.
inline std::string originRefusedMessage(const std::string& origin, bool approvable, unsigned short port) {
  if (!approvable) return "來源未獲准使用本程式: " + origin + "。此來源無法核准 (沙箱或本機檔案網頁)";
  return "來源未獲准使用本程式: " + origin + "。請在主控台頁面 https://localhost:" + std::to_string(port) +
         "/ 核准此來源，或執行 harbseal --allow-origin=" + origin;
}

inline std::string pinWaitMessage(int seconds) {
  return "密碼錯誤次數過多，請於 " + std::to_string(seconds) + " 秒後再試";
}

inline const char* ownPagesOnlyMessage() { return "此功能僅供本程式的主控台頁面與本機程式使用"; }

}  // namespace harbseal
