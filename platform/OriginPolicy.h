#pragma once
// Which web pages may use the agent. A browser names the page's origin in the
// "Origin" header of every WebSocket upgrade; programs on this machine send none.
// Pages of the agent's own origins may always call; other origins need the user's
// approval (kept in a file of the user's configuration folder, shared with the
// command-line options and picked up by a running agent) or the setting
// "WebSocketServer.allowedOrigins".
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileStamp.h"

namespace harbseal {

// An origin as browsers write it: scheme "://" host [":" port], lower case, without
// a path, a trailing slash or the scheme's default port. Nullopt for any other text
// (including "null", the origin of sandboxed and file pages, which many unrelated
// pages share and which can therefore never be approved).
std::optional<std::string> normalizeOrigin(const std::string& text);

// The site an origin belongs to, for the approval dialogs: the registrable domain of
// its host (the public suffix plus one label, from the public suffix list), so that
// a.example.com and b.example.com are one site and a.github.io and b.github.io are
// two; the host itself for an IP address, a single label or a public suffix.
std::string siteOfOrigin(const std::string& origin);

struct OriginLists {
  std::vector<std::string> approved;
  std::vector<std::string> pending;  // refused origins, oldest first
};

// The user's approvals, in a text file: one "approved ORIGIN" or "pending ORIGIN" a
// line. Every change is made under the file's change lock (FileChangeLock: within
// the process and between processes), from a fresh read of the file, and written
// atomically with mode 0600, so the agents and the command line never lose each
// other's changes. A changed file is read again on the next question.
class OriginApprovals {
 public:
  explicit OriginApprovals(std::string path);

  const std::string& path() const { return path_; }
  bool isApproved(const std::string& origin);
  OriginLists lists();

  // Records a refused origin as pending (at most kMaxPending, the oldest dropped).
  // Nothing is written when it is already listed. Write failures are ignored: the
  // origin stays refused either way.
  void notePending(const std::string& origin);
  // Approves the origin and takes it off the pending list. Throws
  // std::runtime_error when the file cannot be written.
  void approve(const std::string& origin);
  // Takes the origin off both lists; false when it was on neither. Throws
  // std::runtime_error when the file cannot be written.
  bool revoke(const std::string& origin);

  static constexpr size_t kMaxPending = 32;

 private:
  using Stamp = FileStamp;
  Stamp stampOfFile() const;
  void refreshLocked();
  OriginLists readFile(const Stamp& stamp);
  // Runs `change` on a fresh copy of the lists under the lock file and writes the
  // result when it returns true.
  bool modify(const std::function<bool(OriginLists&)>& change);

  std::mutex mutex_;
  std::string path_;
  OriginLists lists_;
  Stamp stamp_;
  bool loaded_ = false;
};

// Where a request comes from, as far as the agent's services are concerned.
enum class Caller {
  LocalProgram,  // no Origin header
  OwnPage,       // a page of the agent's own origins
  AllowedPage,   // an approved or configured origin (or any, with "*")
  RefusedPage,   // any other origin
};

class OriginPolicy {
 public:
  // `allowedSetting`: the value of "WebSocketServer.allowedOrigins", origins
  // separated by commas or blanks, "*" for any origin.
  OriginPolicy(unsigned short port, const std::string& allowedSetting, const std::string& approvalsFile);

  Caller classify(bool hasOriginHeader, const std::string& origin);

  bool anyOrigin() const { return anyOrigin_; }
  const std::vector<std::string>& ownOrigins() const { return own_; }
  const std::vector<std::string>& configuredOrigins() const { return configured_; }
  // Entries of the setting that are no origin, for the start-up log.
  const std::vector<std::string>& ignoredSettingEntries() const { return ignored_; }
  OriginApprovals& approvals() { return approvals_; }
  unsigned short port() const { return port_; }

  // Origins the user refused in the approval dialog: not asked again while the
  // agent runs (an approval on the console or the command line still lets them in).
  // A site (siteOfOrigin) refused kSiteRefusalsForRun times is refused whole: a page
  // cannot ask again and again from new subdomains.
  void refuseForThisRun(const std::string& origin);
  bool refusedThisRun(const std::string& origin);

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kSiteAskInterval{5};
  static constexpr int kSiteRefusalsForRun = 2;
  // Takes the site's one approval dialog of kSiteAskInterval for `origin`: false
  // when the site was asked about less than that long ago, or is refused for the run.
  bool claimApprovalDialog(const std::string& origin, Clock::time_point now);

 private:
  unsigned short port_;
  bool anyOrigin_ = false;
  std::vector<std::string> own_;
  std::vector<std::string> configured_;
  std::vector<std::string> ignored_;
  OriginApprovals approvals_;
  struct SiteAsks {
    Clock::time_point asked;
    int refusals = 0;
  };
  // Sites not asked about within the interval and not refused for the run are
  // dropped past this many, so that many sites cannot grow the table.
  static constexpr size_t kMaxSites = 1024;

  std::mutex refusedMutex_;
  std::vector<std::string> refusedThisRun_;
  std::map<std::string, SiteAsks> sites_;
};

struct Settings;

// Whether the next request of a page of `origin` (normalized, not approved) asks the
// user in the approval dialog: asking is on, the user has not refused the origin
// while the agent runs, and a dialog can be shown.
bool approvalIsAsked(OriginPolicy& policy, const Settings& settings, const std::string& origin);

// The approvals file in the user's configuration folder.
std::string defaultOriginApprovalsFile();

// The policy of this process: the one installed at start-up, else one for the
// default port without a setting.
OriginPolicy& originPolicy();
void installOriginPolicy(std::unique_ptr<OriginPolicy> policy);

}  // namespace harbseal
