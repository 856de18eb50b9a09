#include <gtest/gtest.h>

#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kBob;

constexpr const char* kAnn = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class StorePeopleTest : public testing::FakeStoreTest {
 protected:
  // person, key byte, nickname of every row, in person order.
  std::string rows() {
    std::string out;
    auto done = conn().for_each_row(
        "SELECT person, hex(account_key), coalesce(nickname, '-') FROM person_keys ORDER BY person", {},
        [&](const Row& r) -> expected<bool, StoreError> {
          NV_TRY(auto p, r.text(0));
          NV_TRY(auto k, r.text(1));
          NV_TRY(auto n, r.text(2));
          out += p.substr(0, 1) + ":" + k.substr(0, 2) + ":" + n + " ";
          return true;
        });
    EXPECT_TRUE(done);
    return out;
  }
};

// Each step runs on the rows the steps before it left; a refused step must
// leave every row as it was, including a key it would have pinned first.
TEST_F(StorePeopleTest, RememberPersonIsAllOrNothing) {
  const Bytes key1(32, 1), key2(32, 2), key3(32, 3);
  struct Step {
    const char* name;
    const char* person;
    const Bytes& key;
    std::optional<std::string> nickname;
    const char* error;  // nullptr: succeeds
    const char* rows;   // after the step
  };
  const Step steps[] = {
      {"first sight with a nickname", kAnn, key1, "ann", nullptr, "a:01:ann "},
      // The newcomer's key is not pinned when its nickname is refused.
      {"a nickname another person holds", kBob, key2, "ann",
       "store: the server gave the nickname ann to two people; not trusted", "a:01:ann "},
      {"first sight without a nickname", kBob, key2, std::nullopt, nullptr, "a:01:ann b:02:- "},
      {"the nickname filled in once", kBob, key2, "bob", nullptr, "a:01:ann b:02:bob "},
      {"the same again", kBob, key2, "bob", nullptr, "a:01:ann b:02:bob "},
      {"another nickname", kBob, key2, "robert",
       "store: the server named bob differently than before (robert); not trusted", "a:01:ann b:02:bob "},
      {"another key", kAnn, key3, "ann",
       "store: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa's account key changed; not trusted", "a:01:ann b:02:bob "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto done = remember_person(*store_, step.person, step.key, step.nickname);
    if (step.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), step.error);
    } else {
      EXPECT_TRUE(done) << done.error().message();
    }
    EXPECT_EQ(rows(), step.rows);
    EXPECT_FALSE(conn().in_transaction());
  }
}

// Inside a caller's transaction a refusal takes back only its own rows.
TEST_F(StorePeopleTest, RememberPersonInsideATransaction) {
  ASSERT_TRUE(remember_person(*store_, kAnn, Bytes(32, 1), "ann"));
  ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE"));
  exec(conn(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  auto refused = remember_person(*store_, kBob, Bytes(32, 2), "ann");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(conn().in_transaction());
  EXPECT_TRUE(remember_person(*store_, kBob, Bytes(32, 2), "bob"));
  ASSERT_TRUE(conn().execute_batch("COMMIT"));
  EXPECT_EQ(rows(), "a:01:ann b:02:bob ");
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM rooms"), 1);
}

// The shared step writes as it goes: its caller's transaction decides.
TEST_F(StorePeopleTest, KeyRowsStepLeavesRollbackToTheCaller) {
  ASSERT_TRUE(remember_person_key_rows(*store_, kAnn, Bytes(32, 1), "ann", 5));
  auto refused = remember_person_key_rows(*store_, kBob, Bytes(32, 2), "ann", 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rows(), "a:01:ann b:02:- ");
  EXPECT_EQ(count(conn(), "SELECT first_seen FROM person_keys WHERE person = ?1", {kBob}), 6);
  auto nick = person_nickname(*store_, kBob);
  ASSERT_TRUE(nick);
  EXPECT_FALSE(*nick);  // a NULL nickname reads as none, as an unknown person does
}

TEST_F(StorePeopleTest, AdoptingTheAccountKeyPinsTheOwnPerson) {
  auto text = own_identity_text(*store_);
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
  ASSERT_TRUE(set_identity(*store_, std::string(kAnn) + "/laptop"));
  text = own_identity_text(*store_);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, std::string(kAnn) + "/laptop");

  auto pair = crypto::ed25519_generate();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(adopt_account_key(*store_, write_account_key(*pair).view()));
  auto pinned = person_account_key(*store_, kAnn);
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(**pinned, pair->public_key);
  ASSERT_TRUE(remember_own_person(*store_, "ann"));
  EXPECT_EQ(*person_nickname(*store_, kAnn), std::optional<std::string>("ann"));
}

}  // namespace
}  // namespace nolvane::core::store
