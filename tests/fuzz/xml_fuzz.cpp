// XML input as the XML services take it: the document to verify goes through the safe
// parser and the signature verification; the data to sign through the safe parser.
#include <exception>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "xmlsig/SafeXmlParser.h"
#include "xmlsig/XmlSignatures.h"
#include "xmlsig/XmlToolkit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  harbseal::ensureXmlToolkit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  const std::string text = fuzz::input(data, size);
  try {
    (void)verifyXmlSignature(text);
  } catch (const std::exception&) {
  }
  try {
    (void)parseXml(text, "data");
  } catch (const std::exception&) {
  }
  return 0;
}
