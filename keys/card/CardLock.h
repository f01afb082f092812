#pragma once
// The one process-wide card lock. The card module context, its single card session
// and the reader list are shared by every request, and one request's session unloads
// the module when it ends, so card requests take turns: each holds this lock for as
// long as its card session exists. Soft-token requests never take it.
#include <mutex>

namespace harbseal {

// Recursive so that a card session created inside a card request on the same thread
// (the version service answering a request of type "2") does not wait for itself.
using CardLock = std::unique_lock<std::recursive_mutex>;

// Blocks until this thread holds the card lock.
CardLock acquireCardLock();

}  // namespace harbseal
