// The posting limit told to the relay: what is sent, and that a refusal
// word alone fails as surely as an error text.
#include "core/ops/agent_limit.h"

#include <gtest/gtest.h>

#include "core/net/fixtures/scripted_client.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kNow;
using testing::kP;

TEST(SetAgentLimit, SendsTheLimitAndFailsOnAnErrorTextOrARefusalWordAlone) {
  struct Row {
    const char* name;
    std::string answer;
    std::string error;  // empty: success
  };
  const Row rows[] = {
      {"accepted; the payload is not read", R"("ok":{"anything":1})", ""},
      {"an error text", R"("err":"that agent is not one of yours")",
       "the server refused: that agent is not one of yours"},
      {"the error text over the word", R"("err":"too many","refused":"limit")",
       "the server refused: too many"},
      // Without an error text the answer would read as a success.
      {"a refusal word alone", R"("ok":{},"refused":"limit")", "the server refused: limit"},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClient relay(open_store(dir, "d" + std::to_string(++n), kP + "/desk"),
                         {{"setAgentLimit", [&](const json::Value&) { return row.answer; }}}, kNow);
    auto set = set_agent_limit(relay.client(), "0123456789ab", 3);
    EXPECT_EQ(set ? std::string() : set.error().to_string(), row.error);
    const auto sent = relay.requests_of("setAgentLimit");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].find("agent")->if_string(), "0123456789ab");
    EXPECT_EQ(*sent[0].find("perMinute")->if_unsigned(), 3u);
  }
}

}  // namespace
}  // namespace nolvane::core::net
