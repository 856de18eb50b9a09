// Whether a room file of a linked history is wanted on this computer, before
// it is asked of the person's other devices.
#pragma once

#include <string_view>

#include "core/store/store.h"

namespace nolvane::core::net {

// As keep_rule_for_file, but the room's rule is read first and nothing
// fails: a room rule that cannot be read counts as not set, and this
// computer's rule is read only then; one that cannot be read gives false.
bool keep_rule_for_asked_file(const store::Store& store, std::string_view room, std::string_view mime);

}  // namespace nolvane::core::net
