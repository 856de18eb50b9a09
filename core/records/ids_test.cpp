#include "core/records/ids.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "proto/identity.h"

namespace nolvane::core::records {
namespace {

TEST(Ids, LengthAlphabetAndFreshness) {
  std::set<std::string> messages, agents;
  for (int i = 0; i < 64; ++i) {
    const std::string m = new_message_id();
    const std::string a = new_agent_id();
    EXPECT_EQ(m.size(), 32u);
    EXPECT_TRUE(is_lower_hex(m)) << m;
    EXPECT_TRUE(proto::is_agent_id(a)) << a;
    messages.insert(m);
    agents.insert(a);
  }
  // 64 draws of 48 or 128 random bits do not collide in practice; a repeat
  // means the source is not being read.
  EXPECT_EQ(messages.size(), 64u);
  EXPECT_EQ(agents.size(), 64u);
}

}  // namespace
}  // namespace nolvane::core::records
