/*
 * Checks through two tables which identity texts count as a person's computer and which belong to
 * one given agent.
 */
#include "app/checks/device_checks.h"

#include <gtest/gtest.h>

namespace nolvane::app::checks {
namespace {

// The two people's ids have the same length and alphabet, so only their value can tell them apart.
constexpr const char* kPerson = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210";

// The refused rows include an agent on the same computer, a connector with and without a rest, and
// a person's id with no device part.
TEST(DeviceChecks, PersonDevices) {
  struct Row {
    std::string identity;
    bool device;
  };
  const Row rows[] = {
      {std::string(kPerson) + "/desk-a1b2c3", true},
      {std::string(kPerson) + "/agent.0a1b2c3d4e5f.desk-a1b2c3", false},
      // A connector, even where the rest would read as a device.
      {"nolvane-connector/desk-a1b2c3", false},
      {"nolvane-connector/", false},
      {"", false},
      {std::string(kPerson), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identity);
    EXPECT_EQ(is_person_device(row.identity), row.device);
  }
}

// The computer part may differ and still match; a different person or a last digit changed in the
// agent's id must not.
TEST(DeviceChecks, IdentitiesOfOneAgent) {
  struct Row {
    const char* name;
    std::string identity;
    bool of_agent;
  };
  const Row rows[] = {
      {"on this computer", std::string(kPerson) + "/agent.0a1b2c3d4e5f.desk-a1b2c3", true},
      {"on another computer", std::string(kPerson) + "/agent.0a1b2c3d4e5f.laptop-4d5e6f", true},
      {"the same agent id of another person", std::string(kOther) + "/agent.0a1b2c3d4e5f.desk-a1b2c3", false},
      {"another agent", std::string(kPerson) + "/agent.0a1b2c3d4e5a.desk-a1b2c3", false},
      {"the person's computer", std::string(kPerson) + "/desk-a1b2c3", false},
      {"not an identity", "0a1b2c3d4e5f", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_identity_of_agent(kPerson, "0a1b2c3d4e5f", row.identity), row.of_agent);
  }
}

}  // namespace
}  // namespace nolvane::app::checks
