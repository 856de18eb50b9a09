// The who-started-over check and the unfinished take-backs against a scripted
// relay over real stores: when requests go out, what a failure leaves in the
// report and the client's hourly times.
#include "core/ops/key_resets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/net/test_answers.h"
#include "core/ops/sync_report.h"
#include "core/ops/test_key_resets.h"
#include "core/ops/test_support.h"
#include "core/outbox/outbox.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"
#include "mls/group.h"
#include "mls/group_store.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::key_package_of;
using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::directory_entry;
using testing::kE;
using testing::key_of;
using testing::kNow;
using testing::kP;
using testing::kQ;
using testing::must;
using testing::room_with;
using testing::texts_of;

// Builds only the `"ok":{...}` member of an answer, without braces around it. `at` is the time
// that run_check weighs for the next check place.
std::string resets(const std::vector<std::string>& people, std::int64_t at) {
  json::Value ok;
  json::Array list;
  for (const std::string& p : people) list.emplace_back(p);
  ok.set("people", json::Value(std::move(list)));
  ok.set("at", at);
  return R"("ok":)" + json::write(ok);
}

TEST(CheckKeyResets, ManyPeopleGoInBatchesOfAThousandInOrder) {
  TempDir dir;
  store::Store maker = open_store(dir, "maker", kP + "/maker");
  // Counts requests across calls of the handler, so each batch gets its own answer time.
  std::size_t answered = 0;
  ScriptedClient relay(open_store(dir, "e", kE),
                       {{"keyResets",
                         [&](const json::Value&) {
                           // The middle batch answers the earliest time, which must win.
                           static const std::int64_t times[] = {9'000, 7'000, 8'000};
                           // The index stops at 2, so an unexpected fourth request would not read
                           // past the array and would show up in the request count below instead.
                           return resets({}, times[std::min<std::size_t>(answered++, 2)]);
                         }}},
                       kNow);
  std::vector<std::string> people;
  // Counts down from 2500 to 1, so the people start in descending order and only sorting in the
  // code under test can send them ascending. The padding to 32 digits makes text order equal
  // number order.
  for (int i = 0; i < 2500; ++i) people.push_back(fmt::format("{:032x}", 2500 - i));
  std::vector<std::string> identities;
  for (const std::string& p : people) identities.push_back(p + "/d");
  // A person in two rooms is asked for once; this person's other devices never.
  room_with(relay.store(), maker, "big", identities);
  // Adds a second room for people[0], with one more device. If that person were asked for twice,
  // or this identity's own person at all, the batches would hold more than 2500 names.
  room_with(relay.store(), maker, "small", {people[0] + "/d", people[0] + "/e", kQ + "/laptop"});
  must(store::set_key_reset_checked_at(relay.store(), 55), "place");

  SyncReport report;
  check_key_resets(relay.client(), report);
  EXPECT_EQ(report.key_reset_error, std::nullopt);
  const auto sent = relay.requests_of("keyResets");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> asked;
  for (const json::Value& request : sent) {
    // The check place does not move between batches: all three carry the stored 55.
    EXPECT_EQ(request.find("since")->if_unsigned(), 55u);
    for (std::string& p : texts_of(*request.find("people"))) asked.push_back(std::move(p));
  }
  EXPECT_EQ(texts_of(*sent[0].find("people")).size(), 1000u);
  EXPECT_EQ(texts_of(*sent[1].find("people")).size(), 1000u);
  EXPECT_EQ(texts_of(*sent[2].find("people")).size(), 500u);
  // Only the expected list is sorted. `asked` stays in sending order, so the comparison proves the
  // order within and across batches.
  std::ranges::sort(people);
  EXPECT_EQ(asked, people);
  // The last answer said 8000 and the first 9000. The smallest, 7000, is kept.
  EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 7'000);
  EXPECT_FALSE(relay.client().directory_refresh_due());
}

TEST(CheckKeyResets, OnlyAKnownKeyThatDiffersIsAChange) {
  struct Row {
    const char* name;
    std::optional<Bytes> known;
    Bytes answered;
    bool changed;
  };
  // The relay names the person as reset in every row, so the result depends only on the known and
  // the answered key.
  const Row rows[] = {
      {"a new key", key_of(1), key_of(2), true},
      {"the same key", key_of(1), key_of(1), false},
      {"nothing known to compare", std::nullopt, key_of(2), false},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own stores, named by `n` inside the shared folder, so a change recorded
    // for one row cannot be counted in the next.
    store::Store maker = open_store(dir, "m" + std::to_string(++n), kP + "/maker");
    ScriptedClient relay(
        open_store(dir, "e" + std::to_string(n), kE),
        {{"keyResets", [&](const json::Value&) { return resets({kP}, 40); }},
         {"personDevices", [&](const json::Value&) { return directory_entry(kP, row.answered, "pat.042"); }}},
        kNow);
    room_with(relay.store(), maker, "r", {kP + "/d1"});
    // The pinned nickname equals the one the directory answers, which leaves the key as the only
    // difference. The row without a known key skips the pin.
    if (row.known) must(store::remember_person(relay.store(), kP, *row.known, std::string("pat.042")), "pin");
    SyncReport report;
    check_key_resets(relay.client(), report);
    EXPECT_EQ(report.key_reset_error, std::nullopt);
    EXPECT_EQ(report.changed_keys, row.changed ? std::vector<std::string>{kP} : std::vector<std::string>{});
    auto waiting = store::unaccepted_key_changes(relay.store());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->size(), row.changed ? 1u : 0u);
    // The place moves to 40 in every row: it follows a check that succeeded, whether or not a key
    // changed.
    EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 40);
  }
}

TEST(CheckKeyResets, AFailedCheckWaitsAnHourAndTheTakeBacksStillRun) {
  TempDir dir;
  store::Store maker = open_store(dir, "maker", kP + "/maker");
  // Only "keyResets" is scripted, and it always refuses. The take-back's lookup has no scripted
  // answer, so the test counts its requests and says nothing of its result.
  ScriptedClient relay(open_store(dir, "e", kE),
                       {{"keyResets", [&](const json::Value&) { return std::string(R"("err":"busy")"); }}},
                       kNow);
  room_with(relay.store(), maker, "r", {kP + "/d1"});
  // Pin, record and accept together leave one accepted change that still owes its take-back.
  must(store::remember_person(relay.store(), kP, key_of(1), std::string("pat.042")), "pin");
  must(store::record_key_change(relay.store(), kP, key_of(1), key_of(2), kNow), "change");
  must(store::accept_key_change(relay.store(), kP, key_of(2), kNow), "accept");
  must(store::set_key_reset_checked_at(relay.store(), 55), "place");

  SyncReport report;
  // The check is refused before any person is looked up, so a "personDevices" request in this run
  // can only come from the take-back.
  run_key_reset_steps(relay.client(), report);
  ASSERT_TRUE(report.key_reset_error);
  EXPECT_NE(report.key_reset_error->find("the relay refused the key reset check: busy"), std::string::npos)
      << *report.key_reset_error;
  EXPECT_EQ(relay.requests_of("personDevices").size(), 1u);  // the take-back
  // A refused batch returns before the place is written, so the next check starts from 55 again.
  EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 55);

  // 3500 seconds is still inside the hour after the failure, so neither step sends anything.
  relay.clock().advance(std::chrono::seconds(3500));
  run_key_reset_steps(relay.client(), report);
  EXPECT_EQ(relay.requests_of("keyResets").size(), 1u);
  EXPECT_EQ(relay.requests_of("personDevices").size(), 1u);
  // Now 3700 seconds have passed since the failure, more than the 3600 of an hour, and the check
  // goes out again.
  relay.clock().advance(std::chrono::seconds(200));
  run_key_reset_steps(relay.client(), report);
  EXPECT_EQ(relay.requests_of("keyResets").size(), 2u);
}

TEST(CheckKeyResets, NobodyToAskSendsNothingAndCountsAsDone) {
  TempDir dir;
  ScriptedClient relay(open_store(dir, "e", kE), {}, kNow);
  make_room(relay.store(), "alone", store::RoomRoles{.owner = kQ});
  must(store::set_key_reset_checked_at(relay.store(), 77), "place");
  // Were the check not due, run_key_reset_steps would return at once and the expectations below
  // would hold without testing anything.
  ASSERT_TRUE(relay.client().directory_refresh_due());
  SyncReport report;
  run_key_reset_steps(relay.client(), report);
  EXPECT_TRUE(relay.requests_of("keyResets").empty());
  EXPECT_EQ(report.key_reset_error, std::nullopt);
  EXPECT_TRUE(report.changed_keys.empty());
  // With no people the check returns before run_check, so there is no answer time to store and 77
  // stays.
  EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 77);
  EXPECT_FALSE(relay.client().directory_refresh_due());
}

TEST(FinishTakeBacks, AFailingRowIsRecordedAndTheNextStillRuns) {
  TempDir dir;
  ScriptedClient relay(open_store(dir, "e", kE),
                       {{"personDevices",
                         [&](const json::Value& request) -> std::string {
                           // The answer depends on the person asked for, not on the order of the
                           // requests, so the test need not assume which change the store lists
                           // first.
                           const std::string person = *request.find("person")->if_string();
                           if (person == kP) return R"("err":"no such person","refused":"no")";
                           // Yet another key: noted, not failed.
                           json::Value ok;
                           ok.set("person", person);
                           ok.set("nickname", "quin.007");
                           // key_of(9) is neither the old key_of(3) nor the accepted key_of(4), so
                           // the directory has moved on once more since the user accepted.
                           ok.set("accountKey", hex_encode(key_of(9)));
                           ok.set("devices", json::Value(json::Array{}));
                           return R"("ok":)" + json::write(ok);
                         }}},
                       kNow);
  const std::string kR = person_id('d');
  must(store::remember_person(relay.store(), kP, key_of(1), std::string("pat.042")), "pin p");
  must(store::remember_person(relay.store(), kR, key_of(3), std::string("quin.007")), "pin r");
  must(store::record_key_change(relay.store(), kP, key_of(1), key_of(2), kNow), "change p");
  must(store::accept_key_change(relay.store(), kP, key_of(2), kNow), "accept p");
  must(store::record_key_change(relay.store(), kR, key_of(3), key_of(4), kNow), "change r");
  must(store::accept_key_change(relay.store(), kR, key_of(4), kNow), "accept r");
  SyncReport report;
  finish_take_backs(relay.client(), report);
  ASSERT_EQ(report.take_back_failures.size(), 1u);
  EXPECT_EQ(report.take_back_failures[0].first, kP);
  EXPECT_NE(report.take_back_failures[0].second.find("the directory does not hold"), std::string::npos)
      << report.take_back_failures[0].second;
  // Both people were looked up, so the refused one did not end the run.
  EXPECT_EQ(relay.requests_of("personDevices").size(), 2u);
  // The second change went through: nothing of it is left to take back.
  auto left = store::accepted_key_changes(relay.store());
  ASSERT_TRUE(left);
  // The refused change is still listed as accepted, which is what lets a later run try it again.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].person, kP);
}

}  // namespace
}  // namespace nolvane::core::net
