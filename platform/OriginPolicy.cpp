/*
 * Decides which web page origins may use the agent and remembers the user's answers. Origin text
 * is first brought to one normal form, because the lists compare plain strings. A request is
 * classified against the agent's own origins, then the setting, then an approvals file that is
 * read again when its stamp changes. Changes to that file go through a single read, change and
 * write routine. Refusals and dialog times are kept in memory only, counted per site under a mutex
 * of their own, and a process-wide slot holds the policy in use.
 */
#include "platform/OriginPolicy.h"

#include <libpsl.h>

#include <Poco/Path.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/FileChangeLock.h"
#include "platform/LocalhostIdentity.h"
#include "platform/PinEntry.h"
#include "platform/Settings.h"
#include "platform/TrustedFile.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// These words are both written by listsText and matched by readFile; changing one makes the
// matching lines in existing files be passed over.
const char kApproved[] = "approved";
const char kPending[] = "pending";

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Slashes, "@", "?" and blanks are not accepted, so text with a path or user name fails here. A
// normalized origin therefore stays one word on its line in the approvals file.
bool validHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // An IPv6 literal: hex digits, colons and dots between brackets.
    if (host.size() < 4 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), isHostChar);
}

void removeFrom(std::vector<std::string>& list, const std::string& origin) {
  list.erase(std::remove(list.begin(), list.end(), origin), list.end());
}

bool contains(const std::vector<std::string>& list, const std::string& origin) {
  return std::find(list.begin(), list.end(), origin) != list.end();
}

// Builds the whole file anew, so lines that readFile passed over are gone after the next change.
// The heading is harmless when read back: its first word is "#", and its second is no origin.
std::string listsText(const OriginLists& lists) {
  std::string text = "# Origins whose pages may use Harbseal (approved) and pages that asked (pending).\n";
  for (const auto& origin : lists.approved) text += std::string(kApproved) + " " + origin + "\n";
  for (const auto& origin : lists.pending) text += std::string(kPending) + " " + origin + "\n";
  return text;
}

}  // namespace

std::optional<std::string> normalizeOrigin(const std::string& text) {
  std::string origin;
  for (char c : text) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!origin.empty() && origin.back() == '/') origin.pop_back();

  const std::string::size_type separator = origin.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  const std::string scheme = origin.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), isSchemeChar))
    return std::nullopt;

  std::string host = origin.substr(separator + 3);
  std::string port;
  const std::string::size_type colon = host.rfind(':');
  // The last colon starts a port only when no bracket closes after it: "[::1]" has no port, while
  // "[::1]:8080" has port 8080.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // At most five digits reach stoul, so it can neither throw nor overflow.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;
    port = std::to_string(number);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  }
  if (!validHost(host)) return std::nullopt;
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// --- approvals file -----------------------------------------------------------------

OriginApprovals::OriginApprovals(std::string path) : path_(std::move(path)) {}

OriginApprovals::Stamp OriginApprovals::stampOfFile() const { return FileStamp::of(path_); }

OriginLists OriginApprovals::readFile(const Stamp& stamp) {
  OriginLists lists;
  if (!stamp.exists) return lists;
  if (std::string reason = untrustedFileReason(path_); !reason.empty()) {
    // Approvals another user could have written are no approvals of this user's.
    printLog("Skipped the origin approvals: %s", reason.c_str());
    return lists;
  }
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, text;
    // Blank lines and lines with a single word are skipped, and words after the second are
    // ignored.
    if (!(fields >> kind >> text)) continue;
    std::optional<std::string> origin = normalizeOrigin(text);
    if (!origin) continue;
    if (kind == kApproved && !contains(lists.approved, *origin)) lists.approved.push_back(*origin);
    if (kind == kPending && !contains(lists.pending, *origin)) lists.pending.push_back(*origin);
  }
  // An origin listed under both words counts as approved, wherever its lines stand in the file.
  for (const auto& origin : lists.approved) removeFrom(lists.pending, origin);
  return lists;
}

// The caller must hold mutex_. The stamp is taken before the read, so a file replaced in between
// differs from the saved stamp and is read again next time.
void OriginApprovals::refreshLocked() {
  Stamp now = stampOfFile();
  if (loaded_ && now == stamp_) return;
  lists_ = readFile(now);
  stamp_ = now;
  loaded_ = true;
}

// Compares exact text, so the origin must already be in the form normalizeOrigin returns.
bool OriginApprovals::isApproved(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  return contains(lists_.approved, origin);
}

OriginLists OriginApprovals::lists() {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  return lists_;
}

// `change` runs with mutex_ held, so it must not call back into this object. If the folder or the
// write fails, the exception leaves before lists_ is replaced, and memory never runs ahead of the
// file.
bool OriginApprovals::modify(const std::function<bool(OriginLists&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string folder = Poco::Path(path_).parent().toString();
  if (!makePrivateFolders(folder)) throw std::runtime_error("cannot create the folder " + folder);
  // The command line and every agent of the user change the file; each change starts
  // from what the last one saved.
  FileChangeLock fileLock(path_);
  Stamp stamp = stampOfFile();
  OriginLists lists = readFile(stamp);
  bool changed = change(lists);
  if (changed) {
    if (!writeFileAtomically(path_, listsText(lists), 0600)) throw std::runtime_error("cannot write " + path_);
    // Taken again while the file lock is held, so that this write is not mistaken later for a
    // change by someone else.
    stamp = stampOfFile();
  }
  lists_ = std::move(lists);
  stamp_ = stamp;
  loaded_ = true;
  return changed;
}

void OriginApprovals::notePending(const std::string& origin) {
  {
    // Answers repeated requests from memory without the file lock. The block ends before modify,
    // which locks the same mutex again and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    if (contains(lists_.pending, origin) || contains(lists_.approved, origin)) return;
  }
  try {
    modify([&](OriginLists& lists) {
      // Checked again on the fresh lists, as another process may have added the origin since the
      // first look.
      if (contains(lists.pending, origin) || contains(lists.approved, origin)) return false;
      lists.pending.push_back(origin);
      // With 33 entries the range to erase is just the first, which is the oldest.
      if (lists.pending.size() > kMaxPending)
        lists.pending.erase(lists.pending.begin(), lists.pending.end() - kMaxPending);
      return true;
    });
  } catch (const std::exception& e) {
    printLog("Cannot record the pending origin %s: %s", origin.c_str(), e.what());
  }
}

void OriginApprovals::approve(const std::string& origin) {
  modify([&](OriginLists& lists) {
    bool wasPending = contains(lists.pending, origin);
    removeFrom(lists.pending, origin);
    // readFile has already taken approved origins off the pending list, so approving one a second
    // time writes nothing.
    if (contains(lists.approved, origin)) return wasPending;
    lists.approved.push_back(origin);
    return true;
  });
}

bool OriginApprovals::revoke(const std::string& origin) {
  return modify([&](OriginLists& lists) {
    // Must be worked out before the removals; it is also what tells modify whether to write.
    bool listed = contains(lists.approved, origin) || contains(lists.pending, origin);
    removeFrom(lists.approved, origin);
    removeFrom(lists.pending, origin);
    return listed;
  });
}

// --- policy --------------------------------------------------------------------------

OriginPolicy::OriginPolicy(unsigned short port, const std::string& allowedSetting, const std::string& approvalsFile)
    : port_(port), approvals_(approvalsFile) {
  const std::string portText = ":" + std::to_string(port);
  own_ = {"https://localhost" + portText, "https://127.0.0.1" + portText};
  std::string entry;
  std::string text = allowedSetting;
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream words(text);
  while (words >> entry) {
    if (entry == "*") {
      anyOrigin_ = true;
    } else if (std::optional<std::string> origin = normalizeOrigin(entry)) {
      if (!contains(configured_, *origin)) configured_.push_back(*origin);
    } else {
      ignored_.push_back(entry);
    }
  }
}

// The order matters: own pages stay OwnPage even with "*", and "*" also admits text that is no
// origin, such as "null", which is refused otherwise. The approvals file is consulted last. The
// other lists are set only in the constructor and need no lock.
Caller OriginPolicy::classify(bool hasOriginHeader, const std::string& origin) {
  if (!hasOriginHeader) return Caller::LocalProgram;
  std::optional<std::string> normal = normalizeOrigin(origin);
  if (normal && contains(own_, *normal)) return Caller::OwnPage;
  if (anyOrigin_) return Caller::AllowedPage;
  if (!normal) return Caller::RefusedPage;
  if (contains(configured_, *normal) || approvals_.isApproved(*normal)) return Caller::AllowedPage;
  return Caller::RefusedPage;
}

void OriginPolicy::refuseForThisRun(const std::string& origin) {
  std::lock_guard<std::mutex> lock(refusedMutex_);
  if (contains(refusedThisRun_, origin)) return;
  refusedThisRun_.push_back(origin);
  ++sites_[siteOfOrigin(origin)].refusals;
}

bool OriginPolicy::refusedThisRun(const std::string& origin) {
  std::lock_guard<std::mutex> lock(refusedMutex_);
  if (contains(refusedThisRun_, origin)) return true;
  auto site = sites_.find(siteOfOrigin(origin));
  return site != sites_.end() && site->second.refusals >= kSiteRefusalsForRun;
}

bool OriginPolicy::claimApprovalDialog(const std::string& origin, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(refusedMutex_);
  const std::string site = siteOfOrigin(origin);
  // Runs only when a new site meets a full table. Sites refused for the run and those asked about
  // within the interval are kept, since dropping them would allow another dialog too early.
  if (sites_.size() >= kMaxSites && !sites_.count(site)) {
    for (auto it = sites_.begin(); it != sites_.end();)
      it = it->second.refusals < kSiteRefusalsForRun && now - it->second.asked >= kSiteAskInterval ? sites_.erase(it)
                                                                                                  : std::next(it);
  }
  auto [entry, first] = sites_.try_emplace(site);
  if (entry->second.refusals >= kSiteRefusalsForRun) return false;
  // An entry made by refuseForThisRun alone has no time in `asked`, so it does not have to wait
  // out the interval.
  if (!first && entry->second.asked != Clock::time_point() && now - entry->second.asked < kSiteAskInterval)
    return false;
  // Set when the dialog is claimed, not when it is answered, so a second request in the meantime
  // gets false. After a claim at minute 0, one at minute 3 fails and one at minute 5 may succeed.
  entry->second.asked = now;
  return true;
}

std::string siteOfOrigin(const std::string& origin) {
  std::string::size_type start = origin.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string host;
  if (start < origin.size() && origin[start] == '[') {
    host = origin.substr(start, origin.find(']', start) + 1 - start);  // an IPv6 address
    return host;
  }
  // Without a port, find gives npos and substr takes the rest of the text.
  host = origin.substr(start, origin.find(':', start) - start);
  if (host.find_first_not_of("0123456789.") == std::string::npos) return host;  // an IPv4 address
  static const psl_ctx_t* list = [] {
    // The newest of the library's own list and the one the publicsuffix package keeps.
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  // The result points into `host`, so it is copied before returning. It is null when the host is
  // itself a public suffix, and then the host stands for its own site.
  const char* registrable = list ? psl_registrable_domain(list, host.c_str()) : nullptr;
  return registrable ? std::string(registrable) : host;
}

std::string defaultOriginApprovalsFile() { return userConfigFolder() + "origins.txt"; }

namespace {
std::mutex policyMutex;
// Never destroyed: serving threads may still end their requests at exit.
std::unique_ptr<OriginPolicy>& policySlot() {
  static auto* policy = new std::unique_ptr<OriginPolicy>;
  return *policy;
}
}  // namespace

// The lock covers only the slot, not the use of the returned policy, which does its own locking.
OriginPolicy& originPolicy() {
  std::lock_guard<std::mutex> lock(policyMutex);
  auto& policy = policySlot();
  if (!policy) policy = std::make_unique<OriginPolicy>(9991, "", defaultOriginApprovalsFile());
  return *policy;
}

// Destroys the policy installed before, along with its refusals, and leaves references from
// originPolicy() dangling; call it before requests are served.
void installOriginPolicy(std::unique_ptr<OriginPolicy> policy) {
  std::lock_guard<std::mutex> lock(policyMutex);
  policySlot() = std::move(policy);
}

// Only asks and claims nothing; claimApprovalDialog takes the site's turn. dialogPossible comes
// last because it searches folders for a dialog program.
bool approvalIsAsked(OriginPolicy& policy, const Settings& settings, const std::string& origin) {
  return settings.askOrigins && !policy.refusedThisRun(origin) && dialogPossible(settings.pinDialog);
}

}  // namespace harbseal
