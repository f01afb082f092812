#include "keys/card/CardLock.h"

namespace harbseal {

CardLock acquireCardLock() {
  static std::recursive_mutex cardMutex;
  return CardLock(cardMutex);
}

}  // namespace harbseal
