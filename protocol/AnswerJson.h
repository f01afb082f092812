#pragma once
// The compact JSON form of answers: members in byte order of their names, strings
// through the one JSON string writer (util/JsonText.h) with "/" escaped as well.
#include <Poco/JSON/Object.h>

#include <set>
#include <string>
#include <vector>

namespace harbseal {

// A JSON string literal with the answer escapes (util/JsonText.h); the slash escape can be left out
// (the elements of the "messages" text are written without it).
std::string jsonStringLiteral(const std::string& text, bool escapeSlash = true);

// The object with its members in ascending byte order of their names, compact.
std::string serializeAnswerObject(const Poco::JSON::Object& object);

// The "messages" text: "[ " + each message as a literal, ", " between, + " ]".
std::string messagesText(const std::vector<std::string>& messagesUtf8);

// Local date and time as "%Y-%m-%dT%H:%M:%S" plus "Z" for UTC or "+hh:mm"/"-hh:mm".
std::string localTimestamp();

// The text to log for an answer: the same JSON with the values of the named
// members replaced, in the answer and in any JSON text it carries as a string
// (an echoed request), so that PINs and plaintext never reach a log line.
std::string maskSecrets(const std::string& jsonText, const std::set<std::string>& secretMembers);

}  // namespace harbseal
