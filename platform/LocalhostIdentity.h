#pragma once
// The TLS identity the server uses when no "HARBSEL.pem" is found: a certificate
// for localhost with its public and private key, kept as PEM files in the user's
// configuration folder and generated there once when they do not exist.
#include <string>
#include <vector>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace harbseal {

struct LocalhostIdentityFiles {
  std::string certificate;  // the site certificate the server presents
  std::string publicKey;
  std::string privateKey;
  std::string authority;    // the certificate the user trusts in the browser
};

// The user's configuration folder for the program: $XDG_CONFIG_HOME/harbseal/ when
// that is set and absolute, else ~/.config/harbseal/.
std::string userConfigFolder();

// The four file paths in the user's configuration folder.
LocalhostIdentityFiles defaultLocalhostIdentityFiles();

// The four file paths from the configuration keys, with the defaults above.
LocalhostIdentityFiles localhostIdentityFiles(const Poco::Util::AbstractConfiguration& config);

// Writes a new identity: an ECDSA P-256 key and its site certificate for localhost
// and 127.0.0.1, issued by a local authority whose certificate goes to `authority`
// (name-constrained to those two names; its key is not kept), 100 years each. The
// private key file (SEC 1 "EC PRIVATE KEY" PEM) is readable by its owner only. An
// identity generated before (a single self-issued certificate, RSA or ECDSA) is kept
// and still used (ensureLocalhostIdentity).
// Throws std::runtime_error when a file cannot be written.
void generateLocalhostIdentity(const LocalhostIdentityFiles& files);

// The certificate a user trusts for this identity: the local authority's, or the
// certificate itself for an identity generated before there was one.
std::string certificateToTrust(const LocalhostIdentityFiles& files);

// What ensureLocalhostIdentity did.
struct IdentityCheck {
  bool generated = false;              // a new identity was made
  std::string replacedBecause;         // why the identity on disk could not serve; "" when it could
  std::vector<std::string> keptAside;  // where its files went (PATH.replaced-<UTC time>)
};

// Makes sure a usable identity exists, under the change lock of the private key file
// (so that two processes starting at once make one identity, and the second uses it):
// generates it when the private key file is missing; when the key is there but the
// certificate is missing, cannot be read or does not belong to the key, renames
// every file of the identity aside (nothing is deleted) and generates a new one; and
// rewrites a missing public key from the certificate. Throws std::runtime_error when
// a file cannot be written or moved.
IdentityCheck ensureLocalhostIdentity(const LocalhostIdentityFiles& files);

// The lines that tell the user an unusable identity was replaced (none when it was
// not): why, where the old files went, and that the browsers must trust the new one.
std::vector<std::string> replacementLines(const IdentityCheck& check, const LocalhostIdentityFiles& files);

}  // namespace harbseal
