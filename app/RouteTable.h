#pragma once
#include <string>

#include "protocol/ServiceCall.h"

namespace harbseal {

enum class RouteFlag { None, Detached, Smime };

struct Route {
  const char* path;
  RouteFlag flag;
  ServiceHandler handler;  // null: the service is not offered by this build
};

// The route whose path equals the URI exactly (case-sensitive, query included), or null.
const Route* findRoute(const std::string& uri);

// Marks the request as the route's variant asks (detached CMS, S/MIME).
void applyRouteFlag(const Route& route, Request& request);

// Whether the route's service may try the request's PIN on a token.
bool routeTriesPin(const Route& route);

// All routes, in the order they are tried.
const Route* routesBegin();
const Route* routesEnd();

}  // namespace harbseal
