#include "protocol/AnswerJson.h"

#include "util/Encoding.h"
#include "util/JsonText.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace harbseal {
namespace {

constexpr const char* kMask = "********";

void appendValue(std::string& out, const Poco::Dynamic::Var& value);

// Members added to an answer after its first form: written after all the others, in
// this order, so the members a page already reads stay first and where they were.
const char* const kTrailingMembers[] = {"signedXml", "coversDocument", "signedElement"};

void appendObject(std::string& out, const Poco::JSON::Object& object) {
  // Without insertion order the object keeps its members in a std::map, which
  // orders names by their bytes.
  std::vector<std::string> names;
  object.getNames(names);
  std::sort(names.begin(), names.end());
  for (const char* trailing : kTrailingMembers) {
    auto found = std::find(names.begin(), names.end(), trailing);
    if (found == names.end()) continue;
    names.erase(found);
    names.push_back(trailing);
  }
  out.push_back('{');
  bool first = true;
  for (const auto& name : names) {
    if (!first) out.push_back(',');
    first = false;
    out += jsonStringLiteral(name);
    out.push_back(':');
    appendValue(out, object.get(name));
  }
  out.push_back('}');
}

void appendArray(std::string& out, const Poco::JSON::Array& array) {
  out.push_back('[');
  for (size_t i = 0; i < array.size(); ++i) {
    if (i) out.push_back(',');
    appendValue(out, array.get(static_cast<unsigned>(i)));
  }
  out.push_back(']');
}

void appendValue(std::string& out, const Poco::Dynamic::Var& value) {
  if (value.isEmpty()) {
    out += "null";
  } else if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
    auto ptr = value.extract<Poco::JSON::Object::Ptr>();
    if (ptr) appendObject(out, *ptr); else out += "null";
  } else if (value.type() == typeid(Poco::JSON::Object)) {
    appendObject(out, value.extract<Poco::JSON::Object>());
  } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
    auto ptr = value.extract<Poco::JSON::Array::Ptr>();
    if (ptr) appendArray(out, *ptr); else out += "null";
  } else if (value.type() == typeid(Poco::JSON::Array)) {
    appendArray(out, value.extract<Poco::JSON::Array>());
  } else if (value.isBoolean()) {
    out += value.extract<bool>() ? "true" : "false";
  } else if (value.isNumeric() && !value.isString()) {
    out += value.convert<std::string>();
  } else {
    out += jsonStringLiteral(value.convert<std::string>());
  }
}

// The text a JSON string literal's content (without its quotes) stands for, so that
// "p\u0069n" is known as "pin". Escapes that are cut short are kept as they are.
std::string decodeJsonString(const std::string& content) {
  std::string out;
  out.reserve(content.size());
  auto hex4 = [&](size_t at, unsigned long& value) {
    if (at + 4 > content.size()) return false;
    value = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char h = content[k];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<unsigned long>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned long>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned long>(h - 'A' + 10);
      else return false;
    }
    return true;
  };
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\\' || i + 1 >= content.size()) {
      out.push_back(content[i]);
      continue;
    }
    const char e = content[++i];
    unsigned long code = 0;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        if (!hex4(i + 1, code)) {
          out += "\\u";
          break;
        }
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && i + 6 < content.size() && content[i + 1] == '\\' &&
            content[i + 2] == 'u') {
          unsigned long low = 0;
          if (hex4(i + 3, low) && low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        appendUtf8(out, static_cast<char32_t>(code));
        break;
      default: out.push_back(e); break;
    }
  }
  return out;
}

bool looksLikeJsonText(const std::string& text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// Replaces, in a JSON text, the string value of every member whose name is secret
// (the name compared as it reads once its escapes are decoded). A string value that
// is itself a JSON text (an echoed request) is masked the same way inside.
// Works on the token level so it needs no valid JSON around the member.
std::string maskInText(const std::string& text, const std::set<std::string>& secrets) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  std::string lastString;
  bool lastWasString = false;
  bool maskNext = false;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t start = i++;
      std::string content;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          content.push_back(text[i]);
          ++i;
        }
        content.push_back(text[i]);
        ++i;
      }
      ++i;  // closing quote
      if (maskNext) {
        out += '"';
        out += kMask;
        out += '"';
        maskNext = false;
        lastWasString = false;
      } else {
        lastString = decodeJsonString(content);
        lastWasString = true;
        std::string nested;
        if (looksLikeJsonText(lastString) && (nested = maskInText(lastString, secrets)) != lastString) {
          out += jsonStringLiteral(nested);
        } else {
          out.append(text, start, i - start);
        }
      }
      continue;
    }
    if (c == ':' && lastWasString && secrets.count(lastString)) maskNext = true;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ':') maskNext = false;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') lastWasString = false;
    out.push_back(c);
    ++i;
  }
  return out;
}

// Skips the blanks a request may have between a member name, its colon and its value
// as they read inside an escaped JSON text: a space as itself, a tab, line feed or
// carriage return as its backslash escape.
size_t skipEscapedBlanks(const std::string& text, size_t at) {
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
    } else if (text[at] == '\\' && at + 1 < text.size() &&
               (text[at + 1] == 't' || text[at + 1] == 'n' || text[at + 1] == 'r')) {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

}  // namespace

std::string jsonStringLiteral(const std::string& text, bool escapeSlash) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text, escapeSlash);
  return out;
}

std::string serializeAnswerObject(const Poco::JSON::Object& object) {
  std::string out;
  appendObject(out, object);
  return out;
}

std::string messagesText(const std::vector<std::string>& messagesUtf8) {
  std::string out = "[ ";
  for (size_t i = 0; i < messagesUtf8.size(); ++i) {
    if (i) out += ", ";
    out += jsonStringLiteral(messagesUtf8[i], false);
  }
  out += " ]";
  return out;
}

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    char zone[48];
    long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string maskSecrets(const std::string& jsonText, const std::set<std::string>& secretMembers) {
  // The answer itself, then any JSON text carried inside a string value (such as an
  // echoed request), whose quotes appear escaped.
  std::string masked = maskInText(jsonText, secretMembers);
  std::set<std::string> escaped;
  for (const auto& name : secretMembers) escaped.insert(name);
  std::string out;
  out.reserve(masked.size());
  // Inside a string value a member reads \"name\":\"value\".
  size_t i = 0;
  while (i < masked.size()) {
    bool replaced = false;
    if (masked.compare(i, 2, "\\\"") == 0) {
      for (const auto& name : escaped) {
        std::string key = "\\\"" + name + "\\\"";
        if (masked.compare(i, key.size(), key) != 0) continue;
        size_t j = skipEscapedBlanks(masked, i + key.size());
        if (j >= masked.size() || masked[j] != ':') continue;
        j = skipEscapedBlanks(masked, j + 1);
        if (masked.compare(j, 2, "\\\"") != 0) continue;
        // Find the value's closing escaped quote: \" not preceded by an escaped backslash.
        size_t k = j + 2;
        while (k < masked.size()) {
          if (masked.compare(k, 4, "\\\\\\\\") == 0) { k += 4; continue; }
          if (masked.compare(k, 4, "\\\\\\\"") == 0) { k += 4; continue; }
          if (masked.compare(k, 2, "\\\"") == 0) break;
          ++k;
        }
        if (k >= masked.size()) continue;
        out.append(masked, i, j - i);
        out += "\\\"";
        out += kMask;
        out += "\\\"";
        i = k + 2;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(masked[i++]);
  }
  return out;
}

}  // namespace harbseal
