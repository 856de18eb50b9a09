// The relay's tables. Creating them is idempotent, so a restarted relay
// opens its data folder as it left it.
#pragma once

#include "relay/storage.h"

namespace nolvane::relay {

void create_schema(Db& db);

}  // namespace nolvane::relay
