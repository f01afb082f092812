/*
 * Builds the default settings on first use and returns that same object from then on.
 */
#include "platform/Settings.h"

namespace harbseal {

const Settings& Settings::defaults() {
  static const Settings settings;
  return settings;
}

}  // namespace harbseal
