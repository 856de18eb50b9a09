// Relay operations against a small in-test relay that answers each request
// as the test scripts it. The flush: what a send carries, rows the room
// keeps answering Behind, held rows and refusals, a room that must be
// rejoined; putSetting's version.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/ops/settings_ops.h"
#include "core/ops/test_support.h"
#include "core/outbox/outbox.h"
#include "core/rooms/test_rooms.h"
#include "core/store/outbox.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "core/sync/sync_pass.h"

namespace nolvane::core::net {
namespace {

using namespace scripted;
using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using testing::kNow;
using testing::kRoom;

// A store with room r1 behind a client of a relay that answers "send" with
// `on_send`, an empty last page to "read", and {} to everything else.
class FlushTest : public ::testing::Test {
 protected:
  void start(std::function<std::string(const json::Value&, int)> on_send) {
    store::Store store = open_store(dir_, "a", person_id('a') + "/laptop-a1b2c3");
    make_room(store, kRoom, store::RoomRoles{.owner = person_id('a')});
    FakeRelay::Script script;
    script.on_request = [this, on_send](const json::Value& request) -> std::vector<Reply> {
      const std::string op = op_of(request);
      if (op == "send") return {text(answer_of(request, on_send(request, ++sends_)))};
      if (op == "putSetting") return {text(answer_of(request, put_setting_answer_))};
      if (op == "read") return {text(answer_of(request, R"("ok":{"entries":[],"more":false})"))};
      return {text(answer_of(request, R"("ok":{})"))};
    };
    relay_ = std::make_unique<FakeRelay>(std::move(script));
    auto client = RelayClient::create(client_store_of(std::move(store)), relay_->address());
    ASSERT_TRUE(client);
    client_ = std::make_unique<RelayClient>(std::move(*client));
    ASSERT_TRUE(client_->connect());
  }
  // A fresh store and relay, for each row of a table.
  void restart(std::function<std::string(const json::Value&, int)> on_send) {
    client_.reset();
    relay_.reset();
    sends_ = 0;
    std::filesystem::remove_all(dir_.path() / "a.db");
    start(std::move(on_send));
  }
  store::Store& store() { return **store_of(*client_, "test"); }
  void post(std::string id, std::int64_t at = kNow) {
    ASSERT_TRUE(outbox::enqueue_post(store(), kRoom, id, "text of " + id, {}, at));
  }
  std::vector<std::string> sent_ops() {
    std::vector<std::string> ops;
    for (const std::string& frame : relay_->seen().requests) ops.push_back(op_of(*json::parse(frame)));
    return ops;
  }

  TempDir dir_;
  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<RelayClient> client_;
  std::atomic<int> sends_ = 0;
  std::string put_setting_answer_ = R"("ok":{"version":1})";
};

TEST_F(FlushTest, APlainPostSendsOnlyRoomAndBytesAndARefusalFailsOnlyItsRow) {
  start([](const json::Value&, int n) {
    return n == 1 ? std::string(R"("err":"no","refused":"too big")") : std::string(R"("ok":{"seq":3})");
  });
  post("m1");
  post("m2", kNow + 1);
  SyncReport report;
  ASSERT_TRUE(flush_room_outbox(*client_, kRoom, report));
  const auto frames = relay_->seen().requests;
  ASSERT_EQ(frames.size(), 2u);
  const json::Value first = *json::parse(frames[0]);
  std::vector<std::string> keys;
  for (const auto& member : *first.if_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "id", "room", "t"}));
  EXPECT_EQ(report.failed_posts, std::vector<std::string>{"m1"});
  EXPECT_EQ(report.post_failures, (std::vector<std::pair<std::string, std::string>>{{"m1", "too big"}}));
  EXPECT_EQ(store::message_delivery(store(), "m2").value(), std::optional(store::Delivery::Sent));
}

TEST_F(FlushTest, ARowTheRoomKeepsAnsweringBehindIsSentFourTimesACycleThenTheFlushGivesUp) {
  start([](const json::Value&, int) {
    return std::string(R"("err":"old","refused":"stale","roomEpoch":"+999")");
  });
  post("m1");
  SyncReport report;
  auto flushed = flush_room_outbox(*client_, kRoom, report);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(),
            "the server sent something unexpected: the outbox of r1 does not settle; giving up");
  EXPECT_EQ(sends_.load(), kFlushCycles * kSendsPerRow);
  // Every Behind read the room before the row was sealed again.
  const auto ops = sent_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "read"), kFlushCycles * kSendsPerRow);
  EXPECT_EQ(outbox::pending_outbox(store(), kRoom)->size(), 1u);
  EXPECT_EQ(store::message_delivery(store(), "m1").value(), std::optional(store::Delivery::Waiting));
}

TEST_F(FlushTest, HeldRowsAreListedOnceAndSendNothingAndTheHoldSaturates) {
  start([](const json::Value&, int) { return std::string(R"("ok":{"seq":1})"); });
  post("m1");
  post("m2", kNow + 1);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const char* id : {"m1", "m2"}) {
    auto held = outbox::record_post_answer(store(), kRoom, id, outbox::outcome::PostingLimit{kMax});
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, outbox::OutboxSettlement(outbox::settlement::HeldUntil{kMax}));
  }
  SyncReport report;
  ASSERT_TRUE(flush_room_outbox(*client_, kRoom, report));
  EXPECT_TRUE(relay_->seen().requests.empty());
  EXPECT_EQ(report.posting_waits, (std::vector<std::pair<std::string, std::int64_t>>{{"r1", kMax}}));
}

TEST_F(FlushTest, ARoomToRejoinSendsNothingAndSaysSo) {
  start([](const json::Value&, int) { return std::string(R"("ok":{"seq":1})"); });
  post("m1");
  ASSERT_TRUE(store::set_must_rejoin(store(), kRoom));
  SyncReport report;
  ASSERT_TRUE(flush_room_outbox(*client_, kRoom, report));
  EXPECT_TRUE(relay_->seen().requests.empty());
  EXPECT_TRUE(report.must_rejoin);
  EXPECT_FALSE(report.repair_waiting);
}

// Sends with the client let go between steps: one post on its way at a
// time, in the outbox's order, each answer recorded as the flush records
// it; what only the flush sends is left to it.
TEST_F(FlushTest, ParkedSendsGoOneAtATimeInOrderAndLeaveToTheFlushWhatOnlyItSends) {
  using Step = ParkedStep;
  using store::Delivery;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto ok = [](const json::Value&, int n) { return R"("ok":{"seq":)" + std::to_string(n) + "}"; };
  struct Row {
    const char* name;
    std::function<std::string(const json::Value&, int)> on_send;
    std::function<void()> before;  // after m1 and m2 are queued
    std::vector<Step> steps;       // without the looks that found the answer still on its way
    std::vector<std::string> sent;
    std::pair<Delivery, Delivery> deliveries;  // of m1 and m2
    bool read = false;                         // the room was read
  };
  const Row rows[] = {
      {"two posts",
       ok,
       [] {},
       {Step::kSent, Step::kSettled, Step::kSent, Step::kSettled, Step::kIdle},
       {"m1", "m2"},
       {Delivery::Sent, Delivery::Sent}},
      {"a refusal fails its post only",
       [](const json::Value&, int n) {
         return n == 1 ? std::string(R"("err":"no","refused":"too big")") : std::string(R"("ok":{"seq":3})");
       },
       [] {},
       {Step::kSent, Step::kSettled, Step::kSent, Step::kSettled, Step::kIdle},
       {"m1", "m2"},
       {Delivery::Failed, Delivery::Sent}},
      {"a row the posting limit holds is passed over, as the flush does",
       ok,
       [this, kMax] {
         ASSERT_TRUE(outbox::record_post_answer(store(), kRoom, "m1", outbox::outcome::PostingLimit{kMax}));
       },
       {Step::kSent, Step::kSettled, Step::kIdle},
       {"m2"},
       {Delivery::Waiting, Delivery::Sent}},
      // The room must be read first: the flush's.
      {"a send whose answer was not seen",
       ok,
       [this] { ASSERT_TRUE(store::mark_sent_unanswered(store(), "m1")); },
       {Step::kFlushOwed},
       {},
       {Delivery::Waiting, Delivery::Waiting}},
      {"a room to rejoin",
       ok,
       [this] { ASSERT_TRUE(store::set_must_rejoin(store(), kRoom)); },
       {Step::kIdle},
       {},
       {Delivery::Waiting, Delivery::Waiting}},
      // Read and sealed again, then the flush's, within its bounds.
      {"Behind",
       [](const json::Value&, int) {
         return std::string(R"("err":"old","refused":"stale","roomEpoch":"+999")");
       },
       [] {},
       {Step::kSent, Step::kFlushOwed},
       {"m1"},
       {Delivery::Waiting, Delivery::Waiting},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart(row.on_send);
    post("m1");
    post("m2", kNow + 1);
    row.before();
    std::map<std::string, std::string> sealed;  // base64 bytes -> local id
    const auto waiting = outbox::pending_outbox(store(), kRoom);
    ASSERT_TRUE(waiting);
    for (const outbox::OutboxItem& item : *waiting) sealed[base64_encode(item.bytes)] = item.local_id;
    std::vector<Step> steps;
    for (int look = 0; look < 100'000 &&
                       (steps.empty() || (steps.back() != Step::kIdle && steps.back() != Step::kFlushOwed));
         ++look) {
      auto step = send_rows_parked(*client_, kRoom);
      ASSERT_TRUE(step) << step.error().to_string();
      if (*step == Step::kWaiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      steps.push_back(*step);
    }
    EXPECT_EQ(steps, row.steps);
    std::vector<std::string> sent;
    for (const std::string& frame : relay_->seen().requests) {
      const json::Value request = *json::parse(frame);
      if (op_of(request) == "send") sent.push_back(sealed[*request.find("bytes")->if_string()]);
    }
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(store::message_delivery(store(), "m1").value(), std::optional(row.deliveries.first));
    EXPECT_EQ(store::message_delivery(store(), "m2").value(), std::optional(row.deliveries.second));
    const auto ops = sent_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "read") > 0, row.read);
    EXPECT_TRUE(client_->parked_sends.empty());
  }
}

// A flush of a room whose post is on its way takes that post's answer
// first: nothing is sent twice, and what waits behind it follows it.
TEST_F(FlushTest, AFlushTakesTheAnswerOfTheRoomsSendOnItsWayAndSendsNoRowTwice) {
  start([](const json::Value&, int n) { return R"("ok":{"seq":)" + std::to_string(n) + "}"; });
  post("m1");
  post("m2", kNow + 1);
  auto step = send_rows_parked(*client_, kRoom);
  ASSERT_TRUE(step) << step.error().to_string();
  ASSERT_EQ(*step, ParkedStep::kSent);
  ASSERT_TRUE(client_->parked_sends.contains(kRoom));
  SyncReport report;
  ASSERT_TRUE(flush_room_outbox(*client_, kRoom, report));
  EXPECT_EQ(sends_.load(), 2);
  EXPECT_TRUE(client_->parked_sends.empty());
  EXPECT_EQ(store::message_delivery(store(), "m1").value(), std::optional(store::Delivery::Sent));
  EXPECT_EQ(store::message_delivery(store(), "m2").value(), std::optional(store::Delivery::Sent));
  EXPECT_TRUE(store::sent_unanswered(store(), kRoom)->empty());
  auto after = send_rows_parked(*client_, kRoom);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, ParkedStep::kIdle);
  EXPECT_EQ(sends_.load(), 2);
}

// The two ways a room goes, and the reason what waits in it fails with.
struct GoneRoom {
  const char* name;
  expected<void, store::StoreError> (*mark)(store::Store&, std::string_view, std::int64_t);
  std::string_view reason;
};
const GoneRoom kGoneRooms[] = {{"deleted", store::mark_room_deleted, store::kRoomDeletedReason},
                               {"left", store::mark_room_left, store::kRoomLeftReason}};

// The room goes while its first row is answered Behind: that row fails
// with the reason and the flush ends with it; marking the room gone failed
// the rows after it with the same reason, unsent.
TEST_F(FlushTest, ARoomGoneWhileARowWasBehindFailsThatRowAndEndsTheFlush) {
  for (const GoneRoom& row : kGoneRooms) {
    SCOPED_TRACE(row.name);
    // The client waits for the answer meanwhile, so the store is not in use.
    restart([this, &row](const json::Value&, int) {
      EXPECT_TRUE(row.mark(store(), kRoom, kNow));
      return std::string(R"("err":"old","refused":"stale","roomEpoch":"999")");
    });
    post("m1");
    post("m2", kNow + 1);
    SyncReport report;
    auto flushed = flush_room_outbox(*client_, kRoom, report);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().to_string(), "the server refused: " + std::string(row.reason));
    EXPECT_EQ(sends_.load(), 1);
    EXPECT_EQ(report.failed_posts, std::vector<std::string>{"m1"});
    EXPECT_EQ(report.post_failures,
              (std::vector<std::pair<std::string, std::string>>{{"m1", std::string(row.reason)}}));
    EXPECT_EQ(store::message_delivery(store(), "m1").value(), std::optional(store::Delivery::Failed));
    EXPECT_EQ(store::message_delivery(store(), "m2").value(), std::optional(store::Delivery::Failed));
    auto failed = outbox::failed_outbox_messages(store(), kRoom);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->size(), 2u);
    for (const outbox::FailedPost& post : *failed) EXPECT_EQ(post.failed_reason, row.reason);
  }
}

// A room marked gone fails what waits in it, so nothing waits there for
// ever, and takes no display name: no profile message is queued or sent.
TEST_F(FlushTest, ARoomMarkedGoneFailsItsWaitingPostsAndTakesNoDisplayName) {
  for (const GoneRoom& row : kGoneRooms) {
    SCOPED_TRACE(row.name);
    restart([](const json::Value&, int n) { return R"("ok":{"seq":)" + std::to_string(n) + "}"; });
    make_room(store(), "r2", store::RoomRoles{.owner = person_id('a')});
    post("m1");
    post("m2", kNow + 1);
    ASSERT_TRUE(row.mark(store(), kRoom, kNow));
    EXPECT_EQ(store::message_delivery(store(), "m1").value(), std::optional(store::Delivery::Failed));
    EXPECT_TRUE(store::waiting_outbox_rows(store(), kRoom)->empty());
    auto failed = outbox::failed_outbox_messages(store(), kRoom);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->size(), 2u);
    for (const outbox::FailedPost& post : *failed) EXPECT_EQ(post.failed_reason, row.reason);

    ASSERT_TRUE(publish_display_name(*client_, "Ann"));
    send_room_display_name(*client_, kRoom);
    EXPECT_EQ(sends_.load(), 1) << "the profile message of r2 alone";
    EXPECT_EQ(rooms::testing::count_rows(store(), "SELECT count(*) FROM outbox WHERE room = 'r2'"), 1);
    EXPECT_EQ(rooms::testing::count_rows(store(), "SELECT count(*) FROM outbox WHERE room = ?1", {kRoom}), 2);
    EXPECT_TRUE(client_->events().empty()) << "no error for the room that is gone";
  }
}

const std::string kNoVersion = "the server sent something unexpected: putSetting answered without a version";

TEST_F(FlushTest, PutSettingWritesFirstAndMovesThePlaceOnlyToItsNextVersion) {
  start([](const json::Value&, int) { return std::string(R"("ok":{"seq":1})"); });
  struct Row {
    const char* name;
    std::string answer;
    std::string error;  // empty: taken
    std::int64_t place;
  };
  const Row rows[] = {
      {"the place's next version moves it", R"("ok":{"version":1})", "", 1},
      // Another device wrote version 2, which a settings read still brings.
      {"a version past the next leaves the place", R"("ok":{"version":3})", "", 1},
      {"the next version again", R"("ok":{"version":2})", "", 2},
      {"a lower one leaves the place", R"("ok":{"version":1})", "", 2},
      {"a text", R"("ok":{"version":"9"})", kNoVersion, 2},
      {"negative", R"("ok":{"version":-1})", kNoVersion, 2},
      {"a fraction", R"("ok":{"version":9.5})", kNoVersion, 2},
      {"beyond 63 bits", R"("ok":{"version":9223372036854775808})", kNoVersion, 2},
      {"a refusal", R"("err":"too many settings")", "the server refused: too many settings", 2},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_setting_answer_ = row.answer;
    const json::Value value = json::Value(std::string("v") + std::to_string(++n));
    auto put = put_setting(*client_, "notify.rooms", value);
    if (row.error.empty()) {
      EXPECT_TRUE(put) << put.error().to_string();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().to_string(), row.error);
    }
    // The local value is written whatever the relay says.
    EXPECT_EQ(store::setting(store(), "notify.rooms").value(), std::optional(value));
    EXPECT_EQ(store::settings_sync_after(store()).value(), row.place);
  }
}

// The relay refuses some queued Welcomes: for good (a retired device, a
// private chat's stranger), or for now (its limit on stored Welcomes). No
// room's step fails; each refusal for good is told once, by the pass.
TEST(SendWelcome, AWelcomeRefusedForGoodIsDroppedAndToldOnceAndNoRoomStepFails) {
  const std::string retired = person_id('b') + "/old-desk";
  const std::string welcome = person_id('b') + "/laptop";
  const std::string stranger = person_id('c') + "/desk";
  const std::string limited = person_id('d') + "/desk";
  TempDir dir;
  store::Store s = open_store(dir, "a", person_id('a') + "/laptop-a1b2c3");
  const std::vector<std::string> rooms = {"r1", "r2", "r3"};
  for (const std::string& room : rooms) make_room(s, room, store::RoomRoles{.owner = person_id('a')});
  const std::pair<std::string, std::string> queued[] = {
      {"r1", retired}, {"r2", limited}, {"r2", welcome}, {"r3", stranger}};
  for (const auto& [room, to] : queued) {
    store::testing::exec(s.connection(),
                         "INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES (?1, 3, ?2, x'00')",
                         {room, to});
  }
  ScriptedClient relay(
      std::move(s),
      {{"read", [](const json::Value&) { return std::string(R"("ok":{"entries":[],"more":false})"); }},
       {"settings", [](const json::Value&) { return std::string(R"("ok":{"settings":[],"more":false})"); }},
       {"welcome",
        [&](const json::Value& request) -> std::string {
          const std::string to = *request.find("to")->if_string();
          if (to == retired) return R"("err":"no such device")";
          if (to == stranger) return R"("err":")" + to + R"( may not join this room")";
          if (to == limited) return R"("err":"slow down; try again in a moment","refused":"rate limit")";
          return R"("ok":{})";
        }}},
      kNow);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto report = sync_pass(relay.client());
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->refused_rooms, (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_EQ(report->welcomes_sent, pass == 1 ? 1u : 0u);
    std::vector<RoomIdentityReason> told;
    if (pass == 1) {
      told = {{"r1", retired, "no such device"}, {"r3", stranger, stranger + " may not join this room"}};
    }
    EXPECT_EQ(report->welcomes_dropped, told);
  }
  std::map<std::string, int> sent;
  for (const json::Value& request : relay.requests_of("welcome")) ++sent[*request.find("to")->if_string()];
  // The limited one is tried at every room's step; the others once.
  EXPECT_EQ(sent, (std::map<std::string, int>{{retired, 1}, {welcome, 1}, {stranger, 1}, {limited, 6}}));
  EXPECT_EQ(store::testing::count(relay.store().connection(), "SELECT count(*) FROM welcomes"), 1);
  EXPECT_EQ(relay.requests_of("confirm").size(), 2 * rooms.size());

  // A refusal not known to last stops the step and keeps the row.
  relay.set_handler("welcome",
                    [](const json::Value&) { return std::string(R"("err":"the relay is busy")"); });
  auto step = flush_and_confirm_room(relay.client(), "r1");
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "the server refused: the relay is busy");
  EXPECT_EQ(store::testing::count(relay.store().connection(), "SELECT count(*) FROM welcomes"), 1);
}

}  // namespace
}  // namespace nolvane::core::net
