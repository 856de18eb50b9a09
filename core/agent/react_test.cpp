/*
 * Checks the start decision, the ids of automatic starts, the tool names and the warnings against
 * fixed values. The sample messages share one id and differ in the sender or the time, so a row
 * can turn on a single condition. The present time is passed in, which lets the age limit be
 * tested to the millisecond. The last test covers the rule words that are read from text.
 */
#include "core/agent/react.h"

#include <gtest/gtest.h>

#include <limits>

namespace nolvane::core::agent {
namespace {

constexpr const char* kAgent = "0123456789ab";
constexpr std::int64_t kNow = 1'764'547'200'000;
const std::string kOwner(32, 'a');
const std::string kOther(32, 'b');

AgentRoom rule(Reacts reacts, Answers answers = Answers::Review) {
  AgentRoom r;
  r.reacts = reacts;
  r.answers = answers;
  return r;
}

TEST(AgentStart, Rows) {
  struct Row {
    const char* name;
    AgentRoom rule;
    MessageFacts message;
    bool paused = false;
    bool stop = false;
    AgentStart want;
  };
  // The rows use the same agent, room and message id, so one request id serves for all of them.
  // Its exact digits are fixed in RequestIdsAndTexts.
  const std::string request = auto_start_request_id(kAgent, "r", "m");
  // It mentions the agent and is fresh, so under Every nothing but the check for the agent's own
  // messages refuses it.
  const MessageFacts own_message{kAgent, kOwner, "m", kNow, false, true};
  const MessageFacts owner_device{std::nullopt, kOwner, "m", kNow, true, true};
  // The person matches but the agent id does not, so this is not the agent's own message. It
  // starts the agent under Every but not under Mine, which asks for a person's device.
  const MessageFacts owners_other_agent{"ba9876543210", kOwner, "m", kNow, false, true};
  const MessageFacts other_person{std::nullopt, kOther, "m", kNow, true, true};
  // Just the time changes, so the age decides: 3'600'000 ms is not more than the limit and passes,
  // 3'600'001 is refused, and a message 50 seconds ahead has a negative age and passes.
  auto at = [&](std::int64_t t) {
    MessageFacts m = owner_device;
    m.at = t;
    return m;
  };
  const Row rows[] = {
      {"own message under every", rule(Reacts::Every), own_message, false, false, NoStart{}},
      {"the owner's other agent under every", rule(Reacts::Every), owners_other_agent, false, false,
       AutoStart{request, "every", "review"}},
      {"one hour exactly", rule(Reacts::Mine), at(kNow - 3'600'000), false, false,
       AutoStart{request, "mention", "review"}},
      {"one hour and a millisecond", rule(Reacts::Mine), at(kNow - 3'600'001), false, false, NoStart{}},
      {"from the future", rule(Reacts::Mine), at(kNow + 50'000), false, false,
       AutoStart{request, "mention", "review"}},
      // The age saturates instead of wrapping round to a young message.
      {"at the smallest time", rule(Reacts::Every), at(std::numeric_limits<std::int64_t>::min()), false,
       false, NoStart{}},
      {"mine by the owner's device", rule(Reacts::Mine, Answers::Own), owner_device, false, false,
       AutoStart{request, "mention", "own"}},
      {"mine by the owner's other agent", rule(Reacts::Mine), owners_other_agent, false, false, NoStart{}},
      {"mine by another person", rule(Reacts::Mine), other_person, false, false, NoStart{}},
      {"anyone by another person", rule(Reacts::Anyone), other_person, false, false,
       AutoStart{request, "mention", "review"}},
      {"click never starts", rule(Reacts::Click), owner_device, false, false, NoStart{}},
      {"suspicious in a paused room", rule(Reacts::Mine), owner_device, true, true, StopStart{"m"}},
      {"clean in a paused room", rule(Reacts::Mine), owner_device, true, false, NoStart{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(agent_start_for_message(kAgent, "r", kOwner, row.rule, row.message, kNow, row.paused, row.stop),
              row.want);
  }
}

TEST(AgentStart, RequestIdsAndTexts) {
  // Fixes the hashed text as well as the digest: computers that built the text in different ways
  // would no longer agree on the id for one message.
  EXPECT_EQ(auto_start_request_id("0123456789ab", "r", "m"),
            "auto-385c41cb6bb100fe1089b12bd7125086e9ddcbe86e324e49");
  EXPECT_NE(auto_start_request_id("0123456789ab", "r", "n"), auto_start_request_id("0123456789ab", "r", "m"));
  EXPECT_EQ(asks_to_reply_text("Ann", "Scout"), "Ann asks Scout to reply");
}

TEST(AgentBehaviour, ToolsAndWarnings) {
  for (const char* name : {"Get", " list ", "SEARCH", "read"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_reading_tool_name(name));
  }
  // The whole word must match: "get_file" and "readfile" contain a reading word and still count as
  // more than reading, and so does an empty name.
  for (const char* name : {"get_file", "readfile", "write", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_reading_tool_name(name));
  }
  EXPECT_FALSE(any_tool_beyond_reading({}));
  EXPECT_FALSE(any_tool_beyond_reading({"get", "Fetch"}));
  EXPECT_TRUE(any_tool_beyond_reading({"get", "write"}));

  EXPECT_TRUE(describe_agent_behaviour(std::nullopt, rule(Reacts::Mine), false).empty());
  // All the warnings at once, in the order of the checks. Four is the most there can be, as a rule
  // holds either Anyone or Every.
  EXPECT_EQ(describe_agent_behaviour("it reads your notes", rule(Reacts::Every, Answers::Own), true),
            (std::vector<SetupWarning>{{"private", "it reads your notes"},
                                       {"own", "this agent posts on its own, without your review"},
                                       {"every", "this agent answers every new message"},
                                       {"tools", "a tool this agent may use can do more than read"}}));
  EXPECT_EQ(describe_agent_behaviour(std::nullopt, rule(Reacts::Anyone), false),
            (std::vector<SetupWarning>{{"anyone", "this agent answers when anyone mentions it"}}));
}

TEST(AgentBehaviour, WordsAreExact) {
  // Unlike tool names, these words are matched with their case, and the error quotes the word as
  // it was given.
  EXPECT_EQ(
      records::msg_reacts_rule("Mine"),
      unexpected(std::string("what the agent reacts to must be click, mine, anyone or every, not \"Mine\"")));
  EXPECT_EQ(records::msg_reacts_rule("EVERY"),
            unexpected(
                std::string("what the agent reacts to must be click, mine, anyone or every, not \"EVERY\"")));
  EXPECT_EQ(records::msg_answers_rule("own"), Answers::Own);
  EXPECT_EQ(records::msg_answers_rule("Own"),
            unexpected(std::string("the answers must be review or own, not \"Own\"")));
}

}  // namespace
}  // namespace nolvane::core::agent
