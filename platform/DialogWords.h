#pragma once
// The words of the agent's own PIN and approval dialogs in the user's language: English, or
// Traditional Chinese when the locale of the agent's environment is Chinese. One
// table holds both, so that a phrase cannot be added to one language only.
#include <string>
#include <vector>

namespace harbseal {

enum class DialogLanguage { English, TraditionalChinese };

enum class DialogPhrase {
  AsksWithKey,     // %1 asks to %2 with the key of %3.
  LocalProgram,    // the caller when no page asks
  PinPrompt,       // the PIN field's label
  TheData,         // before the data signed
  DataDigest,      // %1: the data's length in bytes, %2: its SHA-256
  EnterOnReader,   // while the reader's keypad takes the PIN
  CardInReader,    // %1: the reader's position
  Certificate,     // %1: the user's certificate folder
  OneTryLeft,
  TwoTriesLeft,
  // What a route does with the key.
  ChangePassword,
  LogIn,
  CheckXmlSignature,
  SignXml,
  OpenEnvelope,
  DecryptMessage,
  SignAndEncrypt,
  EncryptMessage,
  CheckSignature,
  SignData,
  ComputeDigest,
  ReadCertificates,
  UseKey,
  // The question for a site not approved yet.
  ApproveSite,      // %1: the site's origin
  ApprovalKept,     // %1: the site's origin
  Allow,
  Deny,
};

// The language of the locale (LC_ALL, then LC_MESSAGES, then LANG, as gettext reads
// them): any "zh" is Traditional Chinese, anything else English.
DialogLanguage dialogLanguage();

// The phrase in the language, with %1, %2, %3 replaced by `values` in order.
std::string dialogText(DialogPhrase phrase, const std::vector<std::string>& values = {},
                       DialogLanguage language = dialogLanguage());

}  // namespace harbseal
