// Two people with three devices chatting through a real nolvane-relay, the
// devices moving only through sync passes: posts and edits, a large file
// kept through a cut download and opened without keeping, membership
// changes with a person starting over, history handed to a new device and
// to one away too long (a cut ask sent again), and a relay killed mid-pass.
// After each flow every store holds the same messages in the same order.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/transfers.h"
#include "core/ops/asks.h"
#include "core/ops/private_chat.h"
#include "core/ops/remove_leave.h"
#include "core/ops/roles_ops.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/rooms/groups.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/sync/deliver.h"
#include "core/sync/flush.h"
#include "core/sync/sync_pass.h"
#include "crypto/random.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using records::MessageContent;
namespace fs = std::filesystem;

bool in_room(Member& m, std::string_view room, const Member& who) {
  return store::is_room_member(m.store(), room, who.identity).value();
}

class SyncFlows : public ::testing::Test {
 protected:
  void SetUp() override { t_ = std::make_unique<ThreeDevices>(); }

  // Each device's first pass publishes its key packages. A1 opens R and adds
  // `joiners`, who join from their Welcomes in their own passes.
  void open_room_with(std::string_view room, const std::vector<Member*>& joiners) {
    t_->passes({&a1(), &a2(), &b1()});
    t_->open_room(a1(), room, "Kitchen");
    t_->add(a1(), room, std::vector<const Member*>(joiners.begin(), joiners.end()));
    t_->pass_until(
        joiners,
        [&] { return std::ranges::all_of(joiners, [&](Member* m) { return t_->joined(*m, room); }); },
        "the joins of " + std::string(room));
  }

  // Two rounds of passes of all three: what one sent, the others have read.
  void settle(const std::vector<Member*>& devices) {
    t_->passes(devices);
    t_->passes(devices);
  }

  // A1's passes prepare `count` answers; the exchange uploads and answers
  // each, as the application's would. `rooms` gets the room of each, `taken`
  // the uploads.
  void answer_asks(std::size_t count, std::multiset<std::string>& rooms,
                   std::vector<net::AnswerUpload>* taken = nullptr) {
    t_->pass_until({&a1()}, [&] { return a1().client->answer_uploads.size() >= count; }, "A1's answers");
    ASSERT_EQ(a1().client->answer_uploads.size(), count);
    for (const net::AnswerUpload& upload : a1().client->answer_uploads) {
      rooms.insert(upload.room);
      ASSERT_TRUE(upload.key);
      ASSERT_TRUE(net::http_upload(*a1().client, upload.address, upload.token, upload.path, upload.size));
      json::Value answer;
      answer.set("ask", upload.ask);
      answer.set("blob", upload.blob);
      answer.set("key", base64_encode(*upload.key));
      ok_of(*a1().client, "answer", std::move(answer));
    }
    for (const fs::path& temp : a1().client->answer_temp_files) files::remove_file_if_present(temp);
    if (taken != nullptr) *taken = std::move(a1().client->answer_uploads);
    a1().client->answer_uploads.clear();
    a1().client->answer_temp_files.clear();
  }

  // A2's passes queue `count` answers; each download matches its size and
  // hash and is taken in. `rooms` gets the room of each, `taken` the answers.
  void take_answers_in(std::size_t count, std::multiset<std::string>& rooms,
                       std::vector<net::ReceivedAnswer>* taken = nullptr) {
    t_->pass_until({&a2()}, [&] { return a2().client->received_answers.size() >= count; }, "A2's answers");
    ASSERT_EQ(a2().client->received_answers.size(), count);
    for (const net::ReceivedAnswer& ready : a2().client->received_answers) {
      SCOPED_TRACE(ready.room);
      rooms.insert(ready.room);
      const std::uint64_t size = files::sealed_length(ready.plain_size);
      ASSERT_TRUE(net::http_download(*a2().client, ready.address, ready.token, ready.path, size));
      EXPECT_EQ(fs::file_size(ready.path), size);
      EXPECT_EQ(*files::hash_file(ready.path), ready.sha256);
      snapshot::HistoryAnswer history{
          ready.room,
          ready.path,
          ready.key.copy(),
          ready.sha256,
          size,
          {ready.asked_from, ready.asked_to},
          {ready.from.value_or(ready.asked_from), ready.to.value_or(ready.asked_to)}};
      auto parsed = snapshot::parse_history_answer(a2().store(), history);
      EXPECT_TRUE(parsed) << parsed.error().to_string();
    }
    for (const fs::path& temp : a2().client->received_answer_temp_files) files::remove_file_if_present(temp);
    if (taken != nullptr) *taken = std::move(a2().client->received_answers);
    a2().client->received_answers.clear();
    a2().client->received_answer_temp_files.clear();
  }

  Member& a1() { return t_->a1_; }
  Member& a2() { return t_->a2_; }
  Member& b1() { return t_->b1_; }
  std::vector<Member*> all() { return {&a1(), &a2(), &b1()}; }

  // A clock a test may give a client; made first, it outlives the clients.
  ManualClock clock_;
  std::unique_ptr<ThreeDevices> t_;
};

TEST_F(SyncFlows, PostsRepliesEditsDeletionsReactionsAndReadMarksFromAllThree) {
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  for (Member* m : all()) {
    SCOPED_TRACE(m->identity);
    EXPECT_EQ(store::room_members(m->store(), kRoom).value().size(), 3u);
  }

  const std::string hello = t_->post(a1(), kRoom, "hello from the first desk");
  t_->passes({&b1()});
  const std::string reply = t_->post(b1(), kRoom, "hi back from the phone", hello);
  const std::string laptop = t_->post(a2(), kRoom, "the laptop joins in");
  const std::string oops = t_->post(b1(), kRoom, "a message sent too soon");
  ASSERT_NO_THROW(settle(all()));

  t_->queue(a1(), kRoom,
            MessageContent{
                MessageContent::Edit{records::new_message_id(), hello, "hello from the desk, edited", {}}});
  t_->queue(b1(), kRoom, MessageContent{MessageContent::Delete{records::new_message_id(), oops}});
  t_->queue(a2(), kRoom, MessageContent{MessageContent::React{records::new_message_id(), reply, "+1"}});
  t_->queue(b1(), kRoom, MessageContent{MessageContent::React{records::new_message_id(), hello, "tada"}});
  for (Member* m : all()) {
    t_->queue(*m, kRoom, MessageContent{MessageContent::Seen{records::new_message_id(), laptop}});
  }
  std::vector<net::SyncReport> reports;
  for (int round = 0; round < 2; ++round) {
    for (Member* m : all()) reports.push_back(t_->pass(*m));
  }
  for (const net::SyncReport& report : reports) {
    EXPECT_TRUE(report.refused_rooms.empty()) << report.refused_rooms[0].second;
    EXPECT_TRUE(report.unreadable_entries.empty()) << report.unreadable_entries[0].second;
    EXPECT_TRUE(report.failed_posts.empty());
    EXPECT_FALSE(report.must_rejoin);
    EXPECT_FALSE(report.repair_waiting);
  }

  EXPECT_EQ(t_->differences(kRoom, all(), 4), "");
  const std::vector<std::string> view = t_->room_view(b1(), kRoom);
  ASSERT_GE(view.size(), 4u);
  EXPECT_NE(view[0].find("\"hello from the desk, edited\""), std::string::npos) << view[0];
  EXPECT_NE(view[0].find("first \"hello from the first desk\""), std::string::npos) << view[0];
  EXPECT_NE(view[0].find("tada"), std::string::npos) << view[0];
  EXPECT_NE(view[1].find("reply \"" + hello + "\""), std::string::npos) << view[1];
  EXPECT_NE(view[1].find("+1"), std::string::npos) << view[1];
  EXPECT_NE(view[3].find(" deleted"), std::string::npos) << view[3];
  for (Member* m : all()) {
    SCOPED_TRACE(m->identity);
    EXPECT_EQ(outbox::pending_outbox(m->store(), kRoom).value().size(), 0u);
  }
}

// A1's clock is two minutes behind. B asks, A answers once it has read the
// question, B asks again: every store, A1's too, reads the answer between
// the two questions, each post dated by the relay.
TEST_F(SyncFlows, AnAnswerFromAClockBehindStandsAfterTheQuestionOnEveryDevice) {
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  clock_.set_ms(now_of(a1()) - 2 * 60 * 1000);
  ASSERT_NO_THROW(t_->speak_through(a1(), t_->server(), net::ClientOptions{.clock = &clock_}));

  t_->post(b1(), kRoom, "the question");
  t_->pass_until(
      {&a1()}, [&] { return store::room_messages(a1().store(), kRoom).value().size() == 1; },
      "the question on A1");
  t_->post(a1(), kRoom, "the answer");
  t_->pass_until(
      {&b1()}, [&] { return store::room_messages(b1().store(), kRoom).value().size() == 2; },
      "the answer on B1");
  t_->post(b1(), kRoom, "the next question");
  ASSERT_NO_THROW(settle(all()));

  EXPECT_EQ(t_->differences(kRoom, all(), 3), "");
  const std::vector<store::StoredMessage> on_a1 = store::room_messages(a1().store(), kRoom).value();
  std::vector<std::string> texts;
  for (const store::StoredMessage& m : on_a1) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"the question", "the answer", "the next question"}));
}

TEST_F(SyncFlows, ALargeFileIsKeptThroughACutDownloadAndOpenedWithoutKeeping) {
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  const Bytes bytes = crypto::random_bytes_or_throw(20u << 20, "file");
  const fs::path source = t_->folder() / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto in = net::upload_room_file(*b1().client, kRoom, source, "big.bin", "application/octet-stream");
  ASSERT_TRUE(in) << in.error().to_string();
  const std::string id = t_->post(b1(), kRoom, "the whole recording", std::nullopt, {*in});
  ASSERT_NO_THROW(settle(all()));

  // A2 keeps it; the first download is cut and the second goes on from there.
  net::live::TcpProxy proxy(t_->relay().port());
  t_->speak_through(a2(), proxy.address());
  const std::vector<store::MessageFile> listed = store::message_files(a2().store(), id).value();
  ASSERT_EQ(listed.size(), 1u);
  const store::MessageFile& file = listed[0];
  const fs::path kept = files::kept_file_path(a2().store(), kRoom, file.file_ref).value();
  const fs::path part = files::join_file_name(kept, ".part");
  proxy.cut_to_client_after(8u << 20);
  auto cut = net::fetch_kept_file(*a2().client, kRoom, file);
  ASSERT_FALSE(cut);
  ASSERT_TRUE(fs::exists(part)) << "the part stays for the next call";
  const auto had = fs::file_size(part);
  EXPECT_GT(had, 0u);
  const auto before = proxy.sent_to_client();
  auto resumed = net::fetch_kept_file(*a2().client, kRoom, file);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_LT(proxy.sent_to_client() - before,
            static_cast<std::int64_t>(files::sealed_length(bytes.size()) - had + 65536))
      << "only the rest was sent";
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(hex_encode(files::hash_file(kept).value()), file.sha256);
  EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
      store::file_keep_state(a2().store(), kRoom, file.file_ref).value().value));

  // A1 keeps nothing and opens the file all the same.
  for (const auto kind : {files::FileKind::Photo, files::FileKind::Other}) {
    ASSERT_TRUE(files::set_keep_time(a1().store(), kind, files::KeepTime::Days0));
  }
  const std::vector<store::MessageFile> at_a1 = store::message_files(a1().store(), id).value();
  ASSERT_EQ(at_a1, listed);
  const fs::path opened = t_->folder() / "opened.bin";
  auto fetched = net::fetch_room_file(*a1().client, kRoom, opened, at_a1[0]);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(read_file(opened), bytes);
  EXPECT_FALSE(fs::exists(files::kept_file_path(a1().store(), kRoom, file.file_ref).value()));

  ASSERT_NO_THROW(settle(all()));
  EXPECT_EQ(t_->differences(kRoom, all(), 1), "");
}

TEST_F(SyncFlows, RolesRemovalALeaveAPrivateChatAndAPersonStartingOver) {
  constexpr std::string_view kSecond = "garden";
  constexpr std::string_view kChat = "pc-ab";
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  t_->open_room(a1(), kSecond, "Garden");
  t_->add(a1(), kSecond, {&a2(), &b1()});
  t_->pass_until(
      {&a2(), &b1()}, [&] { return t_->joined(a2(), kSecond) && t_->joined(b1(), kSecond); },
      "the joins of the garden");
  const std::string b = b1().person_id();

  // A1 makes B an admin of R; every device, the two that joined from
  // Welcomes too, takes the new record in and notes no role failure.
  auto made_admin = net::change_room_roles(*a1().client, kRoom,
                                           [&](records::RoleRecord::Ordinary& roles) { roles.admins = {b}; });
  ASSERT_TRUE(made_admin) << made_admin.error().to_string();
  ASSERT_NO_THROW(settle(all()));
  for (Member* m : all()) {
    SCOPED_TRACE(m->identity);
    const auto roles = store::room_roles(m->store(), kRoom).value();
    ASSERT_TRUE(roles);
    EXPECT_EQ(roles->owner, a1().person_id());
    EXPECT_EQ(roles->admins, std::vector<std::string>{b});
    EXPECT_EQ(store::room_role_failures(m->store(), kRoom).value(), std::nullopt);
  }

  // B1 is removed from S; its pass marks S left and reports nothing refused.
  t_->post(b1(), kSecond, "before I go");
  auto removed = net::remove_member_on_relay(*a1().client, kSecond, {b1().identity});
  ASSERT_TRUE(removed) << removed.error().to_string();
  const net::SyncReport b_report = t_->pass(b1());
  EXPECT_TRUE(b_report.refused_rooms.empty()) << b_report.refused_rooms[0].second;
  EXPECT_TRUE(store::has_left_room(b1().store(), kSecond).value());
  ASSERT_NO_THROW(settle(all()));
  EXPECT_FALSE(in_room(a2(), kSecond, b1()));
  t_->post(a2(), kSecond, "just the two of us");
  ASSERT_NO_THROW(settle(all()));
  EXPECT_EQ(t_->differences(kSecond, {&a1(), &a2()}, 2), "");

  // A1 and B1 open a private chat; B1 joins in its pass.
  auto info = rooms::create_private_chat(a1().store(), kChat, a1().person_id(), b);
  ASSERT_TRUE(info) << info.error().message();
  auto opened = net::open_private_chat(*a1().client, kChat, *info, b, kRoom, t_->devices_of(a1(), b));
  ASSERT_TRUE(opened) << opened.error().to_string();
  t_->pass_until({&b1()}, [&] { return t_->joined(b1(), kChat); }, "B1's join of the private chat");

  // A2 leaves R for A: the relay lets the owner go only once another holds R.
  t_->post(a2(), kRoom, "handing over");
  auto handed = net::change_room_roles(*a1().client, kRoom, [&](records::RoleRecord::Ordinary& roles) {
    roles.owner = b;
    roles.admins = {a1().person_id()};
  });
  ASSERT_TRUE(handed) << handed.error().to_string();
  ASSERT_NO_THROW(settle(all()));
  EXPECT_EQ(t_->differences(kRoom, all(), 1), "");
  auto left = net::leave_room_on_relay(*a2().client, kRoom);
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_TRUE(store::has_left_room(a2().store(), kRoom).value());
  ASSERT_NO_THROW(settle(all()));
  EXPECT_TRUE(store::has_left_room(a1().store(), kRoom).value()) << "A left with all its devices";
  EXPECT_FALSE(in_room(b1(), kRoom, a1()));
  EXPECT_FALSE(in_room(b1(), kRoom, a2()));

  // B starts over. A1's first pass after a reconnect records the key change.
  Member b_again = t_->start_over_b("tablet-0f1e2d");
  t_->pass(b_again);
  t_->reconnect(a1());
  const net::SyncReport noticed = t_->pass(a1());
  EXPECT_EQ(noticed.changed_keys, std::vector<std::string>{b});
  const std::vector<store::KeyChange> waiting = store::unaccepted_key_changes(a1().store()).value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].person, b);
  EXPECT_FALSE(in_room(a1(), kChat, b_again));

  // The relay listed B's old device in the chat's removals at the reset, and
  // that pass carried the removal out; A1 reads it back in a later read.
  EXPECT_EQ(noticed.removals_made, (std::vector<net::RoomIdentity>{{std::string(kChat), b1().identity}}));

  // A accepts it in the store; the next pass after a reconnect takes the new
  // device into the chat the old one was in, and not into S, which B was
  // removed from before starting over.
  ASSERT_TRUE(store::accept_key_change(a1().store(), b, waiting[0].new_key, *store::now_ms(a1().store())));
  t_->reconnect(a1());
  const net::SyncReport took_back = t_->pass(a1());
  EXPECT_TRUE(took_back.take_back_failures.empty()) << took_back.take_back_failures[0].second;
  EXPECT_TRUE(in_room(a1(), kChat, b_again));
  EXPECT_FALSE(in_room(a1(), kSecond, b_again));
  EXPECT_FALSE(in_room(a1(), kChat, b1()));
  EXPECT_TRUE(store::accepted_key_changes(a1().store()).value().empty()) << "the take-back is finished";
  t_->pass_until({&b_again}, [&] { return t_->joined(b_again, kChat); }, "the new device's join");

  t_->post(a1(), kChat, "welcome back");
  t_->pass(b_again);
  t_->post(b_again, kChat, "glad to be here again");
  ASSERT_NO_THROW(settle({&a1(), &b_again}));
  EXPECT_EQ(t_->differences(kChat, {&a1(), &b_again}, 2), "");
}

TEST_F(SyncFlows, ANewDeviceGetsTheRoomsHistoryFromItsSibling) {
  ASSERT_NO_THROW(open_room_with(kRoom, {&b1()}));
  constexpr int kMessages = 200;
  // Turns of ten: each turn's first post finds the room moved on.
  for (int i = 0; i < kMessages; ++i) {
    Member& from = (i / 10) % 2 == 0 ? a1() : b1();
    t_->post(from, kRoom, fmt::format("message {} from {}", i, from.identity));
  }
  ASSERT_NO_THROW(settle({&a1(), &b1()}));

  // A2 is added; it cannot read what came before its first place.
  t_->add(a1(), kRoom, {&a2()});
  const std::uint64_t first = store::next_seq(a1().store(), kRoom).value();
  t_->pass_until({&a2()}, [&] { return t_->joined(a2(), kRoom); }, "A2's join");
  EXPECT_EQ(store::room_messages(a2().store(), kRoom).value().size(), 0u);
  auto ask = net::send_history_ask(*a2().client, kRoom, 0, first);
  ASSERT_TRUE(ask) << ask.error().to_string();
  a2().client->asked_gaps.insert({std::string(kRoom), 0, first});

  // A1's pass prepares the answer; the exchange uploads it and answers.
  std::multiset<std::string> rooms;
  std::vector<net::AnswerUpload> uploads;
  answer_asks(1, rooms, &uploads);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].ask, *ask);

  // A2's pass makes the answer ready; the exchange downloads it and takes it in.
  std::vector<net::ReceivedAnswer> answers;
  take_answers_in(1, rooms, &answers);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].room, kRoom);
  EXPECT_EQ(answers[0].asked_from, 0u);
  EXPECT_EQ(answers[0].asked_to, first);
  EXPECT_EQ(t_->differences(kRoom, all(), kMessages), "");

  // A2 reads on through its passes.
  t_->post(b1(), kRoom, "can you see all of it");
  ASSERT_NO_THROW(settle(all()));
  t_->post(a2(), kRoom, "every word");
  ASSERT_NO_THROW(settle(all()));
  EXPECT_EQ(t_->differences(kRoom, all(), kMessages + 2), "");
}

// The relay dies after it placed A1's post and key change and before their
// answers left the proxy, while B1's pass waits on a read. Restarted on the
// same data and port, one pass each loses and repeats nothing.
TEST_F(SyncFlows, ARelayKilledBeforeItsAnswersLeftLosesNothingAndRepeatsNothing) {
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  net::live::TcpProxy proxy(t_->relay().port());
  proxy.match({"/connect"});
  // Answers the proxy holds are waited for a few seconds only.
  net::ClientOptions options;
  options.limits.answer = std::chrono::milliseconds(3'000);
  t_->speak_through(a1(), proxy.address(), options);
  t_->speak_through(b1(), proxy.address(), options);
  t_->passes(all());
  // Events the application has not taken yet wait in B1's queue.
  const std::vector<net::RelayEvent> waiting = {
      net::event::Work{}, net::event::Pair{net::PairEnded{"cancelled"}, "p1", "t1"}, net::event::Work{}};
  for (const net::RelayEvent& event : waiting) b1().client->events().push_back(event);

  // A1 posts; then its key change goes out and its answer is held.
  const std::uint64_t before = store::next_seq(a2().store(), kRoom).value();
  const std::string post_id = t_->post(a1(), kRoom, "sent as the lights went out");
  const std::string change_id = records::new_message_id();
  ASSERT_TRUE(outbox::enqueue_change(a1().store(), kRoom, change_id, {}, {}, *store::now_ms(a1().store())));
  const std::uint64_t epoch = rooms::room_group_epoch(a1().store(), kRoom).value();
  proxy.hold_to_client(true);
  std::thread a1_flush([&] { (void)net::flush_and_confirm_room(*a1().client, kRoom); });
  auto placed = [&](std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (read_page(a2(), kRoom, static_cast<std::int64_t>(before)).entries.size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(placed(2)) << "the relay placed the post and the key change";
  std::optional<expected<net::SyncReport, net::NetError>> b1_failed;
  std::thread b1_pass([&] { b1_failed = net::sync_pass(*b1().client); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t_->relay().kill_hard();
  a1_flush.join();
  b1_pass.join();
  EXPECT_EQ(*store::sent_unanswered(a1().store(), kRoom), std::vector<std::string>{change_id});
  ASSERT_TRUE(b1_failed);
  EXPECT_FALSE(*b1_failed) << "B1's pass ends with the connection";
  proxy.hold_to_client(false);
  ASSERT_TRUE(t_->relay().restart());
  for (Member* m : all()) ASSERT_NO_THROW(t_->reconnect(*m));

  for (Member* m : all()) {
    SCOPED_TRACE(m->identity);
    const net::SyncReport report = t_->pass(*m);
    EXPECT_TRUE(report.refused_rooms.empty()) << report.refused_rooms[0].second;
    EXPECT_FALSE(report.must_rejoin);
    EXPECT_FALSE(report.repair_waiting);
  }
  ASSERT_NO_THROW(settle(all()));
  EXPECT_EQ(store::message_delivery(a1().store(), post_id).value(), std::optional(store::Delivery::Sent));
  for (Member* m : all()) {
    SCOPED_TRACE(m->identity);
    EXPECT_EQ(rooms::room_group_epoch(m->store(), kRoom).value(), epoch + 1) << "the key change, once";
    EXPECT_TRUE(outbox::pending_outbox(m->store(), kRoom).value().empty());
    EXPECT_FALSE(store::must_rejoin(m->store(), kRoom).value());
  }
  EXPECT_EQ(t_->differences(kRoom, all(), 1), "");
  std::vector<net::RelayEvent> left;
  for (const net::RelayEvent& event : b1().client->events()) {
    if (std::holds_alternative<net::event::Work>(event) || std::holds_alternative<net::event::Pair>(event)) {
      left.push_back(event);
    }
  }
  EXPECT_EQ(left, waiting) << "the application's events stay, in order";
}

// The relay keeps entries six seconds, so a device that stays away longer
// finds its next places gone.
class SyncFlowsShortKeep : public SyncFlows {
 protected:
  static constexpr int kKeepMs = 6'000;
  void SetUp() override {
    t_ = std::make_unique<ThreeDevices>(std::vector<std::string>{"--entry-keep-ms", std::to_string(kKeepMs)});
  }
};

TEST_F(SyncFlowsShortKeep, ADeviceAwayTooLongAsksForEachGapOnceAndTakesTheAnswersIn) {
  constexpr std::string_view kSecond = "garden";
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  t_->open_room(a1(), kSecond, "Garden");
  t_->add(a1(), kSecond, {&a2(), &b1()});
  t_->pass_until(
      {&a2(), &b1()}, [&] { return t_->joined(a2(), kSecond) && t_->joined(b1(), kSecond); },
      "the joins of the garden");
  t_->passes(all());
  const std::uint64_t r_from = store::next_seq(a2().store(), kRoom).value();
  const std::uint64_t s_from = store::next_seq(a2().store(), kSecond).value();

  // A2 is away. R only gets posts; S's group moves on when B1 is removed.
  t_->post(a1(), kRoom, "while the laptop sleeps");
  t_->post(b1(), kRoom, "it will miss this");
  t_->post(b1(), kSecond, "my last words here");
  ASSERT_TRUE(net::remove_member_on_relay(*a1().client, kSecond, {b1().identity}));
  t_->post(a1(), kSecond, "the garden without B");
  t_->passes({&a1(), &b1()});
  std::this_thread::sleep_for(std::chrono::milliseconds(kKeepMs + 500));

  // A2 comes back: a gap in each room, and only S, whose epoch moved, must be rejoined.
  const net::SyncReport back = t_->pass(a2());
  EXPECT_TRUE(back.must_rejoin);
  const std::uint64_t r_kept = store::next_seq(a2().store(), kRoom).value();
  const std::uint64_t s_kept = store::next_seq(a2().store(), kSecond).value();
  EXPECT_EQ(store::room_gaps(a2().store(), kRoom).value(), (std::vector<store::Gap>{{r_from, r_kept}}));
  EXPECT_EQ(store::room_gaps(a2().store(), kSecond).value(), (std::vector<store::Gap>{{s_from, s_kept}}));
  EXPECT_FALSE(store::must_rejoin(a2().store(), kRoom).value());
  EXPECT_TRUE(store::must_rejoin(a2().store(), kSecond).value());
  EXPECT_TRUE(back.ask_errors.empty()) << back.ask_errors[0];
  using Asked = std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
  const Asked asked{{std::string(kRoom), r_from, r_kept}, {std::string(kSecond), s_from, s_kept}};
  EXPECT_EQ(a2().client->asked_gaps, asked);
  // A second pass asks nothing again.
  t_->pass(a2());
  EXPECT_EQ(a2().client->asked_gaps, asked);

  // A1's pass prepares one answer per ask; the exchange uploads them.
  std::multiset<std::string> answered_rooms;
  ASSERT_NO_FATAL_FAILURE(answer_asks(2, answered_rooms)) << "one ask per gap";
  EXPECT_EQ(answered_rooms, (std::multiset<std::string>{std::string(kRoom), std::string(kSecond)}));

  // A2's next pass queues each answer once; each download matches its size and hash.
  std::multiset<std::string> ready_rooms;
  ASSERT_NO_FATAL_FAILURE(take_answers_in(2, ready_rooms));
  EXPECT_EQ(ready_rooms, answered_rooms);
  EXPECT_TRUE(store::room_gaps(a2().store(), kRoom).value().empty());
  EXPECT_EQ(t_->differences(kRoom, all(), 2), "");
  EXPECT_EQ(t_->differences(kSecond, {&a1(), &a2()}, 2), "");
}

// The first ask for one of two gaps reaches the relay, but the connection is
// cut before its answer: the next pass asks for that gap once more and not
// for the other, whose ask was answered. Both asks of the cut gap stand at
// the relay, so A1 answers three; taking both answers of that room in still
// leaves every message once.
TEST_F(SyncFlowsShortKeep, AnAskCutBeforeItsAnswerIsSentAgainOnceAndTheOtherGapIsNotAskedAgain) {
  constexpr std::string_view kSecond = "garden";
  ASSERT_NO_THROW(open_room_with(kRoom, {&a2(), &b1()}));
  t_->open_room(a1(), kSecond, "Garden");
  t_->add(a1(), kSecond, {&a2()});
  t_->pass_until({&a2()}, [&] { return t_->joined(a2(), kSecond); }, "A2's join of the garden");
  RewriteProxy proxy(t_->relay().port());
  std::atomic<int> asks_seen = 0;
  proxy.set_rule([&](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (*request.find("t")->if_string() != "ask" || ++asks_seen != 2) return std::nullopt;
    return std::string();
  });
  t_->speak_through(a2(), proxy.address());
  t_->passes(all());
  const std::uint64_t r_from = store::next_seq(a2().store(), kRoom).value();
  const std::uint64_t s_from = store::next_seq(a2().store(), kSecond).value();

  t_->post(a1(), kRoom, "while the laptop sleeps");
  t_->post(b1(), kRoom, "it will miss this");
  t_->post(a1(), kSecond, "and this too");
  t_->passes({&a1(), &b1()});
  std::this_thread::sleep_for(std::chrono::milliseconds(kKeepMs + 500));

  using Asked = std::tuple<std::string, std::uint64_t, std::uint64_t>;
  auto asks_sent = [&] {
    std::vector<Asked> sent;
    for (const json::Value& ask : proxy.requests_of("ask")) {
      sent.emplace_back(*ask.find("room")->if_string(), *ask.find("from")->if_unsigned(),
                        *ask.find("to")->if_unsigned());
    }
    return sent;
  };
  const net::SyncReport back = t_->pass(a2());
  const std::vector<Asked> first = asks_sent();
  ASSERT_EQ(first.size(), 2u) << "one ask per gap";
  const Asked& answered = first[0];
  const Asked& cut = first[1];
  const std::map<std::string, std::uint64_t> from_of{{std::string(kRoom), r_from},
                                                     {std::string(kSecond), s_from}};
  for (const Asked& gap : first) {
    const auto& [room, from, to] = gap;
    EXPECT_EQ(from, from_of.at(room));
    EXPECT_EQ(store::room_gaps(a2().store(), room).value(), (std::vector<store::Gap>{{from, to}}));
  }
  EXPECT_NE(std::get<0>(answered), std::get<0>(cut));
  EXPECT_EQ(a2().client->asked_gaps, std::set<Asked>{answered});
  ASSERT_EQ(back.ask_errors.size(), 1u);
  EXPECT_THAT(back.ask_errors[0], ::testing::HasSubstr("room " + std::get<0>(cut)));

  t_->reconnect(a2());
  const net::SyncReport again = t_->pass(a2());
  EXPECT_TRUE(again.ask_errors.empty()) << again.ask_errors[0];
  EXPECT_EQ(asks_sent(), (std::vector<Asked>{answered, cut, cut})) << "only the cut gap is asked again";
  EXPECT_EQ(a2().client->asked_gaps, (std::set<Asked>{answered, cut}));
  t_->pass(a2());
  EXPECT_EQ(asks_sent().size(), 3u) << "nothing is asked a third time";

  // The relay holds all three asks; A1 answers each and A2 takes each answer in.
  std::multiset<std::string> answered_rooms;
  ASSERT_NO_FATAL_FAILURE(answer_asks(3, answered_rooms));
  std::multiset<std::string> ready_rooms;
  ASSERT_NO_FATAL_FAILURE(take_answers_in(3, ready_rooms));
  EXPECT_EQ(ready_rooms,
            (std::multiset<std::string>{std::get<0>(answered), std::get<0>(cut), std::get<0>(cut)}));
  for (std::string_view room : {kRoom, kSecond})
    EXPECT_TRUE(store::room_gaps(a2().store(), room).value().empty());
  EXPECT_EQ(t_->differences(kRoom, all(), 2), "");
  EXPECT_EQ(t_->differences(kSecond, {&a1(), &a2()}, 1), "");
}

}  // namespace
}  // namespace nolvane::e2e
