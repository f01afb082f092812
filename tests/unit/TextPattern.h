#pragma once
// A tiny pattern match for tests: '9' stands for any decimal digit, '*' for any run
// of characters, everything else for itself. (std::regex draws compiler warnings
// from the standard library in sanitizer builds.)
#include <cctype>
#include <string>

namespace testpattern {

inline bool matches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (matches(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  if (*text == '\0') return false;
  bool same = *pattern == '9' ? std::isdigit(static_cast<unsigned char>(*text)) != 0 : *pattern == *text;
  return same && matches(pattern + 1, text + 1);
}

inline bool matches(const std::string& pattern, const std::string& text) {
  return matches(pattern.c_str(), text.c_str());
}

}  // namespace testpattern
