#include "partners/PartnerCertificateList.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "pki/CertificateInfo.h"
#include "util/JsonText.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/PKCS12File.h"
#include "util/Log.h"

namespace harbseal {
namespace {

std::mutex gListMutex;
std::vector<std::unique_ptr<PKCS12File>> gList;

const char* flag(bool value) { return value ? "true" : "false"; }

// Rebuilds gList; the caller holds gListMutex.
void loadPartnerCertificates(const Settings& settings) {
  gList.clear();
  std::set<std::string> seen;
  std::vector<std::string> folders = findCertificateFolders(settings);
  printLog("讀取軟體憑證位置數量: %d", static_cast<int>(folders.size()));
  for (const std::string& folder : folders) {
    printLog("讀取軟體憑證位置: %s", folder.c_str());
    const std::string storePath = partnerStorePathOf(folder);
    std::error_code ignored;
    if (!std::filesystem::exists(storePath, ignored)) {
      ensurePartnerStore(storePath, SearchLines::Console);
    }
    std::unique_ptr<PKCS12File> store = PKCS12File::openPkcs12(storePath, "");
    for (int i = 0; i < sk_X509_num(store->caList.get()); ++i) {
      X509* cert = sk_X509_value(store->caList.get(), i);
      CertificateInfo info(cert, kCardTypePkcs12);
      if (!seen.insert(info.serialNumberHex).second) continue;
      auto entry = std::make_unique<PKCS12File>();
      entry->partnerStorePath = storePath;
      entry->certificate = shareCert(cert);
      entry->publicKey.reset(X509_get_pubkey(cert));
      entry->subject = info.subjectRevDN;
      entry->subjectCN = info.subjectCN;
      entry->serialNumber = info.serialNumberHex;
      entry->notBefore = info.notBeforeText;
      entry->notAfter = info.notAfterText;
      entry->isCA = X509_check_ca(cert) != 0;
      entry->isConf = info.hasUsage(kDataEncipherment);
      entry->isAuth = info.hasUsage(kDigitalSignature);
      gList.push_back(std::move(entry));
    }
  }
}

int findBySerial(const std::string& serialHex) {
  for (size_t i = 0; i < gList.size(); ++i) {
    if (gList[i]->serialNumber == serialHex) return static_cast<int>(i);
  }
  return -1;
}

void appendLine(std::string& out, const char* key, const std::string& value) {
  appendJsonMember(out, key, value);
  out += ",\n";
}

}  // namespace

int selectPartnerCertificate(const Settings& settings, const std::string& serialHex) {
  std::lock_guard<std::mutex> lock(gListMutex);
  loadPartnerCertificates(settings);
  return findBySerial(serialHex);
}

X509Ptr partnerCertificate(int position, const std::string& serialHex) {
  return partnerEntry(position, serialHex).certificate;
}

PartnerEntry partnerEntry(int position, const std::string& serialHex) {
  std::lock_guard<std::mutex> lock(gListMutex);
  if (position < 0 || position >= static_cast<int>(gList.size()) ||
      gList[position]->serialNumber != serialHex) {
    position = findBySerial(serialHex);
  }
  if (position < 0) return PartnerEntry{};
  const PKCS12File& entry = *gList[position];
  return PartnerEntry{shareCert(entry.certificate.get()), entry.partnerStorePath};
}

void partnerListJson(const Settings& settings, const std::string& filter, std::string& out) {
  std::lock_guard<std::mutex> lock(gListMutex);
  loadPartnerCertificates(settings);
  std::string text = "[";
  bool first = true;
  for (const auto& entry : gList) {
    if (!filter.empty()) {
      if (entry->isCA) continue;
      if (filter == "Auth" ? !entry->isAuth : !entry->isConf) continue;
    }
    if (!first) text += ",\n";
    first = false;
    text += "{";
    appendLine(text, "subject", entry->subject);
    appendLine(text, "subjectCn", entry->subjectCN);
    appendLine(text, "serialNo", entry->serialNumber);
    appendLine(text, "notBefore", entry->notBefore);
    appendLine(text, "notAfter", entry->notAfter);
    appendJsonMember(text, "isCA", flag(entry->isCA));
    text += "}";
  }
  text += "]";
  printLog("產生交易夥伴清單: \n%s", text.c_str());
  out += text;
}

void certListJson(STACK_OF(X509) * certs, std::string& out) {
  std::set<std::string> seen;
  out += "[";
  bool first = true;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    X509* cert = sk_X509_value(certs, i);
    CertificateInfo info(cert, kCardTypePkcs12);
    if (!seen.insert(info.serialNumberHex).second) continue;
    if (!first) out += ",\n";
    first = false;
    bool conf = info.hasUsage(kDataEncipherment);
    bool auth = info.hasUsage(kDigitalSignature);
    std::string usage = auth && conf ? "Signature, Encipherment"
                        : conf       ? "Encipherment"
                        : auth       ? "Signature"
                                     : "";
    out += "{";
    appendLine(out, "subject", info.subjectRevDN);
    appendLine(out, "subjectCn", info.subjectCN);
    appendLine(out, "serialNo", info.serialNumberHex);
    appendLine(out, "notBefore", info.notBeforeText);
    appendLine(out, "notAfter", info.notAfterText);
    appendLine(out, "issuer", info.issuerRevDN);
    appendLine(out, "issuerCn", info.issuerCN);
    appendLine(out, "isConf", flag(conf));
    appendLine(out, "isAuth", flag(auth));
    appendLine(out, "isCA", flag(X509_check_ca(cert) != 0));
    appendJsonMember(out, "usage", usage);
    out += "}";
  }
  out += "]";
}

}  // namespace harbseal
