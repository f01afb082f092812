#pragma once
// Files the program takes from the current folder or other fixed places (its TLS
// identity, the partner store it copies, the status page) are only used when no
// other user could have put them there or changed them.
#include <string>

namespace harbseal {

// Empty when the file at `path` may be used: it and the folder it really lives in
// (symbolic links resolved) belong to this user or to root, and neither can be
// written by group or others. Otherwise the reason it must be skipped, for the log.
std::string untrustedFileReason(const std::string& path);

// Empty when code or settings at `path` may be used (as ssh and sudo check their
// files): the file and every folder above it up to the root, symbolic links
// resolved, belong to this user or to root and cannot be written by group or
// others. A folder writable by all that root owns with the sticky bit (/tmp) may
// lie above: there nobody can rename or replace what another user owns. Otherwise
// the reason the file must be skipped, for the log.
std::string untrustedPathReason(const std::string& path);

}  // namespace harbseal
