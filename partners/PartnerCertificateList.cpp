/*
 * Gathers the certificates of each folder's partner store into one process-wide list and serves
 * positions, single entries and filtered records from it. Selecting and listing rebuild the list
 * from disk, while fetching an entry reads what the last rebuild left. These paths take gListMutex
 * themselves; the helpers that touch gList expect it to be held already. certificateList stands
 * apart, working on the caller's stack without shared state.
 */
#include "partners/PartnerCertificateList.h"

#include <filesystem>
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

// One partner certificate with the partner store it came from.
struct PartnerListEntry {
  CertificateInfo record;
  std::string storePath;
};

std::mutex gListMutex;
std::vector<PartnerListEntry> gList;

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
    // With an error_code the check does not throw: a path that cannot be examined counts as absent
    // and goes to ensurePartnerStore too.
    if (!std::filesystem::exists(storePath, ignored)) {
      ensurePartnerStore(storePath, SearchLines::Console);
    }
    std::unique_ptr<PKCS12File> store = PKCS12File::openPkcs12(storePath, "");
    for (int i = 0; i < sk_X509_num(store->caList.get()); ++i) {
      X509* cert = sk_X509_value(store->caList.get(), i);
      CertificateInfo info(cert, kCardTypePkcs12);
      // The first store in folder order wins: if serial 0A is in folders 1 and 3, only folder 1's
      // entry and path are kept. The set copies the serial, so info can still be moved below.
      if (!seen.insert(info.serialNumberHex).second) continue;
      gList.push_back(PartnerListEntry{std::move(info), storePath});
    }
  }
}

int findBySerial(const std::string& serialHex) {
  for (size_t i = 0; i < gList.size(); ++i) {
    if (gList[i].record.serialNumberHex == serialHex) return static_cast<int>(i);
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
  // Takes no lock here, because partnerEntry locks gListMutex and a std::mutex must not be locked
  // twice by one thread.
  return partnerEntry(position, serialHex).certificate;
}

PartnerEntry partnerEntry(int position, const std::string& serialHex) {
  std::lock_guard<std::mutex> lock(gListMutex);
  // The position is only a hint, since another request may have rebuilt the list after it was
  // selected. If it was 2 and an earlier entry has gone, the serial check fails at 2 and the
  // search finds the certificate at 1.
  if (position < 0 || position >= static_cast<int>(gList.size()) ||
      gList[position].record.serialNumberHex != serialHex) {
    position = findBySerial(serialHex);
  }
  if (position < 0) return PartnerEntry{};
  const PartnerListEntry& entry = gList[position];
  // The reference is taken under the lock, because the next rebuild destroys the entry.
  return PartnerEntry{shareCert(entry.record.certificate.get()), entry.storePath};
}

std::vector<CertificateInfo> partnerList(const Settings& settings, const std::string& filter) {
  std::lock_guard<std::mutex> lock(gListMutex);
  loadPartnerCertificates(settings);
  std::vector<CertificateInfo> records;
  // The trace shows the list as the answer's members in the order they were first written.
  std::string text = "[";
  for (const PartnerListEntry& entry : gList) {
    const CertificateInfo& info = entry.record;
    if (!filter.empty()) {
      if (info.certificateAuthority) continue;
      if (filter == "Auth" ? !info.hasUsage(kDigitalSignature) : !info.hasUsage(kDataEncipherment)) continue;
    }
    // Testing records rather than the loop position keeps filtered-out entries from leaving a
    // stray comma.
    if (!records.empty()) text += ",\n";
    text += "{";
    appendLine(text, "subject", info.subjectRevDN);
    appendLine(text, "subjectCn", info.subjectCN);
    appendLine(text, "serialNo", info.serialNumberHex);
    appendLine(text, "notBefore", info.notBeforeText);
    appendLine(text, "notAfter", info.notAfterText);
    appendJsonMember(text, "isCA", flag(info.certificateAuthority));
    text += "}";
    records.push_back(info);
  }
  text += "]";
  printLog("產生交易夥伴清單: \n%s", text.c_str());
  return records;
}

std::vector<CertificateInfo> certificateList(STACK_OF(X509) * certs) {
  std::set<std::string> seen;
  std::vector<CertificateInfo> records;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    CertificateInfo info(sk_X509_value(certs, i), kCardTypePkcs12);
    if (seen.insert(info.serialNumberHex).second) records.push_back(std::move(info));
  }
  return records;
}

}  // namespace harbseal
