#pragma once
// One row of the route table: everything the channel and the service need to know
// about a route besides the service's own steps.
#include "protocol/Step.h"

namespace harbseal {

struct Exchange;
using ServiceHandler = void (*)(Exchange&);

// Detached and Smime shape the request; OwnPagesOnly keeps the route to the agent's
// own pages (the console) and local programs: any other caller is answered "EH0003"
// before the service runs.
enum class RouteFlag { None, Detached, Smime, OwnPagesOnly };

struct Route {
  const char* path;
  ServiceHandler handler;   // null: the service is not offered by this build
  const char* handlerName;  // the name the service logs when it starts; null: none
  const char* func;         // "func" of the answer data; null: no such member
  RouteFlag flag;
  bool takesPin;  // the service may try the request's PIN on a token
  bool usesKeys;  // the service works with the request's token
  // The code and message of the route's main step when it fails without a code of
  // its own; a route without such a step has none.
  Step fallback;
};

}  // namespace harbseal
