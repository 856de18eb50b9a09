/*
 * Runs the readers against a real store, writing through the store's own put functions and reading
 * back through the readers. One test covers the synced agent records, the other the local setup
 * and providers. Both end on damaged values, checking the exact refusal and then the raw setting,
 * which must be as it was written. The account key is made in SetUp, before a test writes its
 * first synced setting.
 */
#include "core/agent/store_readers.h"

#include <gtest/gtest.h>

#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"

namespace nolvane::core::agent {
namespace {

// Throws on bad JSON, so a slip in a test's own literal ends that test with the parser's message
// instead of looking like a reader's refusal.
json::Value stored_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// A real store with an account key, so that synced settings are sealed and
// kept as the relay would carry them.
class AgentStoreTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto made = store::make_account_key(*store_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // key.
    ASSERT_TRUE(made) << made.error().message();
  }
  // ASSERT_TRUE returns from this helper only: after a failed write the calling test is marked
  // failed but carries on.
  void put_synced(std::string_view name, std::string_view json) {
    auto done = store::put_setting(*store_, name, stored_value(json));
    ASSERT_TRUE(done) << done.error().message();
  }
  void put_local(std::string_view name, std::string_view json) {
    auto done = store::put_local_setting(*store_, name, stored_value(json));
    ASSERT_TRUE(done) << done.error().message();
  }
};

TEST_F(AgentStoreTest, RecordsListByIdAndFailWholeOnABrokenOne) {
  // Written in reverse id order, with names that sort the other way round from the ids (Alpha on
  // b, Zed on a), so a listing by insertion or by name would fail the index checks below.
  put_synced("agent.bbbbbbbbbbbb", R"({"name":"Alpha"})");
  put_synced("agent.aaaaaaaaaaaa", R"({"name":"Zed","rooms":{"r":{"label":"cook"}}})");
  // Not agent ids: passed over, whatever they hold.
  put_synced("agent.x", "5");
  // The remainder here is a well-formed id; only the capital in the prefix keeps it out. In the
  // next one the prefix fits and the capitals in the id do.
  put_synced("Agent.cccccccccccc", "5");
  put_synced("agent.AAAAAAAAAAAA", "5");

  auto listed = list_agent_records(*store_);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "aaaaaaaaaaaa");
  EXPECT_EQ((*listed)[0].rooms.at("r").label, "cook");
  EXPECT_EQ((*listed)[1].name, "Alpha");

  auto one = read_agent_record(*store_, "bbbbbbbbbbbb");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "Alpha");
  auto none = read_agent_record(*store_, "dddddddddddd");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The two good records are still stored, yet the listing now gives only this error, the same one
  // the single read gives.
  put_synced("agent.cccccccccccc", R"({"name":"x","orders":[""]})");
  const AgentReadError damaged{AgentReadError::Kind::Damaged,
                               "the orders of agent cccccccccccc: an order cannot be empty"};
  EXPECT_EQ(list_agent_records(*store_), unexpected(damaged));
  EXPECT_EQ(read_agent_record(*store_, "cccccccccccc"), unexpected(damaged));
  // Reported, never rewritten.
  auto kept = store::setting(*store_, "agent.cccccccccccc");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, stored_value(R"({"name":"x","orders":[""]})"));
}

TEST_F(AgentStoreTest, SetupAndProvidersDefaultWhenAbsentAndStayWhenDamaged) {
  auto setup = read_agent_setup(*store_, "aaaaaaaaaaaa");
  ASSERT_TRUE(setup);
  EXPECT_EQ(*setup, AgentSetup{});
  auto providers = read_providers(*store_);
  ASSERT_TRUE(providers);
  EXPECT_TRUE(providers->empty());

  put_local("agent_setup.aaaaaaaaaaaa", R"({"model":"sonnet","limits":{"secs":60}})");
  put_local("providers", R"([{"id":"p1","kind":"ollama","baseUrl":"http://127.0.0.1:11434"}])");
  setup = read_agent_setup(*store_, "aaaaaaaaaaaa");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->model, "sonnet");
  // Only secs was stored; 0.5 and 30 are what the other two limits take when absent.
  EXPECT_EQ(setup->limits, (Limits{60, 0.5, 30}));
  EXPECT_EQ(read_providers(*store_),
            (std::vector<ProviderInfo>{{"p1", "ollama", std::string("http://127.0.0.1:11434")}}));

  // 300.0 is a whole number but written as floating point, which is refused rather than converted.
  // The provider below lacks its kind.
  put_local("agent_setup.aaaaaaaaaaaa", R"({"limits":{"secs":300.0}})");
  put_local("providers", R"([{"id":"p1"}])");
  EXPECT_EQ(read_agent_setup(*store_, "aaaaaaaaaaaa"),
            unexpected(AgentReadError{AgentReadError::Kind::Damaged,
                                      "the setup on this computer is damaged: invalid type: floating point "
                                      "`300.0`, expected u64"}));
  EXPECT_EQ(read_providers(*store_),
            unexpected(AgentReadError{AgentReadError::Kind::Damaged,
                                      "the providers on this computer are damaged: missing field `kind`"}));
  auto kept = store::local_setting(*store_, "providers");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, stored_value(R"([{"id":"p1"}])"));
  // A damaged setup of one agent leaves the others readable.
  EXPECT_TRUE(read_agent_setup(*store_, "bbbbbbbbbbbb"));
}

}  // namespace
}  // namespace nolvane::core::agent
