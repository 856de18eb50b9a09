/*
 * Tells people's computers from agents by proto's reading of an identity; unparsable text is no
 * device.
 */
#include "app/checks/device_checks.h"

#include "proto/identity.h"

namespace nolvane::app::checks {

bool is_person_device(std::string_view identity) {
  // Comes before parsing, since a connector's text might otherwise pass as a device.
  if (identity.starts_with("nolvane-connector/")) return false;
  const auto parsed = proto::parse_identity(identity);
  return parsed && !parsed->is_agent();
}

bool is_identity_of_agent(std::string_view person, std::string_view agent, std::string_view identity) {
  return proto::is_agent_identity_of(identity, person, agent);
}

}  // namespace nolvane::app::checks
