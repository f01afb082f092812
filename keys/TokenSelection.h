#pragma once
// The token selection of the two token kinds, as the tokens run it after opening.
#include <optional>

#include "keys/TokenRequest.h"
#include "util/ErrorCode.h"

namespace harbseal {
class MoicaSession;
}

namespace harbseal {

// The user certificate that the token request's slot name names (by name only); the
// slot number becomes its position in the user certificate list. A failure records
// its code and message.
[[nodiscard]] std::optional<ErrorCode> selectUserCertificateEntry(TokenRequest& request);

// The reader at the slot number, which must hold a card; the reader list is read
// anew. A failure records its code and message.
[[nodiscard]] std::optional<ErrorCode> selectReaderEntry(int slotNumber, MoicaSession& session);

}  // namespace harbseal
