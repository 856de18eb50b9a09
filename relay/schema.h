// The relay's tables. Creating them is idempotent, so a restarted relay
// opens its data folder as it left it. `now` is the relay's clock, for
// what a folder from before a change is filled with.
#pragma once

#include <cstdint>

#include "relay/storage.h"

namespace nolvane::relay {

void create_schema(Db& db, std::int64_t now);

}  // namespace nolvane::relay
