#pragma once
// The one process-wide card lock. The card module context, its single card session
// and the reader list are shared by every request, so the requests that use the card
// take turns: each holds this lock from its first use of the card to its end.
// Requests that do not use the card never take it. It is not recursive: a request
// holds it once.
#include <mutex>

namespace harbseal {

using CardLock = std::unique_lock<std::mutex>;

// Blocks until this thread holds the card lock.
CardLock acquireCardLock();
// Takes the card lock if no one holds it; the result owns it only then.
CardLock tryAcquireCardLock();

}  // namespace harbseal
