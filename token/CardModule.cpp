#include "token/CardModule.h"

namespace harbseal {

// This build has no card layer yet: no module is ever loaded.
std::string moduleDescription() { return std::string(); }

}  // namespace harbseal
