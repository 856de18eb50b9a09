/*
 * Checks that the store and client overloads of own_person and own_identity_is_agent agree, and
 * that split_identity cuts at the first slash. Each row of the first table goes both into a store
 * opened in a temporary directory and into a TextStore behind a RelayClient, so one expectation
 * serves both paths. The second test breaks the store to see the error kind come through, and the
 * last calls split_identity directly, with no store.
 */
#include "core/net/own_identity.h"

#include <gtest/gtest.h>

#include "core/net/client.h"
#include "core/net/test_answers.h"
#include "core/store/identity.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::net {
namespace {

using store::testing::fake_factory;
using store::testing::FakeMlsState;
using store::testing::TempDir;
using store::testing::test_key;
using testing::kPerson;

// A client store that answers only its own identity.
class TextStore final : public ClientStore {
 public:
  explicit TextStore(std::optional<std::string> own) : own_(std::move(own)) {}
  expected<std::optional<std::string>, store::StoreError> own_identity() override { return own_; }
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(BytesView) override {
    // An error rather than made-up data, so a test that came to depend on the challenge would see
    // it fail.
    return unexpected(store::StoreError::db("not here"));
  }
  expected<void, store::StoreError> claim_draft(std::string_view, bool, std::int64_t) override { return {}; }
  expected<void, store::StoreError> link_draft_to_post(std::string_view, std::string_view, bool,
                                                       std::int64_t) override {
    return {};
  }

 private:
  std::optional<std::string> own_;
};

TEST(NetOwnIdentity, PersonAndAgentForm) {
  struct Row {
    const char* name;
    std::optional<std::string> identity;  // none: the store has no identity
    std::string person;                   // empty: own_person fails with `error`
    bool agent;
    std::optional<NetError> error;  // own_person's, and every call's when there is no identity
  };
  const NetError no_identity =
      NetError::message("this store has no identity yet; make one before connecting");
  const std::string person = kPerson;
  // "/not a device" shows that splitting does not examine what follows the slash. "loner" is the
  // row where the calls differ: own_person fails, while the agent question is answered with false.
  const Row rows[] = {
      {"device", person + "/laptop", person, false, std::nullopt},
      {"agent", person + "/agent.0123456789ab.laptop", person, true, std::nullopt},
      {"has a slash but does not read", person + "/not a device", person, false, std::nullopt},
      {"no slash", std::string("loner"), "", false, NetError::unexpected("not an identity: loner")},
      {"no identity", std::nullopt, "", false, no_identity},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the store so that it is destroyed after it; each row gets a fresh directory
    // and database.
    TempDir dir;
    auto opened = store::Store::open_with(dir.path() / "s.db", test_key(), false,
                                          fake_factory(std::make_shared<FakeMlsState>()));
    ASSERT_TRUE(opened) << opened.error().message();
    // Skipping this step is what makes the "no identity" row: the store opens normally but holds
    // no own identity.
    if (row.identity) {
      ASSERT_TRUE(set_identity(*opened, *row.identity));
    }
    // The client reads its TextStore, not the store opened above, so the same identity has to be
    // given to both.
    auto client = RelayClient::create(std::make_unique<TextStore>(row.identity), "https://r.example");
    ASSERT_TRUE(client);

    auto from_store = own_person(*opened);
    auto from_client = own_person(*client);
    if (row.person.empty()) {
      ASSERT_FALSE(from_store);
      ASSERT_FALSE(from_client);
      EXPECT_EQ(from_store.error(), *row.error);
      EXPECT_EQ(from_client.error(), *row.error);
    } else {
      EXPECT_EQ(from_store.value_or(""), row.person);
      EXPECT_EQ(from_client.value_or(""), row.person);
    }

    auto agent_store = own_identity_is_agent(*opened);
    auto agent_client = own_identity_is_agent(*client);
    auto full = require_own_identity(*opened);
    // Only a missing identity makes these three calls fail. "loner" passes on to the checks below,
    // although own_person has just failed for it.
    if (!row.identity) {
      ASSERT_FALSE(agent_store);
      ASSERT_FALSE(agent_client);
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error(), no_identity);
      EXPECT_EQ(agent_store.error(), full.error());
      EXPECT_EQ(agent_client.error(), full.error());
      continue;
    }
    // The fallback is the opposite of the wanted answer, so a failed call cannot pass as a correct
    // false.
    EXPECT_EQ(agent_store.value_or(!row.agent), row.agent);
    EXPECT_EQ(agent_client.value_or(!row.agent), row.agent);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->identity, *row.identity);
    EXPECT_EQ(full->signature_key.size(), 32u);
  }
}

TEST(NetOwnIdentity, StoreFailurePassesThrough) {
  TempDir dir;
  auto opened = store::Store::open_with(dir.path() / "s.db", test_key(), false,
                                        fake_factory(std::make_shared<FakeMlsState>()));
  ASSERT_TRUE(opened);
  // Without the table the lookup itself fails, which must stay distinct from a store that has no
  // identity yet.
  ASSERT_TRUE(opened->connection().execute_batch("DROP TABLE own_identity"));
  auto full = require_own_identity(*opened);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), NetError::Kind::Store);
  EXPECT_EQ(own_person(*opened).error().kind(), NetError::Kind::Store);
}

TEST(SplitIdentity, PersonBeforeTheFirstSlash) {
  struct Row {
    const char* name;
    const char* identity;
    std::expected<std::string_view, NetError> want;
  };
  // "a b/c/d" gives "a b": the space is not examined and the second slash plays no part. "/d"
  // gives an empty person, while the empty text has no slash and is an error.
  const Row rows[] = {
      {"device", "p/d", "p"},
      {"agent", "p/agent.0123456789ab.pc", "p"},
      {"leading slash gives empty person", "/d", ""},
      {"unchecked parts", "a b/c/d", "a b"},
      {"no slash", "pd", std::unexpected(NetError::unexpected("not an identity: pd"))},
      {"empty", "", std::unexpected(NetError::unexpected("not an identity: "))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(split_identity(row.identity), row.want);
  }
}

}  // namespace
}  // namespace nolvane::core::net
