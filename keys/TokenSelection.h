#pragma once
// The token selection of the two token kinds, as the tokens run it after opening.
#include "protocol/Request.h"

namespace harbseal {
class MoicaSession;
}

namespace harbseal {

// The user certificate that "slot" names (by name only); the slot number becomes its
// position in the user certificate list. A failure records its code and message.
[[nodiscard]] std::optional<ErrorCode> selectUserCertificateEntry(Request& request);

// The reader at the slot number, which must hold a card; the reader list is read
// anew. A failure records its code and message.
[[nodiscard]] std::optional<ErrorCode> selectReaderEntry(Request& request, MoicaSession& session);

}  // namespace harbseal
