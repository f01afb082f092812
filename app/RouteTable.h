#pragma once
#include <string>

#include "protocol/Route.h"

namespace harbseal {

struct Request;

// The route whose path equals the URI exactly (case-sensitive, query included), or null.
const Route* findRoute(const std::string& uri);

// Marks the request as the route's variant asks (detached CMS, S/MIME).
void applyRouteFlag(const Route& route, Request& request);

// All routes, in the order they are tried.
const Route* routesBegin();
const Route* routesEnd();

}  // namespace harbseal
