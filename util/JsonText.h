#pragma once
// Hand-built JSON texts (certificate records, file and partner lists) write their
// values through these helpers, so that a quote, a backslash or a control character in
// a certificate name can never break the text that pages and services parse again;
// bytes that are not well-formed UTF-8 are written as U+FFFD.
#include <string>

namespace harbseal {

// Appends `value` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, const std::string& value);

// Appends "key":"value" with both parts written as JSON strings.
void appendJsonMember(std::string& out, const std::string& key, const std::string& value);

}  // namespace harbseal
