#pragma once
#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

#include "platform/Settings.h"

namespace harbseal {

// The status page a browser sees when it opens the local address directly (for
// instance to accept the server certificate).
class PageRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit PageRequestHandler(const Settings& settings) : settings_(settings) {}
  ~PageRequestHandler() override = default;
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override;

 private:
  const Settings& settings_;
};

// The folders searched for "HTMLFile.html", in order; each is put directly before
// the file name.
std::vector<std::string> pageFolderList(const Settings& settings);

// The page served when no "HTMLFile.html" is found.
extern const char* const kBuiltInPage;

}  // namespace harbseal
