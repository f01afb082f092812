#pragma once
#include <string>

#include "platform/DialogWords.h"
#include "protocol/Route.h"

namespace harbseal {

struct Request;

// The route whose path equals the URI exactly (case-sensitive, query included), or null.
const Route* findRoute(const std::string& uri);

// Marks the request as the route's variant asks (detached CMS, S/MIME).
void applyRouteFlag(const Route& route, Request& request);

// What a route does with the user's key, in words for the user's dialogs ("sign
// data", "decrypt a message", ...), in the user's language.
DialogPhrase operationOf(const Route& route);
std::string operationInWords(const Route& route);
// Whether the route signs the request's "data" (its PIN dialog shows what is signed).
bool signsRequestData(const Route& route);

// All routes, in the order they are tried.
const Route* routesBegin();
const Route* routesEnd();

}  // namespace harbseal
