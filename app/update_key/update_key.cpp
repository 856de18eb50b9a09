/*
 * Returns the key text the build setting supplies, and stops compilation when that setting is
 * undefined.
 */
#include "app/update_key/update_key.h"

#ifndef NOLVANE_UPDATE_KEY
#error "NOLVANE_UPDATE_KEY names the update-signature key (empty for none)"
#endif

namespace nolvane::app {

std::string_view built_in_update_key() { return NOLVANE_UPDATE_KEY; }

}  // namespace nolvane::app
