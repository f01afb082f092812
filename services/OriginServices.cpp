/*
 * Answers requests about which web origins may use the agent. doOriginsService reads "action" and
 * "origin" from the request text, applies an approval or a revocation to the shared origin policy,
 * and then reports the policy's lists. A plain listing skips the change and goes straight to the
 * report.
 */
#include "services/OriginServices.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <optional>

#include "platform/OriginPolicy.h"

namespace harbseal {
namespace {

std::string member(const std::string& requestText, const char* name) {
  Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(requestText).extract<Poco::JSON::Object::Ptr>();
  if (!object->has(name)) return std::string();
  const Poco::Dynamic::Var& value = object->get(name);
  // A value that is not a string reads as absent: {"action": 5} gives an empty action, which the
  // service answers with the lists.
  return value.isString() ? value.extract<std::string>() : std::string();
}

Poco::JSON::Array arrayOf(const std::vector<std::string>& items) {
  Poco::JSON::Array array;
  for (const auto& item : items) array.add(item);
  return array;
}

}  // namespace

void doOriginsService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  // Only the console and local programs get here (the route is OwnPagesOnly).
  OriginPolicy& policy = originPolicy();

  const std::string action = member(req.text, "action");
  const std::string text = member(req.text, "origin");
  if (action == "allow" || action == "revoke") {
    std::optional<std::string> origin = normalizeOrigin(text);
    if (!origin) {
      call.failWith("EH0004", "來源格式不正確 (應為 scheme://host 或 scheme://host:port)");
      return;
    }
    if (!call.guarded(call.fallback(), [&] {
          if (action == "allow") policy.approvals().approve(*origin);
          else policy.approvals().revoke(*origin);
        })) {
      return;
    }
  } else if (!action.empty() && action != "list") {
    call.failWith("EH0005", "不支援的操作 (可用 list、allow、revoke)");
    return;
  }

  // Read after the change, so an origin just allowed or revoked is answered in its new state.
  OriginLists lists = policy.approvals().lists();
  call.data().set("approved", arrayOf(lists.approved));
  call.data().set("pending", arrayOf(lists.pending));
  call.data().set("configured", arrayOf(policy.configuredOrigins()));
  call.data().set("own", arrayOf(policy.ownOrigins()));
  call.data().set("anyOrigin", policy.anyOrigin());
  call.answer();
}

}  // namespace harbseal
