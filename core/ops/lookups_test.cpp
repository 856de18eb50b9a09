// The look-up loop around a store operation, against a scripted directory:
// when it looks up, how often it tries, and whose failure is the outcome.
#include "core/ops/lookups.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/directory.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kD1;
using testing::kD2;
using testing::kP;
using testing::kSig1;
using testing::kSig2;

const std::string kD3 = kP + "/phone";
const Bytes kSig3(32, 0x33);

std::string good(const Bytes& sig) {
  static const crypto::Ed25519KeyPair account = crypto::ed25519_from_seed(Bytes(32, 0x02));
  return R"("ok":{"signatureKey":")" + hex_encode(sig) + R"(","vouch":")" +
         hex_encode(*sign_device_vouch(account, sig)) + R"(","accountKey":")" +
         hex_encode(account.public_key) + R"(","nickname":"bob.123"})";
}

NetError op_failure(int attempt) {
  return NetError::store(store::StoreError::refused("attempt " + std::to_string(attempt)));
}

TEST(LookUpAndRetry, LooksUpOnlyWhatTheStoreAskedAndStopsAsTheRulesSay) {
  struct Row {
    const char* name;
    // The pairs each attempt asks about (the last list repeats); an attempt
    // succeeds when every pair it asks is known, unless `always_fail`.
    std::vector<std::vector<MemberKey>> asks;
    bool always_fail = false;
    std::map<std::string, std::string> directory;
    int attempts;
    std::size_t lookups;
    std::optional<NetError> error;
  };
  const Row rows[] = {
      // Nothing unknown: nothing to look up, the failure stands.
      {"a failure without unknown pairs", {{}}, true, {}, 1, 0, op_failure(1)},
      {"a member looked up, then the join succeeds",
       {{{kD1, kSig1}}},
       false,
       {{kD1, good(kSig1)}},
       2,
       1,
       std::nullopt},
      {"a look-up that confirms nobody",
       {{{kD1, kSig1}}},
       false,
       {{kD1, R"("err":"no such device")"}},
       1,
       1,
       op_failure(1)},
      {"a look-up that fails",
       {{{kD1, kSig1}}},
       false,
       {{kD1, R"("ok":{"signatureKey":"00"})"}},
       1,
       1,
       NetError::unexpected("the directory answer for " + kD1 + " is missing a key")},
      // Each attempt meets a new stranger: the third failure is the outcome.
      {"three attempts at most",
       {{{kD1, kSig1}}, {{kD2, kSig2}}, {{kD3, kSig3}}},
       true,
       {{kD1, good(kSig1)}, {kD2, good(kSig2)}, {kD3, good(kSig3)}},
       3,
       2,
       op_failure(3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"),
                         {{"lookup",
                           [&](const json::Value& request) {
                             return row.directory.at(*request.find("identity")->if_string());
                           }}},
                         rooms::testing::now_ms());
    int attempts = 0;
    auto done = look_up_and_retry(
        relay.client(), [&](const rooms::SeenPairCheck& check) -> expected<void, store::StoreError> {
          ++attempts;
          const auto& asks = row.asks[std::min<std::size_t>(attempts, row.asks.size()) - 1];
          bool all_known = true;
          for (const auto& [identity, key] : asks) all_known &= check(identity, key, true);
          if (row.always_fail || !all_known) {
            return unexpected(store::StoreError::refused("attempt " + std::to_string(attempts)));
          }
          return {};
        });
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(relay.requests_of("lookup").size(), row.lookups);
    if (row.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *row.error);
    } else {
      EXPECT_TRUE(done) << done.error().to_string();
    }
  }
}

// The vouch check of room joins answers from vouched_keys alone, byte for
// byte; only an identity it does not hold goes on the list to look up.
TEST(LookUpAndRetry, TheCheckAnswersFromVouchedKeysAndListsOnlyTheUnknown) {
  struct Row {
    const char* name;
    std::string identity;
    Bytes key;
    int calls;
    bool answer;
    std::vector<MemberKey> listed;
  };
  const Row rows[] = {
      {"a vouched identity with its key", kD1, kSig1, 1, true, {}},
      // The directory named another key: refused, and no look-up is made.
      {"a vouched identity with another key", kD1, kSig2, 1, false, {}},
      {"an absent identity, once per call", kD2, kSig2, 2, false, {{kD2, kSig2}, {kD2, kSig2}}},
      {"a key one byte shorter", kD1, Bytes(kSig1.begin(), kSig1.end() - 1), 1, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"), {}, rooms::testing::now_ms());
    relay.client().vouched_keys[kD1] = {kSig1, true};
    std::vector<MemberKey> unknown;
    const rooms::SeenPairCheck check = seen_pair_check(relay.client(), unknown);
    for (int i = 0; i < row.calls; ++i) EXPECT_EQ(check(row.identity, row.key, true), row.answer);
    EXPECT_EQ(unknown, row.listed);
  }
}

// A key confirmed under an account key not accepted yet still counts, so a
// room the person's new devices joined can be followed.
TEST(LookUpAndRetry, AnUnacceptedVouchedKeyStillCounts) {
  TempDir dir;
  ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"), {}, rooms::testing::now_ms());
  relay.client().vouched_keys[kD1] = {kSig1, false};
  std::vector<MemberKey> unknown;
  EXPECT_TRUE(seen_pair_check(relay.client(), unknown)(kD1, kSig1, false));
  EXPECT_TRUE(unknown.empty());
}

// An absent member is looked up between attempts and the next attempt finds
// it; a member whose vouched key differs is never looked up and the
// operation's failure stands after the first attempt.
TEST(LookUpAndRetry, OnlyAbsentMembersAreLookedUpBeforeTheNextAttempt) {
  struct Row {
    const char* name;
    bool vouched_other_key;
    int attempts;
    std::size_t lookups;
    bool succeeds;
  };
  const Row rows[] = {
      {"absent: looked up, then the second attempt passes", false, 2, 1, true},
      {"another key vouched: no look-up, the first failure stands", true, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"),
                         {{"lookup", [&](const json::Value&) { return good(kSig1); }}},
                         rooms::testing::now_ms());
    if (row.vouched_other_key) relay.client().vouched_keys[kD1] = {kSig2, true};
    int attempts = 0;
    auto done = look_up_and_retry(
        relay.client(), [&](const rooms::SeenPairCheck& check) -> expected<void, store::StoreError> {
          ++attempts;
          if (!check(kD1, kSig1, true)) return unexpected(store::StoreError::refused("not vouched"));
          return {};
        });
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(relay.requests_of("lookup").size(), row.lookups);
    EXPECT_EQ(done.has_value(), row.succeeds);
  }
}

}  // namespace
}  // namespace nolvane::core::net
