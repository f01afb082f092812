#pragma once
// The one JSON string writer: answers, certificate records, file and partner lists all
// write their strings through it, so that a quote, a backslash or a control character
// in a name can never break the text that pages and services parse again. Control
// characters are escaped (\b \t \n \f \r by name, others as \u00xx) and bytes that
// are not well-formed UTF-8 are written as U+FFFD.
#include <string>

namespace harbseal {

// Appends `value` as a JSON string literal, quotes included; answers also escape "/".
void appendJsonString(std::string& out, const std::string& value, bool escapeSlash = false);

// The text with every byte that starts no well-formed UTF-8 sequence replaced by
// U+FFFD: the value a string written by appendJsonString reads as once parsed.
std::string wellFormedUtf8(const std::string& value);

// Appends "key":"value" with both parts written as JSON strings.
void appendJsonMember(std::string& out, const std::string& key, const std::string& value);

}  // namespace harbseal
