// Synced settings: putSetting and settings. The relay keeps the latest sealed
// body per (person, name) with the version the person's settings counter gave
// it, and pages them out in ascending version order. Names and bodies are
// opaque here.
#pragma once

#include "relay/requests.h"

namespace nolvane::relay {

Outcome put_setting(Relay& relay, const Sender& sender, const Json& request);
Outcome read_settings(Relay& relay, const Sender& sender, const Json& request);

}  // namespace nolvane::relay
