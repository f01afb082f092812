/*
 * Imports one certificate from a file into the partner stores after a yes on the terminal. The
 * certificate is parsed and the store paths are settled before the prompt, so a bad file or a
 * missing store ends the run without a question. The details shown come from the same parsed
 * object that is later added. Input and output are passed in as streams, and each outcome maps to
 * an exit code.
 */
#include "app/TrustAnchorImport.h"

#include <Poco/Util/Application.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "keys/CardKeySource.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "partners/PartnerStore.h"
#include "pki/CertificateInfo.h"
#include "pki/TrustAnchor.h"
#include "util/OpenSslPtr.h"

namespace harbseal {
namespace {

// Leaves bytes above 127 unescaped so that accented names stay readable, while control characters
// are still escaped. The text is copied by length because the BIO owns the buffer and does not end
// it with a null.
std::string nameText(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// The first certificate of a PEM or DER file.
X509Ptr readCertificateFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  // PEM is tried first; DER then parses the same bytes from the start. A file that is no PEM
  // leaves errors in OpenSSL's queue, cleared below so that later calls do not see them.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    const unsigned char* der = reinterpret_cast<const unsigned char*>(bytes.data());
    cert.reset(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())));
  }
  ERR_clear_error();
  return cert;
}

// End of input counts as no. All whitespace is dropped and case is ignored, so " YES" followed by
// a carriage return becomes "yes", while an empty line declines.
bool saidYes(std::istream& in) {
  std::string answer;
  if (!std::getline(in, answer)) return false;
  answer.erase(std::remove_if(answer.begin(), answer.end(), [](unsigned char c) { return std::isspace(c); }),
               answer.end());
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return answer == "y" || answer == "yes";
}

}  // namespace

int importCertificateFromCommandLine(const Settings& settings, const std::string& path, std::istream& in,
                                     std::ostream& out, std::ostream& err) {
  X509Ptr cert = readCertificateFile(path);
  if (!cert) {
    err << "No certificate in " << path << " (PEM or DER expected)" << std::endl;
    return Poco::Util::Application::EXIT_DATAERR;
  }
  const bool anchor = becomesTrustAnchor(cert.get());
  std::vector<std::string> stores;
  try {
    // The first folder's store is the one the card and most entries use; it is put
    // in place like the services do. Stores of the other folders are added to when
    // they exist.
    stores.push_back(cardUserPartnerStorePath(settings));
    std::error_code ignored;
    const std::vector<std::string> folders = findCertificateFolders(settings);
    // Starts at 1 because the path above already covers the first folder. A store whose existence
    // cannot be checked is left out rather than throwing, and a path already listed is not added
    // twice.
    for (size_t i = 1; i < folders.size(); ++i) {
      const std::string store = partnerStorePathOf(folders[i]);
      if (std::filesystem::exists(store, ignored) && std::find(stores.begin(), stores.end(), store) == stores.end())
        stores.push_back(store);
    }
  } catch (const std::exception& e) {
    err << "No partner store to import into: " << e.what() << std::endl;
    return Poco::Util::Application::EXIT_CANTCREAT;
  }

  out << "Subject:     " << nameText(X509_get_subject_name(cert.get())) << "\n"
      << "Issuer:      " << nameText(X509_get_issuer_name(cert.get())) << "\n"
      << "Serial:      " << serialNumberHex(cert.get()) << "\n"
      << "SHA-256:     " << sha256Fingerprint(cert.get()) << "\n";
  // The warning is all that differs for a trust anchor here: the same yes imports it.
  if (anchor)
    out << "This is a CA or self-signed certificate: every signature and certificate it vouches for\n"
           "will be trusted. Compare the fingerprint with the one its owner gives you.\n";
  for (const auto& store : stores) out << "Partner store: " << store << "\n";
  out << "Import this certificate? [y/N] " << std::flush;
  // Declining is a normal outcome, so it exits with EXIT_OK and no store has been opened yet.
  if (!saidYes(in)) {
    out << "Not imported" << std::endl;
    return Poco::Util::Application::EXIT_OK;
  }
  try {
    // Stores are handled one by one with no rollback: if the second fails, the first keeps its new
    // certificate. A store that already holds it is passed over, so the command can be run again.
    for (const auto& storePath : stores) {
      PartnerStore store(storePath);
      if (store.holds(cert.get())) {
        out << "Already in " << storePath << std::endl;
        continue;
      }
      store.add(cert.get());
      out << "Imported into " << storePath << std::endl;
    }
  } catch (const std::exception& e) {
    err << "Import failed: " << e.what() << std::endl;
    return Poco::Util::Application::EXIT_CANTCREAT;
  }
  return Poco::Util::Application::EXIT_OK;
}

}  // namespace harbseal
