// Which identities in a list are a person's own computers, and which belong
// to one agent; both read identities through proto's one parser.
#pragma once

#include <string_view>

namespace nolvane::app::checks {

// A computer of a person: a device identity, never a connector's
// ("nolvane-connector/…", whatever follows) nor an agent's.
bool is_person_device(std::string_view identity);

// The identity of that agent of that person, on any computer.
bool is_identity_of_agent(std::string_view person, std::string_view agent, std::string_view identity);

}  // namespace nolvane::app::checks
