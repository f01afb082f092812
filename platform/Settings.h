#pragma once
// The program's settings: read once from the configuration at start (app/) and
// handed to whatever needs them. Every member has the value used when the
// configuration does not set it, so a default-built object is a valid setting.
#include <chrono>
#include <optional>
#include <string>

#include "platform/LocalhostIdentity.h"
#include "platform/PinEntry.h"

namespace harbseal {

// Where the card's PKCS#11 module and its companion library are loaded from.
struct CardModuleSettings {
  std::string module = "HiCOSPKCS11.so";               // Card.module
  std::string installDir = "/opt/quellmar/sealdock/";  // Card.installDir
  std::string companion = "HiCOSCSPV32.so";            // Card.companion
  // The modules registered with p11-kit are used after the configured one.
  bool p11kit = true;  // Card.p11kit
};

// How far the CMS signatures go beyond a bare signature. Plain: SHA-1 and no signed
// attributes. BaselineB: SHA-256 with the signed attributes of a CAdES baseline
// signature (signing-certificate-v2 among them). BaselineT: BaselineB with an RFC 3161
// time-stamp token of the signature value as an unsigned attribute.
enum class SignatureLevel { Plain, BaselineB, BaselineT };

// What a failed time-stamp does to the signing: Required fails the request, Optional
// answers the signature without a time-stamp and says so.
enum class TimestampPolicy { Required, Optional };

struct SignatureSettings {
  SignatureLevel level = SignatureLevel::Plain;  // Signature.level: plain, B-B, B-T
  // Timestamp.url: the time-stamp authority's http or https address. Only the configuration
  // names it, so that no page can make the agent fetch an address of its choice.
  std::string timestampUrl;
  std::string timestampTrustFile;  // Timestamp.trust: PEM file of the authorities' roots
  // The roots as read from that file at start, PEM text.
  std::string timestampTrust;
  TimestampPolicy timestampPolicy = TimestampPolicy::Required;  // Timestamp.policy
};

// How long opened PKCS#12 files are kept when the configuration does not say.
constexpr std::chrono::seconds kDefaultSoftTokenCacheLifetime{60};

struct Settings {
  unsigned short port = 9991;                        // WebSocketServer.port, cut to 16 bits
  std::string address = "127.0.0.1";                 // WebSocketServer.address
  std::chrono::milliseconds requestDeadline{10000};  // WebSocketServer.requestDeadline (seconds)
  std::chrono::milliseconds quietDeadline{300000};   // WebSocketServer.quietDeadline (seconds)
  std::string allowedOrigins;                        // WebSocketServer.allowedOrigins
  // WebSocketServer.askOrigins: the first request of an origin not approved yet asks
  // the user in a dialog (when a dialog can be shown).
  bool askOrigins = true;
  PinDialogSettings pinDialog;  // Pin.prompt, Pin.program, Pin.timeout
  std::chrono::seconds softTokenCacheLifetime = kDefaultSoftTokenCacheLifetime;  // SoftToken.cacheSeconds
  // SoftToken.backups: how many backups of each PKCS#12 file a password change keeps
  // (the newest); 0 keeps none.
  unsigned softTokenBackups = 3;
  // HTMLFile.installDir; unset: the share/harbseal/ folder of the executable's prefix.
  std::optional<std::string> pageInstallDir;
  // CertificateFolders.appData: application-data folders separated by ';'. Unset:
  // the user's data folder from the environment.
  std::optional<std::string> applicationDataFolders;
  CardModuleSettings card;
  SignatureSettings signature;
  LocalhostIdentityFiles localhostIdentity = defaultLocalhostIdentityFiles();

  // One default-built object for the process, for code run without a configuration.
  static const Settings& defaults();
};

}  // namespace harbseal
