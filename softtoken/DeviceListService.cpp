#include "softtoken/DeviceListService.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <stdexcept>

#include "softtoken/UserCertificateList.h"
#include "token/ReaderList.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

void appendErrorLines(Request& req) {
  auto& lines = requestErrorLines();
  req.messages.insert(req.messages.end(), lines.begin(), lines.end());
  lines.clear();
}

}  // namespace

// Follows the handler skeleton but logs no handler name.
void doListService(Exchange& exchange) {
  Request& req = exchange.request;
  if (req.session) {
    try {
      req.session->Open(-1);
    } catch (...) {
      // Opening without a slot never fails loudly.
    }
  }
  Poco::JSON::Object data;
  data.set("func", std::string("list"));
  const bool card = req.type == "2";

  std::string text;
  bool listed = false;
  try {
    if (card) {
      buildReaderList();
      text = deviceListText();
    } else {
      userFileListJson(text);
    }
    listed = true;
  } catch (const ErrorCode& error) {
    req.errorCode = error.code();
    appendErrorLines(req);
  } catch (...) {
    if (card) req.record("EM0066", "找不到讀卡機設備");
    else req.record("EM0065", "選取設備無憑證");
    appendErrorLines(req);
  }
  if (listed) {
    try {
      Poco::JSON::Parser parser;
      data.set("deviceList", parser.parse(text).extract<Poco::JSON::Array::Ptr>());
    } catch (...) {
      // No reader list is built for a soft token, so that is the empty-list case.
      if (!card || readerList().empty()) req.record("EM0066", "找不到讀卡機設備");
      else req.record("EM0008", "不支援此種憑證");
      appendErrorLines(req);
    }
  }
  sendAnswer(exchange, &data);
}

}  // namespace harbseal
