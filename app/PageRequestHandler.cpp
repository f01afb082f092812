#include "app/PageRequestHandler.h"

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>
#include <Poco/Util/Application.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "app/LocalPeer.h"
#include "app/PageSecurity.h"
#include "platform/InstallFolders.h"
#include "platform/TrustedFile.h"
#include "util/Log.h"
#include "util/ServerLog.h"

namespace harbseal {

const char* const kBuiltInPage = "<cneter><H2>Harbseal is ready</H2></center>";

namespace {
const char kPageFile[] = "HTMLFile.html";

bool fileExists(const std::string& path) {
  try {
    Poco::File file(path);
    return file.exists() && file.isFile();
  } catch (...) {
    return false;
  }
}
}  // namespace

std::vector<std::string> pageFolderList(const Settings& settings) {
  // Unset: the share/harbseal/ folder of the prefix this executable was installed
  // under, or the build tree's web/ folder when it runs from its build tree.
  const std::string installDir = settings.pageInstallDir ? *settings.pageInstallDir
                                                         : programDataFolder(executablePath());
  return {folderPrefix(installDir),
          "",
          "/usr/local/lib/harbseal/",
          "/usr/local/share/quellmar/",
          "/usr/local/share/quellmar/",
          "../HarbsealSrc/../HarbsealSrc/src/"};
}

void PageRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
  Poco::Logger& log = Poco::Util::Application::instance().logger();
  std::string peer = request.clientAddress().toString();
  if (!isLocalPeer(peer)) {
    logInformation(log, Poco::format("Illegal http(s) connection %s : %s, Reject", hostHeader(request), peer));
    response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.setContentLength(0);
    response.send();
    return;
  }

  std::string path;
  bool found = false;
  std::vector<std::string> trace;
  for (const std::string& prefix : pageFolderList(settings_)) {
    path = prefix + kPageFile;
    found = fileExists(path);
    trace.push_back(formatLine("try :%s:%d", path.c_str(), found ? 1 : 0));
    // A page another user could have written would run as the agent's own origin.
    if (found) {
      std::string reason = untrustedFileReason(path);
      if (reason.empty()) break;
      trace.push_back(formatLine("Skipped %s: %s", path.c_str(), reason.c_str()));
      found = false;
    }
  }

  // The page is read before the head is sent: its security policy names the hashes
  // of its inline scripts and styles.
  std::string page;
  std::string absolute = Poco::Path(path).absolute().toString();
  if (found) {
    trace.push_back(formatLine("Using HTMLFILE:%s", absolute.c_str()));
    std::ifstream in(path, std::ios::binary);
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
      page.append(buffer, static_cast<size_t>(in.gcount()));
  } else {
    trace.push_back(formatLine("HTMLFILE: notfound%s", absolute.c_str()));
    page = kBuiltInPage;
  }
  // Any page can have the browser fetch this one over and over: the search is
  // traced when its outcome differs from the last one traced, not every time.
  {
    static std::mutex* mutex = new std::mutex;
    static std::string* lastTraced = new std::string;
    std::lock_guard<std::mutex> lock(*mutex);
    if (trace.back() != *lastTraced) {
      for (const std::string& line : trace) printLog("%s", line.c_str());
      *lastTraced = trace.back();
    }
  }

  // HTTP/1.0 knows no chunks: its answer carries a length and ends the connection.
  if (request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0) {
    response.setContentLength(static_cast<std::streamsize>(page.size()));
    response.setKeepAlive(false);
  } else {
    response.setChunkedTransferEncoding(true);
  }
  response.setContentType("text/html");
  response.set("Content-Security-Policy", pageSecurityPolicy(page, request.serverAddress().port()));
  response.set("X-Frame-Options", "DENY");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Cache-Control", "no-store");
  std::ostream& body = response.send();
  body.write(page.data(), static_cast<std::streamsize>(page.size()));
}

}  // namespace harbseal
