// What log lines may hold of caller values, the cut of logged answers, secret
// members masked by their decoded names, and the daemon log's rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/DaemonLog.h"
#include "protocol/AnswerJson.h"
#include "util/Log.h"
#include "util/LogText.h"

namespace harbseal {
namespace {

TEST(LogText, ControlCharactersAreEscaped) {
  // Line ends inside a text are escaped, while those closing it stay. The literal after \x9B is
  // split because a hex escape would otherwise swallow the digits "31" that follow.
  const struct {
    std::string value;
    std::string logged;
  } cases[] = {
      {"plain 文字\tTab", "plain 文字\tTab"},
      {"a\r\nFAKE LINE", "a\\r\\nFAKE LINE"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"nul\x01\x7f", "nul\\x01\\x7f"},
      {"csi \xC2\x9B" "31m, nel \xC2\x85", "csi \\u009b31m, nel \\u0085"},
      {"\xC2\xA0 no control", "\xC2\xA0 no control"},
      {"ends the line\n", "ends the line\n"},
      {"inside\n\nand at the end\n\n", "inside\\n\\nand at the end\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.value), c.logged) << c.value;
}

TEST(LogText, TraceLinesCannotForgeLines) {
  testing::internal::CaptureStdout();
  printLog("Moica digest:[%s]", "x\r\n2026-01-01 FORGED \x1b[31m");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Moica digest:[x\\r\\n2026-01-01 FORGED \\x1b[31m]\n");
}

TEST(LogText, LongTextsAreCutWithTheirLength) {
  EXPECT_EQ(cutLoggedText("short"), "short");
  // A text exactly at the limit is still logged whole.
  const std::string exact(kLoggedTextLimit, 'a');
  EXPECT_EQ(cutLoggedText(exact), exact);
  std::string wide;
  while (wide.size() < 3000) wide += "茶";  // three bytes each: the cut steps back to a whole one
  const std::string cut = cutLoggedText(wide);
  // 1023 bytes are 341 whole characters of three bytes. The number in brackets is the length
  // before the cut, here 1000 characters.
  EXPECT_EQ(cut, wide.substr(0, 1023) + "... (3000 bytes)");
}

TEST(LogText, SecretMembersAreMaskedByTheirDecodedNames) {
  const std::set<std::string> secrets = {"pin", "newPin"};
  // The name keeps the spelling it had in the answer and only the value is replaced, by eight
  // asterisks whatever its length. The last case shows that a name must match in full: "pint" is
  // not "pin".
  const struct {
    const char* answer;
    const char* logged;
  } cases[] = {
      {R"({"pin":"1234","x":"y"})", R"({"pin":"********","x":"y"})"},
      {R"({"p\u0069n":"1234"})", R"({"p\u0069n":"********"})"},
      {R"({"\u0070\u0069\u006E":"1234"})", R"({"\u0070\u0069\u006E":"********"})"},
      // An echoed request carries the request as a JSON text inside a string.
      {R"({"data":{"echo":"{\"p\\u0069n\":\"1234\"}"}})", R"({"data":{"echo":"{\"p\\u0069n\":\"********\"}"}})"},
      {R"({"data":"{\"newPin\": \"abcd\", \"a\":1}"})", R"({"data":"{\"newPin\": \"********\", \"a\":1}"})"},
      {R"({"pint":"1234"})", R"({"pint":"1234"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskSecrets(c.answer, secrets), c.logged) << c.answer;
  }
}

TEST(DaemonLog, RotatesBySizeKeepingOneOldFile) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("harbseal-rotate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "harbseal.log").string();
  // The streams are moved in a child, so this program's own output stays.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!sendOutputToFile(path)) _exit(2);
    rotateOutputFileAt(path, 4096);
    for (int i = 0; i < 300; ++i) printLog("line %04d %s", i, std::string(80, 'x').c_str());
    // _exit skips gtest's own exit work in the child and does not flush stdio. The last line is
    // therefore found below only if printLog left nothing in a buffer.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The files are read only after the child has ended; status 2 would mean its output could not be
  // redirected.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto read = [](const std::string& name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string current = read(path);
  const std::string old = read(path + ".1");
  EXPECT_LT(current.size(), 4096u + 100);
  // The old file has reached the limit but passed it by less than 100 bytes: the line that crosses
  // it is written whole, and one line fits in that margin.
  EXPECT_GE(old.size(), 4096u);
  EXPECT_LT(old.size(), 4096u + 100);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_NE(current.find("line 0299 "), std::string::npos);  // the newest lines are in the current file
  struct stat mode {};
  ASSERT_EQ(::stat(path.c_str(), &mode), 0);
  // The file that rotation leaves in place must still be readable and writable by its owner alone.
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace harbseal
