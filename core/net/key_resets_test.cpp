// The who-started-over check and the unfinished take-backs against a scripted
// relay over real stores: when requests go out, what a failure leaves in the
// report and the client's hourly times.
#include "core/net/key_resets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/net/flush.h"
#include "core/net/test_answers.h"
#include "core/net/test_support.h"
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
using testing::kE;
using testing::kNow;
using testing::kP;
using testing::kQ;
using testing::must;
using testing::texts_of;

// Repeats one byte 32 times as the seed, so the same number gives the same key each time:
// key_of(1) pinned in one place equals key_of(1) answered in another, and key_of(2) differs from
// it.
Bytes key_of(char seed) {
  return crypto::ed25519_from_seed(Bytes(32, static_cast<std::uint8_t>(seed))).public_key;
}

// Key packages of any identities, made in `maker`'s MLS storage under their
// own signature keys: the room step does not look at vouches, and thousands of
// stores would be far too slow.
std::vector<Bytes> packages_of(store::Store& maker, const std::vector<std::string>& identities) {
  // Static, so the count runs on across calls and tests: an identity packaged for two rooms gets a
  // different signature key each time.
  static std::uint32_t made = 0;
  std::vector<Bytes> out;
  for (const std::string& identity : identities) {
    // A group takes each signature key once.
    Bytes seed(32, 0x44);
    ++made;
    // Writes the count into the first four seed bytes, lowest byte first: 258 gives 2, 1, 0, 0.
    // The other 28 bytes stay 0x44.
    for (int i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(made >> (8 * i));
    const crypto::Ed25519KeyPair pair = crypto::ed25519_from_seed(seed);
    const mls::Signer signer{pair.seed.copy(), pair.public_key};
    auto bundle =
        mls::new_key_package(maker.mls().storage(), signer, mls::basic_credential(identity), false, kNow);
    if (!bundle) throw std::runtime_error(bundle.error().text);
    out.push_back(mls::key_package_message(bundle->key_package));
  }
  return out;
}

// Puts `identities` into a new room of `e` as if this device's change adding them had been
// placed and read.
void room_with(store::Store& e, store::Store& maker, std::string_view room,
               const std::vector<std::string>& identities) {
  // The order matters: the change is queued, then marked as accepted by the relay, and only then
  // merged into the group. The local id carries the room's name, so two rooms in one store do not
  // share an id.
  make_room(e, room, store::RoomRoles{.owner = kQ});
  const std::string id = "add-" + std::string(room);
  must(outbox::enqueue_change(e, room, id, packages_of(maker, identities), {}, kNow), "add");
  must(outbox::record_post_answer(e, room, id, outbox::outcome::Accepted{1}), "placed");
  must(rooms::apply_own_key_change(e, room), "merge");
  // Takes the setup's own change out of the outbox, so the steps under test do not find it there.
  store::testing::exec(e.connection(), "DELETE FROM outbox WHERE local_id = ?1", {id});
}

// Builds only the "ok" member, without braces around it. `at` is the relay's time for the answer,
// which the tests expect to find stored as the checked-at time after a check that succeeds.
std::string resets(const std::vector<std::string>& people, std::int64_t at) {
  json::Value ok;
  json::Array list;
  for (const std::string& p : people) list.emplace_back(p);
  ok.set("people", json::Value(std::move(list)));
  ok.set("at", at);
  return R"("ok":)" + json::write(ok);
}

// The device list stays empty because these tests turn on the account key and the nickname alone.
std::string directory_entry(std::string_view person, const Bytes& key, std::string_view nickname) {
  json::Value ok;
  ok.set("person", person);
  ok.set("nickname", nickname);
  ok.set("accountKey", hex_encode(key));
  ok.set("devices", json::Value(json::Array{}));
  return R"("ok":)" + json::write(ok);
}

// 2,500 people make three requests of 1,000, 1,000 and 500. The test also covers what is shared
// between them: one `since` for the whole check and one stored time at its end.
TEST(CheckKeyResets, ManyPeopleGoInBatchesOfAThousandInOrder) {
  TempDir dir;
  store::Store maker = open_store(dir, "maker", kP + "/maker");
  std::size_t answered = 0;
  ScriptedClient relay(open_store(dir, "e", kE),
                       {{"keyResets",
                         [&](const json::Value&) {
                           // The middle batch answers the earliest time, which must win.
                           static const std::int64_t times[] = {9'000, 7'000, 8'000};
                           // The index stops at 2, so an unexpected fourth request would get 8,000
                           // again instead of reading past the array, and the count of requests
                           // below would then fail.
                           return resets({}, times[std::min<std::size_t>(answered++, 2)]);
                         }}},
                       kNow);
  std::vector<std::string> people;
  // Counts down, from 2500 (hex 9c4) to 1, so the people are added in descending order and the
  // ascending order asked for below cannot come from insertion. Padding to 32 digits makes text
  // order equal number order.
  for (int i = 0; i < 2500; ++i) people.push_back(fmt::format("{:032x}", 2500 - i));
  std::vector<std::string> identities;
  for (const std::string& p : people) identities.push_back(p + "/d");
  // A person in two rooms is asked for once; this person's other devices never.
  room_with(relay.store(), maker, "big", identities);
  // The first person now has the device d in both rooms and e in this one, which must still come
  // to one question.
  room_with(relay.store(), maker, "small", {people[0] + "/d", people[0] + "/e", kQ + "/laptop"});
  must(store::set_key_reset_checked_at(relay.store(), 55), "place");

  SyncReport report;
  check_key_resets(relay.client(), report);
  EXPECT_EQ(report.key_reset_error, std::nullopt);
  const auto sent = relay.requests_of("keyResets");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> asked;
  for (const json::Value& request : sent) {
    // Still 55 in the second and third batch: an answer's time must not become the `since` of the
    // batches after it.
    EXPECT_EQ(request.find("since")->if_unsigned(), 55u);
    // Joined in the order sent, so the comparison below checks the order across batches as well as
    // inside them. A person asked for twice would make 2,501 entries and fail it.
    for (std::string& p : texts_of(*request.find("people"))) asked.push_back(std::move(p));
  }
  EXPECT_EQ(texts_of(*sent[0].find("people")).size(), 1000u);
  EXPECT_EQ(texts_of(*sent[1].find("people")).size(), 1000u);
  EXPECT_EQ(texts_of(*sent[2].find("people")).size(), 500u);
  std::ranges::sort(people);
  EXPECT_EQ(asked, people);
  // The batches answered 9,000, 7,000 and 8,000. The smallest is kept because it is where the next
  // check starts: from 9,000 it would pass over what happened to the second batch's people after
  // 7,000.
  EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 7'000);
  EXPECT_FALSE(relay.client().directory_refresh_due());
}

// The relay names the same person in each row, so being named is not enough. What decides is the
// directory's account key compared with the one remembered here.
TEST(CheckKeyResets, OnlyAKnownKeyThatDiffersIsAChange) {
  struct Row {
    const char* name;
    std::optional<Bytes> known;
    Bytes answered;
    bool changed;
  };
  const Row rows[] = {
      {"a new key", key_of(1), key_of(2), true},
      {"the same key", key_of(1), key_of(1), false},
      {"nothing known to compare", std::nullopt, key_of(2), false},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter gives each row its own pair of stores, so no pin or recorded change carries over
    // from the row before.
    store::Store maker = open_store(dir, "m" + std::to_string(++n), kP + "/maker");
    ScriptedClient relay(
        open_store(dir, "e" + std::to_string(n), kE),
        {{"keyResets", [&](const json::Value&) { return resets({kP}, 40); }},
         {"personDevices", [&](const json::Value&) { return directory_entry(kP, row.answered, "pat.042"); }}},
        kNow);
    room_with(relay.store(), maker, "r", {kP + "/d1"});
    // Without a known key nothing is remembered, which leaves the check with no key to compare the
    // answer to.
    if (row.known) must(store::remember_person(relay.store(), kP, *row.known, std::string("pat.042")), "pin");
    SyncReport report;
    check_key_resets(relay.client(), report);
    EXPECT_EQ(report.key_reset_error, std::nullopt);
    EXPECT_EQ(report.changed_keys, row.changed ? std::vector<std::string>{kP} : std::vector<std::string>{});
    auto waiting = store::unaccepted_key_changes(relay.store());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->size(), row.changed ? 1u : 0u);
    // The time moves to 40 in all three rows, since a check that finds no change is still a
    // finished check.
    EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 40);
  }
}

// One hour covers both steps: after a refused check neither the check nor the take-back sends
// again at 3,500 s, and the check goes out again at 3,700 s.
TEST(CheckKeyResets, AFailedCheckWaitsAnHourAndTheTakeBacksStillRun) {
  TempDir dir;
  store::Store maker = open_store(dir, "maker", kP + "/maker");
  ScriptedClient relay(open_store(dir, "e", kE),
                       {{"keyResets", [&](const json::Value&) { return std::string(R"("err":"busy")"); }}},
                       kNow);
  room_with(relay.store(), maker, "r", {kP + "/d1"});
  must(store::remember_person(relay.store(), kP, key_of(1), std::string("pat.042")), "pin");
  // Recorded first and accepted after, which leaves an accepted change behind. That is what gives
  // the take-back step something to do.
  must(store::record_key_change(relay.store(), kP, key_of(1), key_of(2), kNow), "change");
  must(store::accept_key_change(relay.store(), kP, key_of(2), kNow), "accept");
  must(store::set_key_reset_checked_at(relay.store(), 55), "place");

  SyncReport report;
  run_key_reset_steps(relay.client(), report);
  ASSERT_TRUE(report.key_reset_error);
  EXPECT_NE(report.key_reset_error->find("the relay refused the key reset check: busy"), std::string::npos)
      << *report.key_reset_error;
  EXPECT_EQ(relay.requests_of("personDevices").size(), 1u);  // the take-back
  // A refused check must leave the old time in place, so that the next one asks from 55 again and
  // misses nothing in between.
  EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 55);

  // 3,500 s is just short of the hour. The further 200 s below make 3,700 s, just past it.
  relay.clock().advance(std::chrono::seconds(3500));
  run_key_reset_steps(relay.client(), report);
  EXPECT_EQ(relay.requests_of("keyResets").size(), 1u);
  EXPECT_EQ(relay.requests_of("personDevices").size(), 1u);
  relay.clock().advance(std::chrono::seconds(200));
  run_key_reset_steps(relay.client(), report);
  EXPECT_EQ(relay.requests_of("keyResets").size(), 2u);
}

// The room holds no one but this device, so there is no person to ask about. The script is empty
// because no request is expected.
TEST(CheckKeyResets, NobodyToAskSendsNothingAndCountsAsDone) {
  TempDir dir;
  ScriptedClient relay(open_store(dir, "e", kE), {}, kNow);
  make_room(relay.store(), "alone", store::RoomRoles{.owner = kQ});
  must(store::set_key_reset_checked_at(relay.store(), 77), "place");
  // Checked beforehand so that the last expectation means something: it is this run that turns the
  // due check into a done one.
  ASSERT_TRUE(relay.client().directory_refresh_due());
  SyncReport report;
  run_key_reset_steps(relay.client(), report);
  EXPECT_TRUE(relay.requests_of("keyResets").empty());
  EXPECT_EQ(report.key_reset_error, std::nullopt);
  EXPECT_TRUE(report.changed_keys.empty());
  // With no request there is no relay time to store, so the old 77 stays.
  EXPECT_EQ(*store::key_reset_checked_at(relay.store()), 77);
  EXPECT_FALSE(relay.client().directory_refresh_due());
}

// A start-over puts every old device of the person into the removals of
// their rooms. The read that first lists them checks the person's key before
// the removal is carried out, so the change is recorded with the room that
// held the person even though no room holds a device of the person after it.
TEST(CheckRemovedPeople, ARemovalReadBeforeTheNewKeyIsMetRecordsTheChangeForTheRoom) {
  struct Row {
    const char* name;
    // What the relay's read gives as the room's removals.
    std::vector<std::string> removals;
    // Removals stored before the read. An identity already among them is not new, so its person's
    // key is not asked for again.
    std::vector<std::string> listed_before;
    bool waiting_before;    // a new key of the person already waits
    std::string directory;  // the personDevices answer
    // How many personDevices requests the read must cause.
    std::size_t asked;
    bool reported;  // in changed_keys
    // The rooms noted for the person afterwards. This can be filled without a report, as in the
    // row where the new key was already waiting.
    std::vector<std::string> take_back_rooms;
  };
  const std::string kD1 = kP + "/d1";
  const std::string kNewKey = directory_entry(kP, key_of(2), "pat.042");
  const Row rows[] = {
      {"a new key: recorded for the room", {kD1}, {}, false, kNewKey, 1, true, {"r"}},
      {"the same key: nothing", {kD1}, {}, false, directory_entry(kP, key_of(1), "pat.042"), 1, false, {}},
      {"a new key waiting: not asked; the removal notes the room", {kD1}, {}, true, kNewKey, 0, false, {"r"}},
      {"listed at an earlier read: not asked again", {kD1}, {kD1}, false, kNewKey, 0, false, {}},
      {"a device without a leaf here: not asked", {kP + "/d9"}, {}, false, kNewKey, 0, false, {}},
      {"this device's own person: not asked", {kQ + "/laptop"}, {}, false, kNewKey, 0, false, {}},
      {"a refusing directory: the read goes on", {kD1}, {}, false, R"("err":"busy")", 1, false, {}},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store::Store maker = open_store(dir, "m" + std::to_string(++n), kP + "/maker");
    // The read brings no entries, only the row's removals. Any send is refused, so a removal this
    // device tries to carry out is not accepted, and the read must succeed all the same.
    ScriptedClient relay(
        open_store(dir, "e" + std::to_string(n), kE),
        {{"read",
          [&](const json::Value&) {
            json::Array removals;
            for (const std::string& identity : row.removals) removals.emplace_back(identity);
            json::Value ok;
            ok.set("entries", json::Value(json::Array{}));
            ok.set("removals", json::Value(std::move(removals)));
            // Ends the read after this one answer.
            ok.set("more", false);
            return R"("ok":)" + json::write(ok);
          }},
         {"personDevices", [&](const json::Value&) { return row.directory; }},
         {"send", [](const json::Value&) { return std::string(R"("err":"busy","refused":"busy")"); }}},
        kNow);
    // The person's only leaf here is d1, which is why the row with d9 asks nothing. The laptop
    // belongs to this device's own person.
    room_with(relay.store(), maker, "r", {kD1, kQ + "/laptop"});
    // Key 1 is the pin that the directory answers are measured against: key 2 is a change, key 1
    // is none.
    must(store::remember_person(relay.store(), kP, key_of(1), std::string("pat.042")), "pin");
    must(store::set_room_removals(relay.store(), "r", row.listed_before), "listed");
    // The change waits before the read starts, so the read has nothing new to report but must
    // still note the room.
    if (row.waiting_before)
      must(store::note_new_account_key(relay.store(), kP, key_of(1), key_of(2), kNow), "new");

    SyncReport report;
    auto read = read_and_repair_room(relay.client(), "r", report);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(relay.requests_of("personDevices").size(), row.asked);
    EXPECT_EQ(report.changed_keys, row.reported ? std::vector<std::string>{kP} : std::vector<std::string>{});
    // A change waits either because this read found it or because it was there before. In both
    // cases exactly one is expected, not a second for the same person.
    const bool waiting = row.reported || row.waiting_before;
    EXPECT_EQ(store::unaccepted_key_changes(relay.store()).value().size(), waiting ? 1u : 0u);
    EXPECT_EQ(store::take_back_rooms(relay.store(), kP).value(), row.take_back_rooms);
  }
}

// Two accepted changes are worked through in one run: the directory refuses the first person and
// answers for the second. The refusal must cost only its own row.
TEST(FinishTakeBacks, AFailingRowIsRecordedAndTheNextStillRuns) {
  TempDir dir;
  ScriptedClient relay(open_store(dir, "e", kE),
                       {{"personDevices",
                         [&](const json::Value& request) -> std::string {
                           const std::string person = *request.find("person")->if_string();
                           if (person == kP) return R"("err":"no such person","refused":"no")";
                           // Yet another key: noted, not failed.
                           json::Value ok;
                           ok.set("person", person);
                           ok.set("nickname", "quin.007");
                           // Key 9 is neither the old key 3 nor the accepted key 4 of this person.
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
  // The failure text must carry the directory's refusal, not just the fact that the row failed.
  EXPECT_NE(report.take_back_failures[0].second.find("the directory does not hold"), std::string::npos)
      << report.take_back_failures[0].second;
  // One request for each row: the refused one is not repeated within the run, and the other is
  // still sent.
  EXPECT_EQ(relay.requests_of("personDevices").size(), 2u);
  // The second change went through: nothing of it is left to take back.
  auto left = store::accepted_key_changes(relay.store());
  ASSERT_TRUE(left);
  // The refused row stays among the accepted changes, so its take-back is still on record after
  // the run.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].person, kP);
}

}  // namespace
}  // namespace nolvane::core::net
