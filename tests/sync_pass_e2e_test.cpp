// The sync pass against a real nolvane-relay: person A with devices A1 and
// A2, person B with B1; rooms are joined through passes alone. Events the
// pass does not consume keep their order, also when a pass fails; a room
// the relay refuses or answers with a malformed page is listed once and
// skipped while every other step still runs; a deleted notice is passed
// on; a settings notice brings the settings pages in; an unusable Welcome
// is reported once per client; a settings page that says "more" without
// moving on ends the pass; a member follows the add of another person's new
// device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/net/answer.h"
#include "core/ops/posting.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/role_record.h"
#include "core/rooms/repairs.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/repairs.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/deliver.h"
#include "core/sync/sync_pass.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kAttic = "attic";

net::SyncReport pass_ok(Member& m) {
  auto report = net::sync_pass(*m.client);
  if (!report) throw std::runtime_error(m.identity + "'s sync pass: " + report.error().to_string());
  return std::move(*report);
}

std::vector<std::string> texts_in(Member& m, std::string_view room) {
  std::vector<std::string> texts;
  auto messages = store::room_messages(m.store(), room);
  if (!messages) throw std::runtime_error(messages.error().message());
  for (const store::StoredMessage& message : *messages) texts.push_back(message.text);
  return texts;
}

// Drains the connection until an event the test names is queued; the queue keeps it.
void wait_for_event(Member& m, const std::function<bool(const net::RelayEvent&)>& wanted) {
  for (int i = 0; i < 500; ++i) {
    m.client->drain_incoming();
    for (const net::RelayEvent& e : m.client->events()) {
      if (wanted(e)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the awaited notice never came to " + m.identity);
}

bool new_entries_for(const net::RelayEvent& e, std::string_view room) {
  const auto* fresh = std::get_if<net::event::New>(&e);
  return fresh && fresh->room == room;
}

// The answer frame `answer` with its "ok" payload changed by `change`.
std::string with_payload(const json::Value& answer, const std::function<void(json::Value&)>& change) {
  json::Value copy = answer;
  json::Value ok = *copy.find("ok");
  change(ok);
  copy.set("ok", std::move(ok));
  return json::write(copy);
}

void drop_member(json::Value& object, std::string_view key) {
  json::Object* members = object.if_object();
  std::erase_if(*members, [&](const json::Member& m) { return m.key == key; });
}

std::string op_of(const json::Value& request) { return *request.find("t")->if_string(); }
bool reads_room(const json::Value& request, std::string_view room) {
  const json::Value* named = request.find("room");
  return op_of(request) == "read" && named && named->if_string() && *named->if_string() == room;
}

class SyncPassLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    proxy_ = std::make_unique<RewriteProxy>(relay_->port());
    for (const char* folder : {"a1", "a2", "b1"}) fs::create_directories(dir_.path() / folder);
    a1_ = new_person_device(server_, dir_.path() / "a1", "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
    a2_ = new_device(server_, dir_.path() / "a2", "a2", a1_, "laptop-d4e5f6");
    b1_ = new_person_device(server_, dir_.path() / "b1", "b1", "bob@example.org", "bob.042", "phone-a7b8c9");
    roles_.owner = a1_.person_id();
  }

  // The member's client talks to the relay through the proxy from now on.
  void through_proxy(Member& m, const Clock* clock = &system_clock()) {
    std::unique_ptr<net::ClientStore> held = std::move(*m.client).into_store();
    auto client = RelayClient::create(std::move(held), proxy_->address(), net::ClientOptions{.clock = clock});
    if (!client) throw std::runtime_error(client.error().to_string());
    m.client = std::make_unique<RelayClient>(std::move(*client));
    if (auto connected = m.client->connect(); !connected)
      throw std::runtime_error(connected.error().to_string());
  }

  // A1 adds the member's device with a key change; both sides move only through passes.
  void add_by_passes(std::string_view room, Member& member) {
    publish_key_packages(member, 1);
    const Bytes package = take_key_package(a1_, member.identity);
    const std::string change = "add-" + std::string(room) + "-" + member.identity;
    if (!outbox::enqueue_change(a1_.store(), room, change, {package}, {}, now_of(a1_))) {
      throw std::runtime_error("enqueue the change");
    }
    const net::SyncReport sent = pass_ok(a1_);
    if (sent.welcomes_sent != 1) throw std::runtime_error("the pass sent no Welcome");
    for (int i = 0; i < 100; ++i) {
      const net::SyncReport joined = pass_ok(member);
      if (!joined.welcome_failures.empty()) throw std::runtime_error(joined.welcome_failures[0].second);
      const auto rooms = *store::room_ids(member.store());
      if (std::ranges::find(rooms, room) != rooms.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(member.identity + " never joined " + std::string(room));
  }

  void post(Member& m, std::string_view room, std::string_view text) {
    auto id = net::prepare_post(*m.client, room, text, {});
    if (!id) throw std::runtime_error("post: " + id.error().to_string());
  }

  // Posts `text` with a small file; gives the file's ref.
  std::string post_with_file(Member& m, std::string_view room, std::string_view text) {
    const Bytes plain(64, 0x5a);
    auto in = net::upload_room_file(*m.client, room, plain, "note.bin", "application/octet-stream");
    if (!in) throw std::runtime_error("upload: " + in.error().to_string());
    net::OutgoingPost outgoing;
    outgoing.id = records::new_message_id();
    outgoing.text = std::string(text);
    outgoing.files = {*in};
    if (auto id = net::deliver_post(*m.client, room, outgoing); !id) {
      throw std::runtime_error("post: " + id.error().to_string());
    }
    return in->ref;
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::unique_ptr<RewriteProxy> proxy_;
  std::string server_;
  Member a1_, a2_, b1_;
  store::RoomRoles roles_;
};

TEST_F(SyncPassLive, EventsThePassDoesNotTakeKeepTheirOrderAlsoWhenThePassFails) {
  // B1 holds no room, so the pass reaches its events without reading the clock.
  ManualClock clock(now_of(b1_));
  through_proxy(b1_, &clock);
  const std::vector<net::RelayEvent> queued = {
      net::event::Work{},
      net::event::Draft{"draft-1", 3},
      net::event::Settings{7},
      net::event::Deleted{"gone-room"},
      net::event::Error{"the relay said something odd"},
      net::event::Pair{net::PairEnded{"cancelled"}, "pairing-1", "attempt-1"},
  };
  const std::vector<net::RelayEvent> passed_on = {queued[0], queued[1], queued[4], queued[5]};

  // The deleted event's mark needs the clock: the pass fails there, and every
  // event it took goes back to the front of the queue as it was.
  for (const net::RelayEvent& e : queued) b1_.client->events().push_back(e);
  clock.fail_with("the clock is stopped");
  auto failed = net::sync_pass(*b1_.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), net::NetError::Kind::ConnectionFailed);
  EXPECT_THAT(failed.error().text(), HasSubstr("the clock is stopped"));
  EXPECT_EQ(std::vector<net::RelayEvent>(b1_.client->events().begin(), b1_.client->events().end()), queued);
  EXPECT_FALSE(*store::is_room_deleted(b1_.store(), "gone-room"));

  // The next pass consumes the settings and deleted events and passes the
  // rest on in order.
  clock.fail_with("");
  pass_ok(b1_);
  EXPECT_EQ(std::vector<net::RelayEvent>(b1_.client->events().begin(), b1_.client->events().end()),
            passed_on);
  EXPECT_TRUE(*store::is_room_deleted(b1_.store(), "gone-room"));
}

TEST_F(SyncPassLive, ALostConnectionEndsThePassAndItsTakenEventsGoBackInFront) {
  struct Row {
    const char* name;
    const char* cut;  // the request whose answer never comes
    bool taken;       // the pass had taken the events when the connection went
  };
  const Row rows[] = {
      {"while the first sweep reads a room", "read", false},
      {"while acting on a rejoin", "takeKeyPackage", true},
  };
  open_room(a1_, kRoom, roles_);
  fs::create_directories(dir_.path() / "a3");
  Member a3 = new_device(server_, dir_.path() / "a3", "a3", a1_, "tablet-0a0b0c");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    through_proxy(a1_);
    const std::string cut = row.cut;
    proxy_->set_rule([cut](const json::Value& request, const json::Value&) -> std::optional<std::string> {
      if (op_of(request) == cut) return std::string();
      return std::nullopt;
    });
    // A new device of a person in the room asks back in: adding it takes its key package.
    const std::vector<net::RelayEvent> queued = {
        net::event::Work{},
        net::event::Rejoin{std::string(kRoom), a3.identity},
        net::event::Deleted{"gone-room"},
    };
    for (const net::RelayEvent& e : queued) a1_.client->events().push_back(e);
    auto failed = net::sync_pass(*a1_.client);
    proxy_->set_rule(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(net::connection_lost(*a1_.client, failed.error())) << failed.error().to_string();
    // In front, in order; what the lost connection queued itself comes after.
    const net::EventQueue& left = a1_.client->events();
    ASSERT_GE(left.size(), queued.size());
    EXPECT_EQ(std::vector<net::RelayEvent>(left.begin(), left.begin() + queued.size()), queued);
    for (auto it = left.begin() + queued.size(); it != left.end(); ++it) {
      EXPECT_TRUE(std::holds_alternative<net::event::Error>(*it));
    }
    // Handling got as far as the rejoin: the deleted event after it was not acted on.
    EXPECT_FALSE(*store::is_room_deleted(a1_.store(), "gone-room"));
    EXPECT_EQ(proxy_->requests_of("takeKeyPackage").empty(), !row.taken);
    a1_.client->events().clear();
  }
}

TEST_F(SyncPassLive, ARefusedRoomIsListedOnceAndSkippedWhileTheOtherRoomRuns) {
  open_room(a1_, kRoom, roles_);
  open_room(a1_, kAttic, roles_);
  add_by_passes(kRoom, b1_);
  add_by_passes(kAttic, b1_);
  through_proxy(a1_);
  proxy_->set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (!reads_room(request, kAttic)) return std::nullopt;
    json::Value refused;
    refused.set("t", "re");
    refused.set("id", *answer.find("id"));
    refused.set("err", "the attic is resting");
    return json::write(refused);
  });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // New entries in both rooms: the attic's notice must not bring a second read.
    post(b1_, kAttic, "up here " + std::to_string(round));
    post(b1_, kRoom, "down here " + std::to_string(round));
    wait_for_event(a1_, [](const net::RelayEvent& e) { return new_entries_for(e, kAttic); });
    wait_for_event(a1_, [](const net::RelayEvent& e) { return new_entries_for(e, kRoom); });
    const std::size_t reads_before = proxy_->requests_of("read").size();
    const std::size_t attic_before = std::ranges::count_if(
        proxy_->requests_of("read"), [](const json::Value& r) { return reads_room(r, kAttic); });

    const net::SyncReport report = pass_ok(a1_);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {std::string(kAttic), "the attic is resting"}};
    EXPECT_EQ(report.refused_rooms, refused);
    const auto reads = proxy_->requests_of("read");
    EXPECT_EQ(std::ranges::count_if(reads, [](const json::Value& r) { return reads_room(r, kAttic); }),
              attic_before + 1);
    EXPECT_GT(reads.size(), reads_before + 1);
    ASSERT_FALSE(texts_in(a1_, kRoom).empty());
    EXPECT_EQ(texts_in(a1_, kRoom).back(), "down here " + std::to_string(round));
    EXPECT_FALSE(*store::has_left_room(a1_.store(), kAttic));
  }
}

TEST_F(SyncPassLive, ADeletedNoticeMarksTheRoomAndIsConsumed) {
  open_room(a1_, kRoom, roles_);
  add_by_passes(kRoom, b1_);
  json::Value body;
  body.set("room", kRoom);
  ok_of(*a1_.client, "deleteRoom", std::move(body));
  wait_for_event(b1_,
                 [](const net::RelayEvent& e) { return std::holds_alternative<net::event::Deleted>(e); });

  const net::SyncReport report = pass_ok(b1_);
  EXPECT_TRUE(report.refused_rooms.empty()) << report.refused_rooms[0].second;
  EXPECT_TRUE(*store::is_room_deleted(b1_.store(), kRoom));
  // Kept, it would start a pass at every cycle.
  EXPECT_TRUE(b1_.client->events().empty());

  // A deleted room is left alone from then on.
  through_proxy(b1_);
  pass_ok(b1_);
  EXPECT_TRUE(std::ranges::none_of(proxy_->requests(), [](const json::Value& r) {
    const json::Value* room = r.find("room");
    return room && room->if_string() && *room->if_string() == kRoom;
  }));
}

TEST_F(SyncPassLive, SettingsPagesAreReadOnceAndAgainAfterASettingsNotice) {
  through_proxy(a2_);
  const auto settings_asked = [&] { return proxy_->requests_of("settings").size(); };
  pass_ok(a2_);
  EXPECT_TRUE(a2_.client->settings_checked);
  const std::size_t first = settings_asked();
  EXPECT_GE(first, 1u);
  pass_ok(a2_);
  EXPECT_EQ(settings_asked(), first);  // read once, nothing new since

  put_synced_setting(a1_, "profile.name", json::Value("Ann"));
  wait_for_event(a2_,
                 [](const net::RelayEvent& e) { return std::holds_alternative<net::event::Settings>(e); });
  pass_ok(a2_);
  EXPECT_GT(settings_asked(), first);
  EXPECT_EQ(*store::setting(a2_.store(), "profile.name"), std::optional(json::Value("Ann")));
  // The notice was the pass's own: nothing of it stays queued.
  EXPECT_TRUE(a2_.client->events().empty());
}

TEST_F(SyncPassLive, ASettingsPageThatSaysMoreButDoesNotMoveOnEndsThePass) {
  struct Row {
    const char* name;
    bool setting_first;  // a real setting on the first page, then an empty page
  };
  const Row rows[] = {
      {"the first page is empty and says more", false},
      {"a full page, then an empty one that says more", true},
  };
  through_proxy(a2_);
  proxy_->set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (op_of(request) != "settings" || !answer.find("ok")) return std::nullopt;
    return with_payload(answer, [](json::Value& ok) { ok.set("more", true); });
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.setting_first) put_synced_setting(a1_, "profile.name", json::Value("Ann"));
    a2_.client->events().clear();
    const std::size_t before = proxy_->requests_of("settings").size();
    auto failed = net::sync_pass(*a2_.client);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), net::NetError::unexpected("a settings page said more but did not move on"));
    EXPECT_FALSE(a2_.client->settings_checked);
    EXPECT_EQ(proxy_->requests_of("settings").size(), before + (row.setting_first ? 2u : 1u));
  }
}

TEST_F(SyncPassLive, AnUnusableWelcomeIsReportedOncePerClient) {
  open_room(a1_, kRoom, roles_);
  // Through the proxy before the Welcome exists: a reconnect would bring it again.
  through_proxy(b1_);
  publish_key_packages(b1_, 1);
  const Bytes package = take_key_package(a1_, b1_.identity);
  ASSERT_TRUE(outbox::enqueue_change(a1_.store(), kRoom, "add-b1", {package}, {}, now_of(a1_)));
  ASSERT_EQ(pass_ok(a1_).welcomes_sent, 1u);
  net::event::Welcome welcome = wait_for_welcome(b1_, kRoom);
  // A byte of the sealed group secrets changed on the way: the join fails.
  welcome.bytes[welcome.bytes.size() / 2] ^= 0x01;

  struct Row {
    const char* name;
    std::size_t welcome_bad_sent;  // in all, after this pass
    std::size_t bad_welcomes;
  };
  const Row rows[] = {
      {"the first pass reports it", 1, 1},
      {"the relay hands it again: not reported again", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the damaged copy: the relay may have sent the notice more than once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b1_.client->drain_incoming();
    std::erase_if(b1_.client->events(),
                  [](const net::RelayEvent& e) { return std::holds_alternative<net::event::Welcome>(e); });
    b1_.client->events().push_back(welcome);
    const net::SyncReport report = pass_ok(b1_);
    ASSERT_EQ(report.welcome_failures.size(), 1u);
    EXPECT_EQ(report.welcome_failures[0].first, kRoom);
    EXPECT_EQ(proxy_->requests_of("welcomeBad").size(), row.welcome_bad_sent);
    EXPECT_EQ(report.bad_welcomes.size() + report.bad_welcome_failures.size(), row.bad_welcomes);
    EXPECT_TRUE(report.bad_welcome_failures.empty()) << report.bad_welcome_failures[0].second;
    EXPECT_TRUE(b1_.client->bad_welcome_ids.contains(welcome.welcome));
  }
}

// One room's read answers are malformed: in every pass it is listed once,
// and the other room, the settings and the asks still run.
TEST_F(SyncPassLive, AMalformedRoomIsListedOnceAndEveryOtherStepStillRuns) {
  struct Row {
    const char* name;
    std::function<void(json::Value& ok, std::uint64_t from)> spoil;
    std::string error;
  };
  // An entry as the relay wrote it, for the page of `from`.
  const auto one_entry = [](json::Value& ok, std::uint64_t from,
                            const std::function<void(json::Value&)>& spoil) {
    json::Value entry;
    entry.set("seq", from);
    entry.set("at", 1'000);
    entry.set("from", "someone/else");
    entry.set("bytes", base64_encode(Bytes{1, 2, 3}));
    spoil(entry);
    json::Value entries;
    entries.push(std::move(entry));
    ok.set("entries", std::move(entries));
  };
  const Row rows[] = {
      {"an entry without bytes",
       [&](json::Value& ok, std::uint64_t from) {
         one_entry(ok, from, [](json::Value& entry) { drop_member(entry, "bytes"); });
       },
       net::NetError::unexpected("an answer has no text bytes").to_string()},
      {"a change mark that is not room",
       [&](json::Value& ok, std::uint64_t from) {
         one_entry(ok, from, [](json::Value& entry) { entry.set("change", "roles"); });
       },
       net::NetError::unexpected("an entry's change mark is not \"room\"").to_string()},
      {"entries that are not a list", [](json::Value& ok, std::uint64_t) { ok.set("entries", "none"); },
       net::NetError::unexpected("a read answer has no entries").to_string()},
      {"a page without more", [](json::Value& ok, std::uint64_t) { drop_member(ok, "more"); },
       net::NetError::unexpected("a read answer has no more").to_string()},
      {"an unreadable role record",
       [](json::Value& ok, std::uint64_t) {
         json::Value item;
         item.set("record", "{}");
         item.set("sig", "ab");
         json::Value chain;
         chain.push(std::move(item));
         ok.set("rolesChain", std::move(chain));
       },
       net::NetError::unexpected("room attic sent a role record that cannot be read: " +
                                 records::RoleRecord::parse("{}").error())
           .to_string()},
  };
  open_room(a1_, kRoom, roles_);
  open_room(a1_, kAttic, roles_);
  add_by_passes(kRoom, a2_);
  add_by_passes(kRoom, b1_);
  add_by_passes(kAttic, b1_);
  through_proxy(a1_);
  // A1 keeps every file, so each pass's files step has the newest to fetch.
  ASSERT_TRUE(files::set_keep_time(a1_.store(), files::FileKind::Other, files::KeepTime::Forever));

  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    proxy_->set_rule(
        [&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
          if (!reads_room(request, kAttic) || !answer.find("ok")) return std::nullopt;
          const std::uint64_t from = *request.find("from")->if_unsigned();
          return with_payload(answer, [&](json::Value& ok) { row.spoil(ok, from); });
        });
    for (int pass = 0; pass < 2; ++pass, ++round) {
      SCOPED_TRACE(pass);
      const std::string said = "round " + std::to_string(round);
      post(b1_, kAttic, said);
      const std::string ref = post_with_file(b1_, kRoom, said);
      // A2 writes a setting and asks A1 for the kitchen's history.
      put_synced_setting(a2_, "profile.name", json::Value(said));
      json::Value ask;
      ask.set("kind", "history");
      ask.set("room", kRoom);
      ask.set("from", 0);
      ask.set("to", 1);
      ok_of(*a2_.client, "ask", std::move(ask));
      wait_for_event(a1_,
                     [](const net::RelayEvent& e) { return std::holds_alternative<net::event::Asked>(e); });
      wait_for_event(
          a1_, [](const net::RelayEvent& e) { return std::holds_alternative<net::event::Settings>(e); });
      const std::size_t uploads = a1_.client->answer_uploads.size();
      const std::size_t fetches = a1_.client->pending_moves.size();

      const net::SyncReport report = pass_ok(a1_);
      const std::vector<std::pair<std::string, std::string>> refused = {{std::string(kAttic), row.error}};
      EXPECT_EQ(report.refused_rooms, refused);
      ASSERT_FALSE(texts_in(a1_, kRoom).empty());
      EXPECT_EQ(texts_in(a1_, kRoom).back(), said);
      EXPECT_EQ(*store::setting(a1_.store(), "profile.name"), std::optional(json::Value(said)));
      EXPECT_GT(a1_.client->answer_uploads.size(), uploads);
      ASSERT_EQ(a1_.client->pending_moves.size(), fetches + 1) << "the files step fetched the new file";
      EXPECT_EQ(a1_.client->pending_moves.back().file_ref, ref);
      EXPECT_TRUE(report.kept_file_failures.empty()) << report.kept_file_failures[0].second;
    }
  }
  for (const fs::path& path : a1_.client->answer_temp_files) fs::remove(path);
}

// A1 adds A's second device to a room B1 is in: B1's pass confirms the new
// device through the directory and follows, and nobody waits for a repair.
TEST_F(SyncPassLive, AMemberFollowsTheAddOfAnotherPersonsNewDevice) {
  open_room(a1_, kRoom, roles_);
  add_by_passes(kRoom, b1_);
  // The add is a bare key change, whose sender states no roles (add_members
  // would): B1 holds the room's role chain but waits for that statement
  // before it trusts it, so it gets the roles a statement would confirm.
  ASSERT_TRUE(store::put_room_roles(b1_.store(), kRoom, roles_, 0, std::nullopt));
  post(a1_, kRoom, "before");
  pass_ok(a1_);
  pass_ok(b1_);
  ASSERT_FALSE(texts_in(b1_, kRoom).empty());
  ASSERT_EQ(texts_in(b1_, kRoom).back(), "before");

  add_by_passes(kRoom, a2_);
  const net::SyncReport followed = pass_ok(b1_);
  EXPECT_TRUE(followed.refused_rooms.empty()) << followed.refused_rooms[0].second;
  EXPECT_FALSE(followed.repair_waiting);
  EXPECT_FALSE(followed.must_rejoin);
  EXPECT_FALSE(rooms::query_pending_repair(b1_.store(), kRoom)->has_value());

  post(b1_, kRoom, "from bob");
  pass_ok(b1_);
  post(a1_, kRoom, "from ann");
  const net::SyncReport a1_report = pass_ok(a1_);
  EXPECT_FALSE(a1_report.repair_waiting);
  EXPECT_FALSE(store::waiting_repair(a1_.store(), kRoom)->has_value());
  EXPECT_EQ(texts_in(a1_, kRoom), (std::vector<std::string>{"before", "from bob", "from ann"}));
  pass_ok(b1_);
  EXPECT_EQ(texts_in(b1_, kRoom), (std::vector<std::string>{"before", "from bob", "from ann"}));
  pass_ok(a2_);
  EXPECT_EQ(texts_in(a2_, kRoom), (std::vector<std::string>{"from bob", "from ann"}));
}

TEST_F(SyncPassLive, AnAgentDropsRejoinNoticesThatADeviceActsOn) {
  open_room(a1_, kRoom, roles_);
  Member agent = new_agent(server_, dir_.path() / "a1", "agent", a1_, "0a1b2c3d4e5f", "desk-a1b2c3");
  add_by_passes(kRoom, agent);
  struct Row {
    const char* name;
    Member* member;
    std::size_t not_added;
  };
  // B has no device in the room, so a device that acts lists the rejoin as not added.
  const Row rows[] = {
      {"a device acts on it", &a1_, 1},
      {"an agent drops it", &agent, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.member->client->events().push_back(net::event::Rejoin{std::string(kRoom), b1_.identity});
    row.member->client->events().push_back(net::event::Work{});
    const net::SyncReport report = pass_ok(*row.member);
    EXPECT_EQ(report.rejoins_not_added.size(), row.not_added);
    const std::vector<net::RelayEvent> left(row.member->client->events().begin(),
                                            row.member->client->events().end());
    EXPECT_EQ(left, std::vector<net::RelayEvent>{net::event::Work{}});
  }
}

}  // namespace
}  // namespace nolvane::e2e
