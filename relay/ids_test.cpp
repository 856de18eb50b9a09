/*
 * Runs read_identity over a table of accepted and refused identities, comparing the parts of each
 * accepted one, and checks is_file_ref on both sides of its length limit.
 */
#include "relay/ids.h"

#include <gtest/gtest.h>

namespace nolvane::relay {
namespace {

const std::string kPerson(32, 'a');

TEST(RelayIds, ReadsIdentitiesWithRelayMadePersonIds) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string agent;
    std::string device;
  };
  // Refused rows leave agent and device empty because the loop never compares them. "/agent" alone
  // has no dot after it, so it reads as a device name; the last row is 32 + 1 + 240 = 273 bytes,
  // over kMaxIdentityBytes.
  const Row rows[] = {
      {"a device", kPerson + "/laptop-a1b2c3", true, "", "laptop-a1b2c3"},
      {"an agent", kPerson + "/agent.0123456789ab.laptop-a1b2c3", true, "0123456789ab", "laptop-a1b2c3"},
      {"a device named agent", kPerson + "/agent", true, "", "agent"},
      {"no slash", kPerson, false, "", ""},
      {"a person id in upper case", std::string(32, 'A') + "/d", false, "", ""},
      {"a short person id", "abc/d", false, "", ""},
      {"an agent id in upper case", kPerson + "/agent.0123456789AB.d", false, "", ""},
      {"an agent without a device", kPerson + "/agent.0123456789ab.", false, "", ""},
      {"a device with a dot", kPerson + "/lap.top", false, "", ""},
      {"a device starting with a dash", kPerson + "/-x", false, "", ""},
      {"longer than 256 bytes", kPerson + "/" + std::string(240, 'd'), false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto form = read_identity(row.text);
    ASSERT_EQ(form.has_value(), row.ok);
    // ASSERT_EQ has already ended the test on a mismatch, so an empty form here was expected.
    if (!form) continue;
    EXPECT_EQ(form->person, kPerson);
    EXPECT_EQ(form->agent, row.agent);
    EXPECT_EQ(form->device, row.device);
  }
}

// Nicknames, person ids, room ids and person_of are proto's, tested there.
TEST(RelayIds, Refs) {
  EXPECT_TRUE(is_file_ref(std::string(256, 'f')));
  EXPECT_FALSE(is_file_ref(std::string(257, 'f')));
}

}  // namespace
}  // namespace nolvane::relay
