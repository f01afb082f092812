/*
 * Picks the language of a dialog from the environment and builds its text from a table of English
 * and Chinese templates. dialogLanguage supplies the default language of dialogText, which looks
 * up the phrase's row, takes one of its two templates and puts the caller's values in place of the
 * numbered marks. Nothing is cached, so the environment is read anew whenever the default is used.
 */
#include "platform/DialogWords.h"

#include <cstdlib>
#include <cstring>

namespace harbseal {
namespace {

struct Words {
  DialogPhrase phrase;
  const char* english;
  const char* chinese;
};

// Marks are numbered because word order differs: AsksWithKey uses %3 before %2 in Chinese, yet
// callers pass the values in one order for both languages.
constexpr Words kWords[] = {
    {DialogPhrase::AsksWithKey, "%1 asks to %2 with the key of %3.", "%1 要求使用%3的金鑰%2。"},
    {DialogPhrase::LocalProgram, "A local program", "本機程式"},
    {DialogPhrase::PinPrompt, "PIN:", "密碼："},
    {DialogPhrase::TheData, "The data:", "資料內容："},
    {DialogPhrase::DataDigest, "SHA-256 of the data (%1 bytes): %2", "資料的 SHA-256 (%1 位元組)：%2"},
    {DialogPhrase::EnterOnReader, "Enter the PIN on the card reader.", "請在讀卡機上輸入密碼。"},
    {DialogPhrase::CardInReader, "the card in reader %1", "讀卡機 %1 中卡片"},
    {DialogPhrase::Certificate, "the certificate \"%1\"", "憑證「%1」"},
    {DialogPhrase::OneTryLeft, "One try is left: a wrong PIN now locks the card.",
     "只剩一次機會：再輸入錯誤的密碼將鎖卡。"},
    {DialogPhrase::TwoTriesLeft, "A wrong PIN was entered before: two tries are left before the card locks.",
     "先前曾輸入錯誤的密碼：鎖卡前還剩兩次機會。"},
    {DialogPhrase::ChangePassword, "change the password of the certificate", "變更憑證密碼"},
    {DialogPhrase::LogIn, "log in", "登入"},
    {DialogPhrase::CheckXmlSignature, "check an XML signature", "驗證 XML 簽章"},
    {DialogPhrase::SignXml, "sign an XML document", "簽署 XML 文件"},
    {DialogPhrase::OpenEnvelope, "open an encrypted message", "拆解加密訊息"},
    {DialogPhrase::DecryptMessage, "decrypt a message", "解密訊息"},
    {DialogPhrase::SignAndEncrypt, "sign and encrypt a message", "簽署並加密訊息"},
    {DialogPhrase::EncryptMessage, "encrypt a message", "加密訊息"},
    {DialogPhrase::CheckSignature, "check a signature", "驗證簽章"},
    {DialogPhrase::SignData, "sign data", "簽署資料"},
    {DialogPhrase::ComputeDigest, "compute a digest", "計算雜湊值"},
    {DialogPhrase::ReadCertificates, "read your certificates", "讀取您的憑證"},
    {DialogPhrase::UseKey, "use your key", "使用您的金鑰"},
    {DialogPhrase::ApproveSite, "Allow %1 to use your certificates and cards?", "允許 %1 使用您的憑證與卡片嗎？"},
    {DialogPhrase::ApprovalKept,
     "Allow is remembered: take it back with harbseal --revoke-origin=%1 or on the agent's console page.",
     "允許後會記住此設定：可執行 harbseal --revoke-origin=%1 或在 Harbseal 主控台頁面取消。"},
    {DialogPhrase::Allow, "Allow", "允許"},
    {DialogPhrase::Deny, "Deny", "拒絕"},
};

}  // namespace

DialogLanguage dialogLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    // The first variable that is set and not empty decides alone: LC_ALL=C with LANG=zh_TW gives
    // English.
    return std::strncmp(value, "zh", 2) == 0 ? DialogLanguage::TraditionalChinese : DialogLanguage::English;
  }
  return DialogLanguage::English;
}

std::string dialogText(DialogPhrase phrase, const std::vector<std::string>& values, DialogLanguage language) {
  std::string text;
  // A phrase without a row leaves the text empty.
  for (const Words& words : kWords)
    if (words.phrase == phrase) text = language == DialogLanguage::TraditionalChinese ? words.chinese : words.english;
  std::string filled;
  for (size_t i = 0; i < text.size(); ++i) {
    // values.size() means "no mark here". With two values "%2" gives index 1; "%3" gives 2 and
    // stays as written. A character below '1' wraps round to a huge index and fails the same test,
    // and a '%' at the very end is never read past.
    const size_t index = i + 1 < text.size() && text[i] == '%' ? static_cast<size_t>(text[i + 1] - '1') : values.size();
    if (index < values.size()) {
      filled += values[index];
      // Skips the digit. Inserted values are not scanned again, so a "%1" inside one stays
      // literal.
      ++i;
    } else {
      filled.push_back(text[i]);
    }
  }
  return filled;
}

}  // namespace harbseal
