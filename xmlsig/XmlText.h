#pragma once
// Text between the program (UTF-8 byte strings) and the XML toolkit (UTF-16 XMLCh).
// The conversions are the program's own, so they work before the toolkit has started
// (for the messages of a failed start) and never allocate with the toolkit.
#include <xercesc/util/XercesDefs.hpp>

#include <string>

namespace harbseal {

static_assert(sizeof(XMLCh) == sizeof(char16_t), "XMLCh is a UTF-16 code unit");

using XmlString = std::basic_string<XMLCh>;

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
XmlString xmlText(const std::string& utf8);
// UTF-16 to UTF-8; null gives the empty text, a lone surrogate becomes U+FFFD.
std::string utf8Text(const XMLCh* text);
std::string utf8Text(const XMLCh* text, size_t length);

}  // namespace harbseal
