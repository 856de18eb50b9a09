/*
 * Follows last-resort key packages from being made, through being replaced, to deletion, checking
 * both the rows of last_resort_packages and the packages in the store's MLS storage. Making one
 * needs an identity; retiring takes the published bytes, keeps the package they belong to, marks
 * the others replaced and deletes those replaced more than eight days ago. The first test moves
 * the store's clock and the passed time together, while the last opens its own store to move the
 * clock alone.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "crypto/hash.h"
#include "mls/codec.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/welcome.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kMyDevice;
using testing::TempDir;
using testing::test_key;

// The KeyPackageRef of a published package.
Bytes ref_of(BytesView message) {
  auto kp = mls::read_key_package_message(message);
  // Thrown because gtest's fatal assertions need a void function; an exception fails the running
  // test all the same.
  if (!kp) throw std::runtime_error(kp.error().text);
  return mls::make_key_package_ref(*kp);
}

class StoreKeyPackagesTest : public testing::StoreTest {
 protected:
  // A failed lookup throws, so false can only mean that the package is not in storage.
  bool package_stored(BytesView message) {
    auto bundle = mls::load_key_package(store_->mls().storage(), ref_of(message));
    if (!bundle) throw std::runtime_error(bundle.error().text);
    return bundle->has_value();
  }
  // The hash_ref column holds the encoded reference, so the lookup has to encode it as well; null
  // means not replaced.
  std::optional<std::int64_t> replaced_at(BytesView message) {
    auto at = conn().query_one<std::optional<std::int64_t>>(
        "SELECT replaced_at FROM last_resort_packages WHERE hash_ref = ?1", {mls::encode(ref_of(message))},
        [](const Row& r) { return r.opt_integer(0); });
    if (!at) throw std::runtime_error(at.error().message());
    return *at;
  }
};

TEST_F(StoreKeyPackagesTest, MadeRetiredAndDeletedAcrossTheEightDayBoundary) {
  auto none = make_last_resort_key_package(*store_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: this store has no identity yet");
  ASSERT_TRUE(set_identity(*store_, kMyDevice));

  auto first = make_last_resort_key_package(*store_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = make_last_resort_key_package(*store_);
  ASSERT_TRUE(second) << second.error().message();
  auto kp = mls::read_key_package_message(*first);
  ASSERT_TRUE(kp);
  EXPECT_TRUE(mls::has_last_resort(*kp));
  EXPECT_TRUE(package_stored(*first));
  EXPECT_TRUE(package_stored(*second));
  // Making the second package does not mark the first; that waits until retiring is told which one
  // was published.
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL"), 2);
  // An old program's row, which can never be the published one.
  exec(conn(), "INSERT INTO last_resort_packages (hash_ref, made_at) VALUES (?1, 1)",
       {mls::encode(to_bytes("old"))});

  Bytes altered = *second;
  // One flipped bit is enough to match no recorded package, and the refusal must come before any
  // row is marked: all three stay unreplaced below.
  altered.back() ^= 1;
  const std::int64_t t = 2'000'000'000'000;
  clock_.set_ms(t);
  auto refused = retire_last_resort_packages(*store_, altered, t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store: the published last-resort key package is not one this device recorded");
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL"), 3);

  struct Row {
    const char* name;
    std::int64_t now;
    std::int64_t rows_left;
    bool first_kept;
  };
  // Time counts from replacement, not from making: the old row has made_at 1 and still lasts until
  // t + kLastResortKeepMs. Deletion cannot be undone, so the rows run in order of time.
  const Row rows[] = {
      {"retiring marks the others replaced", t, 3, true},
      {"the same bytes again mark nothing new", t + 1000, 3, true},
      {"exactly eight days later the replaced ones survive", t + kLastResortKeepMs, 3, true},
      {"a millisecond more and they are deleted", t + kLastResortKeepMs + 1, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock_.set_ms(row.now);
    ASSERT_TRUE(retire_last_resort_packages(*store_, *second, row.now));
    // From 3 to 1: the first package's row and the old row go together, though no stored package
    // belongs to the old one.
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM last_resort_packages"), row.rows_left);
    EXPECT_EQ(package_stored(*first), row.first_kept);
    if (row.first_kept) {
      // The stamp stays at t on later calls; restamping would start the eight days afresh each
      // time, and the last row would still find the package.
      EXPECT_EQ(replaced_at(*first), t);
    }
    EXPECT_EQ(replaced_at(*second), std::nullopt);
    EXPECT_TRUE(package_stored(*second));
  }
}

// A row that lost its reference matches the published bytes' digest but
// cannot name the package to keep.
TEST_F(StoreKeyPackagesTest, ARowWithoutAReferenceIsNotOneRecorded) {
  ASSERT_TRUE(set_identity(*store_, kMyDevice));
  auto current = make_last_resort_key_package(*store_);
  ASSERT_TRUE(current) << current.error().message();
  const Bytes published = to_bytes("published elsewhere");
  exec(conn(), "INSERT INTO last_resort_packages (hash_ref, made_at, bytes_sha256) VALUES (NULL, 1, ?1)",
       {crypto::sha256(published)});
  auto refused = retire_last_resort_packages(*store_, published, 2'000'000'000'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store: the published last-resort key package is not one this device recorded");
  // Had the digest match been enough, current would now be marked replaced in favour of a package
  // that cannot be named.
  EXPECT_EQ(replaced_at(*current), std::nullopt);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL"), 2);
}

// The store stamps its packages with its own clock, and a replaced package
// lives eight days by that clock: moving only the clock across the cut-off,
// with the same replacement stamp each time, deletes it.
TEST(StoreKeyPackagesClock, ReplacedPackageGoesWhenTheClockPassesEightDays) {
  const std::int64_t t = 2'000'000'000'000;
  // The store keeps reading this clock after open, so the clock must outlive it; declared first,
  // it is destroyed last.
  ManualClock clock(t);
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", test_key(), false, clock);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(set_identity(*store, kMyDevice));
  auto first = make_last_resort_key_package(*store);
  ASSERT_TRUE(first) << first.error().message();
  // One second apart, so the smallest and largest made_at tell the two packages apart.
  clock.advance(std::chrono::seconds(1));
  auto second = make_last_resort_key_package(*store);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(count(store->connection(), "SELECT min(made_at) FROM last_resort_packages"), t);
  EXPECT_EQ(count(store->connection(), "SELECT max(made_at) FROM last_resort_packages"), t + 1000);

  auto now = [&] { return *read_clock_ms(clock); };
  const std::int64_t replaced = now();
  ASSERT_TRUE(retire_last_resort_packages(*store, *second, now()));
  auto first_stored = [&] {
    auto bundle = mls::load_key_package(store->mls().storage(), ref_of(*first));
    if (!bundle) throw std::runtime_error(bundle.error().text);
    return bundle->has_value();
  };
  struct Row {
    const char* name;
    std::int64_t clock_at;
    bool first_kept;
  };
  // The cut-off itself still keeps the package: replaced is t + 1000, so it goes at t + 1000 +
  // kLastResortKeepMs + 1.
  const Row rows[] = {
      {"a millisecond before the cut-off", replaced + kLastResortKeepMs - 1, true},
      {"at the cut-off", replaced + kLastResortKeepMs, true},
      {"a millisecond after it", replaced + kLastResortKeepMs + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock.set_ms(row.clock_at);
    ASSERT_TRUE(retire_last_resort_packages(*store, *second, replaced));
    EXPECT_EQ(first_stored(), row.first_kept);
    // The row and the package must go in the same call.
    EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM last_resort_packages"),
              row.first_kept ? 2 : 1);
  }
}

}  // namespace
}  // namespace nolvane::core::store
