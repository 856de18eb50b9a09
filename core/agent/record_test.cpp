/*
 * Pins how an agent's synced setting is read, written and used. The tables pair a stored JSON
 * text, or a list of identities, with the exact outcome, so the wording of each listed refusal is
 * fixed along with the records. Reader rows start from live(), which builds the record that an
 * object holding just a name reads as. The writer test passes agent_record_to_json's value back to
 * parse_agent_record to show what survives storage and what does not. The last tests take the
 * order, identity, name and limit rules on their own, without any JSON.
 */
#include "core/agent/record.h"

#include <gtest/gtest.h>

#include <string>

namespace nolvane::core::agent {
namespace {

// The reader gets the id beside the value, not inside it, so each record a test expects back must
// carry this id too.
constexpr const char* kAgentId = "0123456789ab";

// Throws on text that is not JSON, so a typing slip in a row fails the test instead of passing for
// a refusal by the reader.
json::Value record_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// Leaves all fields but id and name at their defaults (created 0, per_minute 1, no rooms), so it
// equals what the reader gives when the optional fields are absent or passed over.
AgentRecord live(std::string name) {
  AgentRecord r;
  r.id = kAgentId;
  r.name = std::move(name);
  return r;
}

// Equality covers the whole record, so a row that expects one changed field also shows that the
// others kept their defaults. Only a `deleted` that is really true marks a record deleted: false
// and "yes" are passed over, and the name is then read as usual.
TEST(AgentRecordReader, Rows) {
  struct Row {
    const char* name;
    const char* json;
    expected<AgentRecord, std::string> want;
  };
  auto refused = [](std::string text) {
    return expected<AgentRecord, std::string>(unexpected(std::move(text)));
  };
  // Name, rooms and per_minute stay at their defaults: the junk row holds a numeric name, numeric
  // rooms and a limit of 0, each refused in a live record, yet must read as exactly this.
  AgentRecord deleted;
  deleted.id = kAgentId;
  deleted.deleted = true;
  // Each call changes a fresh copy of the live record, so no row can affect another.
  auto with = [](auto change) {
    AgentRecord r = live("Ann's helper");
    change(r);
    return r;
  };
  // A std::string, because the rows join it to literals with +, which two plain character pointers
  // do not allow.
  const std::string id = kAgentId;
  // Null counts as absent for orders, perMinute and outside, but is refused for rooms. A limit of
  // 0 or 601 is a whole number out of range; 6.0, -1 and "6" are not whole numbers at all.
  // 4294967297 is 2^32 + 1 and would become a valid 1 if cut to 32 bits, so it must be refused
  // before narrowing. `created` never refuses here: -5 is kept, while 1.5, text and
  // 9223372036854775808, one above the signed 64-bit maximum, fall back to 0.
  const Row rows[] = {
      {"not an object", "[]", refused("the setting for agent " + id + " is not an object")},
      {"empty object", "{}", refused("the setting for agent " + id + " has no name")},
      {"numeric name", R"({"name":5})", refused("the setting for agent " + id + " has no name")},
      // Deleted wins over whatever else the object holds.
      {"deleted with junk", R"({"deleted":true,"name":5,"rooms":7,"perMinute":0})", deleted},
      {"deleted false is passed over", R"({"deleted":false,"name":"Ann's helper"})", live("Ann's helper")},
      {"deleted a string is passed over", R"({"deleted":"yes","name":"Ann's helper"})", live("Ann's helper")},
      {"name only", R"({"name":"Ann's helper"})", live("Ann's helper")},
      {"rooms null", R"({"name":"x","rooms":null})",
       refused("the rooms of agent " + id + " are not an object")},
      {"a bad room", R"({"name":"x","rooms":{"r":{"files":"yes"}}})",
       refused("the rooms of agent " + id +
               " are damaged: invalid type: string \"yes\", expected a boolean")},
      {"orders null", R"({"name":"Ann's helper","orders":null})", live("Ann's helper")},
      {"orders trimmed", R"({"name":"Ann's helper","orders":["  be brief \n"]})",
       with([](AgentRecord& r) { r.orders = {"be brief"}; })},
      {"blank order", R"({"name":"x","orders":[" \t"]})",
       refused("the orders of agent " + id + ": an order cannot be empty")},
      {"orders a string", R"({"name":"x","orders":"be brief"})",
       refused("the orders of agent " + id + " are not a list")},
      {"numeric order", R"({"name":"x","orders":[5]})",
       refused("the orders of agent " + id + ": every order must be text")},
      {"perMinute null", R"({"name":"Ann's helper","perMinute":null})", live("Ann's helper")},
      {"perMinute 0", R"({"name":"x","perMinute":0})",
       refused("the posting limit of agent " + id + ": a posting limit is a whole number from 1 to 600")},
      {"perMinute 1", R"({"name":"Ann's helper","perMinute":1})", live("Ann's helper")},
      {"perMinute 600", R"({"name":"Ann's helper","perMinute":600})",
       with([](AgentRecord& r) { r.per_minute = 600; })},
      {"perMinute 601", R"({"name":"x","perMinute":601})",
       refused("the posting limit of agent " + id + ": a posting limit is a whole number from 1 to 600")},
      {"perMinute 6.0", R"({"name":"x","perMinute":6.0})",
       refused("the posting limit of agent " + id + " is not a whole number")},
      {"perMinute -1", R"({"name":"x","perMinute":-1})",
       refused("the posting limit of agent " + id + " is not a whole number")},
      {"perMinute beyond 32 bits", R"({"name":"x","perMinute":4294967297})",
       refused("the posting limit of agent " + id + " is not a whole number")},
      {"perMinute a string", R"({"name":"x","perMinute":"6"})",
       refused("the posting limit of agent " + id + " is not a whole number")},
      {"created -5", R"({"name":"Ann's helper","created":-5})", with([](AgentRecord& r) { r.created = -5; })},
      {"created 1.5", R"({"name":"Ann's helper","created":1.5})", live("Ann's helper")},
      {"created a string", R"({"name":"Ann's helper","created":"x"})", live("Ann's helper")},
      {"created above i64", R"({"name":"Ann's helper","created":9223372036854775808})", live("Ann's helper")},
      {"outside null", R"({"name":"Ann's helper","outside":null})", live("Ann's helper")},
      {"outside a string", R"({"name":"x","outside":"no"})",
       refused("the outside flag of agent " + id + " is not true or false")},
      {"provider a number", R"({"name":"x","provider":1})",
       refused("the provider of agent " + id + " is not text")},
      {"model a number", R"({"name":"x","model":1})", refused("the model of agent " + id + " is not text")},
      {"outside, capital provider", R"({"name":"x","outside":true,"provider":"Anthropic"})",
       refused(
           "the outside agent " + id +
           " has a bad provider: the provider must be one of anthropic, ollama-local, ollama-cloud, other")},
      {"outside without provider", R"({"name":"x","outside":true})",
       refused("the outside agent " + id + " names no provider")},
      // Not an outside agent: any provider text is kept as read.
      {"inside agent keeps any provider", R"({"name":"Ann's helper","provider":"Anthropic"})",
       with([](AgentRecord& r) { r.provider = "Anthropic"; })},
  };
  for (const Row& row : rows) {
    // The trace adds the row's name to a failure, and EXPECT rather than ASSERT lets the remaining
    // rows run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_agent_record(kAgentId, record_value(row.json)), row.want);
  }
}

TEST(AgentRecordWriter, RoundTripWithItsTwoLosses) {
  AgentRecord full = live("Scout");
  full.created = 1764547200000;
  full.orders = {"be brief"};
  full.per_minute = 6;
  full.outside = true;
  full.provider = "ollama-cloud";
  full.model = "qwen3:cloud";
  // r2 differs from the defaults in each field and r1 in none. The text below therefore shows that
  // label and orders are left out when unset, while reacts, answers and files are written even at
  // their defaults.
  full.rooms["r2"] = AgentRoom{"cook", {"answer in French"}, Reacts::Every, Answers::Own, false};
  full.rooms["r1"] = AgentRoom{};
  json::Value written = agent_record_to_json(full);
  // Sorted keys keep this comparison free of the order in which the writer adds its fields.
  EXPECT_EQ(
      json::write(written, json::KeyOrder::sorted),
      R"({"created":1764547200000,"model":"qwen3:cloud","name":"Scout","orders":["be brief"],"outside":true,)"
      R"("perMinute":6,"provider":"ollama-cloud","rooms":{"r1":{"answers":"review","files":true,"reacts":"mine"},)"
      R"("r2":{"answers":"own","files":false,"label":"cook","orders":["answer in French"],"reacts":"every"}}})");
  EXPECT_EQ(parse_agent_record(kAgentId, written), full);

  // Loss one: a deleted record keeps nothing but its mark.
  AgentRecord deleted = full;
  // The copy still holds the name, rooms, orders and provider of `full`, so the short text proves
  // that the writer drops them.
  deleted.deleted = true;
  EXPECT_EQ(json::write(agent_record_to_json(deleted)), R"({"deleted":true})");
  // Built from an empty record, not from `deleted`: after reading back, per_minute is 1 again
  // rather than 6.
  AgentRecord deleted_read;
  deleted_read.id = kAgentId;
  deleted_read.deleted = true;
  EXPECT_EQ(parse_agent_record(kAgentId, agent_record_to_json(deleted)), deleted_read);

  // Loss two: the provider and model of an agent that is not an outside one.
  AgentRecord inside = live("Helper");
  // The reader keeps a provider on an agent that is not an outside one, so this loss happens in
  // the writer.
  inside.provider = "Anthropic";
  inside.model = "sonnet";
  EXPECT_EQ(json::write(agent_record_to_json(inside), json::KeyOrder::sorted),
            R"({"created":0,"name":"Helper","perMinute":1,"rooms":{}})");
  EXPECT_EQ(parse_agent_record(kAgentId, agent_record_to_json(inside)), live("Helper"));
}

// The room's orders follow the agent's own, so {"A"} and {"B", "A"} give A, B, A with the repeat
// kept. Room "S" is not in the record and adds nothing.
TEST(AgentRecordOrders, OwnThenTheRoomsNotDeduplicated) {
  AgentRecord r = live("x");
  r.orders = {"A"};
  r.rooms["R"].orders = {"B", "A"};
  EXPECT_EQ(answer_prompt_orders(r, "R"), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(answer_prompt_orders(r, "S"), (std::vector<std::string>{"A"}));
}

TEST(AgentIdentityInList, Rows) {
  const std::string person(32, 'a');
  const std::string other(32, 'b');
  // The shape is person, slash, "agent.", agent id, dot, device. This one identity is passed over
  // in each row below.
  const std::string mine = person + "/agent.0123456789ab.desk";
  struct Row {
    const char* name;
    std::vector<std::string> list;
    bool want;
  };
  const Row rows[] = {
      {"empty list", {}, false},
      {"only members", {mine}, false},
      {"another device of the agent", {mine, person + "/agent.0123456789ab.laptop"}, true},
      {"another agent id", {person + "/agent.ba9876543210.desk"}, false},
      {"another person", {other + "/agent.0123456789ab.desk"}, false},
      {"a device of the person", {person + "/desk"}, false},
      {"no identity", {"not an identity"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With `mine` passed over, a list holding just that identity gives false, and the same agent
    // on "laptop" turns it true. Text that is no identity simply does not match.
    EXPECT_EQ(agent_identity_in_list(row.list, {mine}, person, "0123456789ab"), row.want);
  }
}

TEST(AgentNameAndLimit, Rows) {
  // Trimming comes before the other checks: the tab at the end is dropped and does not count as a
  // control character, while the one inside "a\tb" is refused. Three spaces trim to nothing and so
  // count as no name.
  EXPECT_EQ(check_agent_name("  Helper \t"), std::string("Helper"));
  EXPECT_EQ(check_agent_name("   "), unexpected(std::string("an agent needs a name")));
  EXPECT_EQ(check_agent_name(std::string(41, 'a')),
            unexpected(std::string("an agent's name is at most 40 characters")));
  EXPECT_EQ(check_agent_name(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(check_agent_name("a\tb"),
            unexpected(std::string("an agent's name cannot hold control characters")));
  // 0 and 601 lie just outside the range; 1 and 600 below show that both ends belong to it.
  for (std::uint32_t n : {0u, 601u}) {
    EXPECT_EQ(check_posting_limit(n),
              unexpected(std::string("a posting limit is a whole number from 1 to 600")));
  }
  EXPECT_EQ(check_posting_limit(1), 1u);
  EXPECT_EQ(check_posting_limit(600), 600u);
}

}  // namespace
}  // namespace nolvane::core::agent
