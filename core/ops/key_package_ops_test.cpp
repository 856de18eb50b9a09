// The key-package stock against a scripted relay: what the top-up publishes
// for each answer and stored time (single-use first, the last-resort one
// last), what fails it and how the failure is kept, and the retiring of
// replaced last-resort packages by the client's time.
#include "core/ops/key_package_ops.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/hash.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using store::testing::count;
using store::testing::exec;
using testing::kNow;

// The store is opened under this identity, and the top-up is expected to name it in its question
// to the relay.
const std::string kMe = person_id('a') + "/desk";
constexpr std::int64_t kDay = 86'400'000;

// Each start() sets up a scripted relay over a new store, so settings and recorded packages do not
// carry over from one table row to the next. The tests judge a run by the requests the relay
// recorded and by the rows left in the store.
class KeyPackageOpsTest : public ::testing::Test {
 protected:
  // An answer is a JSON member without the surrounding braces, such as "ok":{}. The handlers
  // capture the texts by value because they are called after this function has returned.
  void start(std::string key_packages_answer, std::string publish_answer = R"("ok":{})") {
    relay_ = std::make_unique<ScriptedClient>(
        open_store(dir_, "me" + std::to_string(++stores_), kMe),
        std::map<std::string, ScriptedClient::Handler>{
            {"keyPackages", [=](const json::Value&) { return key_packages_answer; }},
            {"publishKeyPackage", [=](const json::Value&) { return publish_answer; }}},
        kNow);
  }
  store::Store& store() { return relay_->store(); }
  // For each published package in order: whether it is a last-resort one
  // this store recorded.
  std::vector<bool> published() {
    // The bytes are hashed as they were sent and looked up in the store's table of last-resort
    // packages. A single-use package has no row there and gives false, so the flags follow the
    // order of the requests.
    std::vector<bool> out;
    for (const json::Value& request : relay_->requests_of("publishKeyPackage")) {
      const Bytes bytes = *base64_decode(*request.find("bytes")->if_string());
      out.push_back(count(store().connection(),
                          "SELECT count(*) FROM last_resort_packages WHERE bytes_sha256 = ?1",
                          {crypto::sha256(bytes)}) == 1);
    }
    return out;
  }
  std::optional<std::string> stored_time() {
    auto value = store::local_setting(store(), kLastResortAtSetting);
    EXPECT_TRUE(value);
    // Two things are tested: that the read succeeded and that the setting exists. The value is
    // written back as JSON text so that it compares directly with what a row stored, be it 1.5 or
    // a quoted string.
    return value && *value ? std::optional(json::write(**value)) : std::nullopt;
  }

  // Declared before relay_, so it is destroyed after it: the store is closed while its directory
  // object still exists.
  TempDir dir_;
  // Raised before use, so the stores in the shared directory are named me1, me2 and so on and
  // never collide.
  int stores_ = 0;
  std::unique_ptr<ScriptedClient> relay_;
};

// Short names keep the expected orders readable: {F, F, T} means two single-use packages and then
// a last-resort one.
constexpr bool F = false, T = true;

TEST_F(KeyPackageOpsTest, TheTopUpPublishesWhatIsMissingAndFailsOnWhatItCannotRead) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // JSON text of key_packages.last_resort_at
    std::string answer;
    std::string publish_answer;
    std::vector<bool> published;  // last-resort or not, in order
    std::optional<std::string> failure;
  };
  const auto at = [](std::int64_t ms) { return std::optional(std::to_string(ms)); };
  const std::string ok = R"("ok":{})";
  const std::string full = R"("ok":{"singleUse":5,"lastResort":true})";
  const std::string damaged =
      "store: the local setting key_packages.last_resort_at is damaged: not a whole number";
  // The expected flags follow from the answer and the stored time. With singleUse 4 and a time one
  // day old, 5 - 4 = 1 package is sent; its refusal ends the run before the last-resort step,
  // hence {F}. With singleUse 0 and lastResort "yes" nothing is sent, because both fields are read
  // before the first publication.
  const Row rows[] = {
      {"a last resort 86,399,999 ms old is still fresh", at(kNow - (kDay - 1)), full, ok, {}, std::nullopt},
      {"a day old it is replaced", at(kNow - kDay), full, ok, {T}, std::nullopt},
      {"seven single-use publish none",
       at(kNow),
       R"("ok":{"singleUse":7,"lastResort":true})",
       ok,
       {},
       std::nullopt},
      {"none at all: five single-use, then the last resort",
       at(kNow),
       R"("ok":{"singleUse":0,"lastResort":false})",
       ok,
       {F, F, F, F, F, T},
       std::nullopt},
      {"no stored time though the relay holds one", std::nullopt, full, ok, {T}, std::nullopt},
      {"a stored time in the future is fresh", at(kNow + kDay * 30), full, ok, {}, std::nullopt},
      // The setting is read whatever lastResort says; single-use ones sent before stay sent.
      {"a stored text",
       R"("1700000000000")",
       R"("ok":{"singleUse":3,"lastResort":false})",
       ok,
       {F, F},
       damaged},
      {"a stored fraction", "1.5", full, ok, {}, damaged},
      {"singleUse missing",
       at(kNow),
       R"("ok":{"lastResort":true})",
       ok,
       {},
       "the server sent something unexpected: an answer has no whole number singleUse"},
      {"singleUse negative",
       at(kNow),
       R"("ok":{"singleUse":-1,"lastResort":true})",
       ok,
       {},
       "the server sent something unexpected: an answer has no whole number singleUse"},
      {"singleUse not whole",
       at(kNow),
       R"("ok":{"singleUse":2.5,"lastResort":true})",
       ok,
       {},
       "the server sent something unexpected: an answer has no whole number singleUse"},
      {"lastResort not a boolean",
       at(kNow),
       R"("ok":{"singleUse":0,"lastResort":"yes"})",
       ok,
       {},
       "the server sent something unexpected: an answer has no true or false lastResort"},
      {"keyPackages refused",
       at(kNow),
       R"("err":"you may count only your own key packages")",
       ok,
       {},
       "the server refused: you may count only your own key packages"},
      // The first refusal ends it: nothing more is made or sent.
      {"a publication refused",
       at(kNow - kDay),
       R"("ok":{"singleUse":4,"lastResort":true})",
       R"("err":"the key package does not check out: late")",
       {F},
       "the server refused: the key package does not check out: late"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(row.answer, row.publish_answer);
    if (row.stored) {
      // Inserted as raw JSON text so that a row can hold values the top-up itself would not store,
      // such as a fraction. Without an insert the setting is absent, which is a different case
      // from a damaged one.
      exec(store().connection(), "INSERT INTO local_settings (name, value) VALUES (?1, ?2)",
           {std::string(kLastResortAtSetting), *row.stored});
    }
    SyncReport report;
    // A leftover failure shows that a success empties the field and that a new failure replaces
    // the old text.
    report.key_package_failure = "an earlier failure";
    top_up_key_packages(relay_->client(), report);
    EXPECT_EQ(published(), row.published);
    EXPECT_EQ(report.key_package_failure, row.failure);
    // Holds for every row, since a failure puts off the next top-up just as a success does.
    EXPECT_FALSE(relay_->client().key_packages_due());
    const auto asked = relay_->requests_of("keyPackages");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(*asked[0].find("identity")->if_string(), kMe);
    // The time moves exactly when a last-resort package went out and was retired.
    const bool moved = !row.published.empty() && row.published.back();
    // The last flag is enough to tell, as no row has a last-resort package refused. The test for
    // empty() must come first because back() on an empty vector is undefined.
    EXPECT_EQ(stored_time(), moved ? at(kNow) : row.stored);
    // Lets go of the old client and store before the next start() opens new ones; the assignment
    // there would build the new relay first.
    relay_.reset();
  }
}

TEST_F(KeyPackageOpsTest, AFailedTopUpWaitsAnHourAndASuccessClearsTheFailure) {
  // A count given as text is enough to fail the top-up before it publishes anything.
  start(R"("ok":{"singleUse":"five","lastResort":true})");
  SyncReport report;
  top_up_key_packages(relay_->client(), report);
  ASSERT_TRUE(report.key_package_failure);
  // Stops one second short of the 3,600, then steps onto it, which shows that the hour's exact end
  // already counts as due.
  relay_->clock().advance(std::chrono::seconds(3599));
  EXPECT_FALSE(relay_->client().key_packages_due());
  relay_->clock().advance(std::chrono::seconds(1));
  EXPECT_TRUE(relay_->client().key_packages_due());

  // With lastResort false this run has to publish a package, so the failure is cleared after a
  // real publication and not just after a good answer.
  relay_->set_handler("keyPackages", [](const json::Value&) {
    return std::string(R"("ok":{"singleUse":5,"lastResort":false})");
  });
  top_up_key_packages(relay_->client(), report);
  EXPECT_EQ(report.key_package_failure, std::nullopt);
  EXPECT_FALSE(relay_->client().key_packages_due());
}

TEST_F(KeyPackageOpsTest, PublishingSendsTheSingleUseOnesThenOneLastResortAndStampsTheOneItReplaces) {
  // publish_key_packages never asks for the counts, so the keyPackages answer goes unused and can
  // be empty.
  start("");
  // A count of 0 skips the single-use packages but still sends the last-resort one.
  ASSERT_TRUE(publish_key_packages(relay_->client(), 0));
  EXPECT_EQ(published(), (std::vector<bool>{T}));
  EXPECT_EQ(stored_time(), std::to_string(kNow));

  relay_->clock().advance(std::chrono::milliseconds(kDay));
  ASSERT_TRUE(publish_key_packages(relay_->client(), 2));
  // The relay keeps the requests of both runs: the leading T is from the first, and F, F, T from
  // the second.
  EXPECT_EQ(published(), (std::vector<bool>{T, F, F, T}));
  EXPECT_EQ(stored_time(), std::to_string(kNow + kDay));
  auto& conn = store().connection();
  // The first package carries the time of the run that replaced it, and the newest has no such
  // time yet.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM last_resort_packages WHERE replaced_at = ?1", {kNow + kDay}),
            1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM last_resort_packages WHERE replaced_at IS NULL"), 1);

  relay_->set_handler("publishKeyPackage",
                      [](const json::Value&) { return std::string(R"("err":"too many key packages")"); });
  // The clock moves on so that a wrongly stored time would show: it would read kNow plus two days,
  // where one day is expected.
  relay_->clock().advance(std::chrono::milliseconds(kDay));
  auto refused = publish_key_packages(relay_->client(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the server refused: too many key packages");
  EXPECT_EQ(stored_time(), std::to_string(kNow + kDay));
}

// The client's clock runs ahead of the store's: the eight days count from
// the time the top-up passes, so the first publication more than
// 691,200,000 ms after the replacement deletes it with its private parts.
TEST_F(KeyPackageOpsTest, AReplacedLastResortGoesWithTheFirstPublicationMoreThanEightDaysLater) {
  start(R"("ok":{"singleUse":5,"lastResort":true})");
  ASSERT_TRUE(publish_key_packages(relay_->client(), 0));
  relay_->clock().advance(std::chrono::milliseconds(kDay));
  // This second publication is what replaces the first package, so the eight days start at kNow +
  // kDay.
  ASSERT_TRUE(publish_key_packages(relay_->client(), 0));
  const std::int64_t replaced = kNow + kDay;
  auto& conn = store().connection();
  ASSERT_EQ(count(conn, "SELECT count(*) FROM last_resort_packages WHERE replaced_at = ?1", {replaced}), 1);
  struct Row {
    const char* name;
    std::int64_t publish_at;
    bool kept;
  };
  // 691,200,000 ms is eight times 86,400,000. The rows share one store and must run in this order,
  // since the package has to survive the first for the second to show its removal.
  const Row rows[] = {
      {"exactly eight days after the replacement", replaced + 691'200'000, true},
      {"a millisecond later", replaced + 691'200'001, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay_->clock().set_ms(row.publish_at);
    ASSERT_TRUE(publish_key_packages(relay_->client(), 0));
    // The first row's run also replaces a package, but stamps it with a later time, so counting by
    // the original time sees only the package under test.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM last_resort_packages WHERE replaced_at = ?1", {replaced}),
              row.kept ? 1 : 0);
  }
}

}  // namespace
}  // namespace nolvane::core::net
