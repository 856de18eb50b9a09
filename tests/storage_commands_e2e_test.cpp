// Keep times, thinning and the storage figures against a real nolvane-relay:
// A posts photos and other files in two rooms, B keeps them through
// fetch_file with its client in a test shell's state, and B's clock is moved
// instead of waiting.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/backup/thin_kept_files.h"
#include "app/local_data.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/files/keep_times.h"
#include "core/files/thinning.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
using files::FileKind;
using files::kDayMs;
using files::KeepTime;
namespace fs = std::filesystem;

// R sorts after S by the bytes of their ids.
constexpr std::string_view kR = kRoom;    // "kitchen"
constexpr std::string_view kS = kGarden;  // "garden"

// A acts straight through its client, while B's client has two homes: the shell's state, where
// commands use it, and b_.client, where the driver helpers expect it. It is in one at a time.
// Outside with_b it is in the state, so tests reach B's store through store() and leave b_.store()
// alone after SetUp.
class StorageLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns from that helper alone; the macro makes SetUp stop
    // too.
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    // B's clock starts at the real time, so ages begin near zero for what A posts; from then on
    // the tests set it.
    clock_.set_ms(*read_clock_ms());
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(profile());
    a_ = new_person_device(server_, dir_.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    const net::live::Person bob = net::live::sign_up(server_, "bob@example.org", "bob.042");
    // B's store is the profile's own, so that the report measures it.
    b_ = member_with_store(server_, profile() / "store.db", bob, "laptop-d4e5f6",
                           net::ClientOptions{.clock = &clock_});
    ASSERT_TRUE(net::publish_device_http(*b_.client, bob.session));
    ASSERT_TRUE(b_.client->connect());
    // What the app writes when it opens a store.
    for (const FileKind kind : {FileKind::Photo, FileKind::Other})
      ASSERT_TRUE(files::set_keep_time(b_.store(), kind, KeepTime::Forever));

    roles_.owner = a_.person_id();
    for (const std::string_view room : {kR, kS}) {
      open_room(a_, room, roles_);
      add_to_room(a_, b_, room, "add-b", roles_);
    }
    // The harness finds a store it cannot open (another key) and starts
    // without one; B's client takes its place.
    shell_.emplace(profile());
    // b_.client now points to a moved-from client until with_b fills it again.
    core().device.emplace(std::move(*b_.client));
  }

  fs::path profile() const { return dir_.path() / "b-profile"; }
  app::CoreState& core() { return shell_->state->core()->state; }
  // Looked up on each call, since with_b and a lending both take the client out of the state; it
  // needs the device to be there.
  Store& store() { return *net::store_of(*core().device, "the test").value(); }

  // A posts one file as message `id` in `room`; B reads it and keeps it.
  void post(std::string_view room, std::string_view id, std::size_t size, std::string_view type) {
    const fs::path source = dir_.path() / "source.bin";
    // Random bytes, so that files of one size still differ, as the ten-byte photos of the thinning
    // test do.
    write_file(source, crypto::random_bytes_or_throw(size, "file"));
    // The upload comes first because the message carries the file reference it returns.
    auto in = net::upload_room_file(*a_.client, room, source, std::string(id) + ".bin", type);
    if (!in) throw std::runtime_error("upload: " + in.error().to_string());
    records::MessageContent content;
    content.value =
        records::MessageContent::Post{std::string(id), "here", std::nullopt, {*in}, {}, std::nullopt};
    // This only queues the message in A's store; flush_outbox sends it, and B can read it after
    // that, so the three steps keep this order.
    if (auto queued = outbox::enqueue_message(a_.store(), room, content, now_of(a_)); !queued)
      throw std::runtime_error("enqueue: " + queued.error().message());
    flush_outbox(a_, room);
    with_b([&](Member& b) { read_room(b, room); });
    keep(room, id);
  }
  // Takes the file through the command a page would call, so both the copy on disk and the store's
  // mark come from the application's own code. Index 0 is enough, as post() attaches one file.
  void keep(std::string_view room, std::string_view id) {
    auto kept = call(
        "fetch_file",
        object_of({{"room", std::string(room)}, {"message", std::string(id)}, {"index", std::uint32_t{0}}}));
    // Thrown rather than asserted: an ASSERT would leave this helper and let the test run on,
    // while an exception ends the test body.
    if (!kept) throw std::runtime_error("fetch_file " + std::string(id) + ": " + kept.error());
  }
  // B's client back in the member for a driver step, then into the state again.
  template <typename F>
  void with_b(F&& step) {
    // The state is emptied while the step runs, so nothing there can use a moved-from client. Use
    // this between commands, as it takes no lock. If the step throws, the client stays in b_ and
    // the test ends.
    b_.client = std::make_unique<RelayClient>(std::move(*core().device));
    core().device.reset();
    step(b_);
    core().device.emplace(std::move(*b_.client));
  }

  // Two kinds of failure are kept apart: no answer within 60 seconds throws, while an error the
  // command itself reports is returned for the test to check.
  app::CommandResult call(std::string_view name, const json::Value& args) {
    auto result = shell_->call(name, args, std::chrono::seconds(60));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }
  // Puts an error into the same string as a result, so one comparison covers both and an
  // unexpected error shows its text.
  std::string answer(std::string_view name, const json::Value& args) {
    auto result = call(name, args);
    return result ? result->text() : "error: " + result.error();
  }
  // No room gives a null, which stands for the whole device. With a room, an empty text stands for
  // no setting of its own, so that the room follows the device.
  static json::Value keep_args(std::optional<std::string_view> room, std::string photos, std::string files) {
    return object_of({{"room", room ? json::Value(std::string(*room)) : json::Value()},
                      {"photos", std::move(photos)},
                      {"files", std::move(files)}});
  }

  // Read back from B's store, so a test can set the clock to an exact age of the message to the
  // millisecond.
  std::int64_t sent_at(std::string_view id) {
    return store::testing::count(store().connection(), "SELECT sent_at FROM messages WHERE id = ?1", {id});
  }
  // The path comes from the message's file row, which outlasts the copy, so this also works after
  // a removal. A message without files makes at(0) throw.
  fs::path copy_of(std::string_view room, std::string_view id) {
    const std::string ref = store::message_files(store(), id).value().at(0).file_ref;
    return files::kept_file_path(store(), room, ref).value();
  }
  // The store's side of keeping; on_disk() is the other side. Tests check both, since a removal
  // has to clear the mark and the file together.
  bool marked(std::string_view room, std::string_view id) {
    const std::string ref = store::message_files(store(), id).value().at(0).file_ref;
    return std::holds_alternative<store::KeepState::Kept>(store::file_keep_state(store(), room, ref)->value);
  }
  bool on_disk(std::string_view room, std::string_view id) { return fs::exists(copy_of(room, id)); }
  // The file state the timeline shows for the message's first file.
  std::string timeline_state(std::string_view room, std::string_view id) {
    auto timeline = call("messages", object_of({{"room", std::string(room)}}));
    if (!timeline) return "error: " + timeline.error();
    for (const json::Value& row : *(*timeline)->if_array())
      if (*row.find("id")->if_string() == id)
        return *row.find("files")->if_array()->front().find("state")->if_string();
    return "no such message";
  }

  // Members are destroyed from the last to the first: the shell with B's client goes before the
  // clock that client points to, and the folder goes after the stores inside it.
  store::testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
  std::optional<app::testing::ShellHarness> shell_;
};

TEST_F(StorageLive, ApplyKeepRemovesDueCopiesAndTheyCanBeKeptAgain) {
  post(kS, "s-old", 1'000, "image/jpeg");
  // The expected figures count 16 bytes more for each started block of 65,536: this file fills one
  // block exactly and comes to 65,552.
  post(kR, "r-old", 65'536, "image/png");
  post(kR, "r-edge", 10, "image/png");
  // One byte over a block, so two are started: 65,537 + 32 = 65,569.
  post(kR, "r-doc", 65'537, "application/pdf");
  // This reads clock_, which still stands where SetUp put it, so the test can go back there after
  // the jump.
  const std::int64_t real_now = *read_clock_ms(clock_);
  // Were both sent in the same millisecond, r-old would also be exactly seven days old below and
  // would stay.
  ASSERT_LT(sent_at("r-old"), sent_at("r-edge"));
  // r-edge is exactly seven days old: it stays; the older ones go.
  clock_.set_ms(sent_at("r-edge") + 7 * kDayMs);

  // The 7 is saved for the device as well as applied now; the last apply_keep of this test relies
  // on it when R falls back to the device's times.
  EXPECT_EQ(answer("apply_keep", keep_args(std::nullopt, "7", "forever")),
            R"j({"count":2,"bytes":66568})j");  // 1,016 + 65,552
  for (const auto& [room, id, stays] : {std::tuple{kS, "s-old", false}, std::tuple{kR, "r-old", false},
                                        std::tuple{kR, "r-edge", true}, std::tuple{kR, "r-doc", true}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(on_disk(room, id), stays);
    EXPECT_EQ(marked(room, id), stays);
  }
  // Either word will do for a copy that is gone.
  const std::string dropped = timeline_state(kR, "r-old");
  EXPECT_TRUE(dropped == "none" || dropped == "missing") << dropped;
  EXPECT_EQ(timeline_state(kR, "r-edge"), "kept");

  clock_.set_ms(real_now);
  keep(kR, "r-old");
  EXPECT_EQ(timeline_state(kR, "r-old"), "kept");
  EXPECT_TRUE(on_disk(kR, "r-old"));

  // R's own keep times: photos stay, other files go.
  clock_.set_ms(sent_at("r-edge") + 7 * kDayMs);
  // r-old is past the device's seven days again, but R's own "forever" goes before it. Only r-doc
  // is due, with its 65,569 bytes.
  EXPECT_EQ(answer("apply_keep", keep_args(kR, "forever", "0")), R"j({"count":1,"bytes":65569})j");
  EXPECT_TRUE(on_disk(kR, "r-old"));
  EXPECT_FALSE(on_disk(kR, "r-doc"));
  // Two empty texts remove both of R's settings: R follows the device again.
  EXPECT_EQ(answer("apply_keep", keep_args(kR, "", "")), R"j({"count":1,"bytes":65552})j");
  EXPECT_FALSE(on_disk(kR, "r-old"));
  // The setting has to be absent, not saved as an empty text.
  EXPECT_FALSE(store::local_setting(store(), "files.keep.room.kitchen.photos").value());
  EXPECT_FALSE(store::local_setting(store(), "files.keep.room.kitchen.files").value());
}

// thin_kept_files is called directly, as a command gives no way to pass hooks. The hooks take the
// state's lock themselves, so the thinning must have let go of it when it calls them.
TEST_F(StorageLive, ThinningRechecksEachCopyAndStopsWhenTheStoreIsLent) {
  for (const char* id : {"r1", "r2"}) post(kR, id, 10, "image/png");
  for (const char* id : {"s1", "s2", "s3"}) post(kS, id, 10, "image/png");
  // Under a keep time of 0 days the photos are due at once, without moving the clock.
  ASSERT_TRUE(files::set_keep_time(store(), FileKind::Photo, KeepTime::Days0));

  // A keep time set to forever between the plan and the removals is obeyed.
  app::commands::ThinHooks recheck;
  recheck.after_plan = [&] {
    app::CoreLock lock = app::lock_app_state(*shell_->state->core());
    ASSERT_TRUE(files::set_room_keep_time(store(), kR, FileKind::Photo, KeepTime::Forever));
  };
  auto thinned = app::commands::thin_kept_files(*shell_->state->core(), recheck);
  ASSERT_TRUE(thinned) << thinned.error();
  // Five copies were planned and R's two were spared: the count is of removals made, not of the
  // plan.
  EXPECT_EQ(thinned->count, 3u);
  for (const char* id : {"r1", "r2"}) EXPECT_TRUE(on_disk(kR, id) && marked(kR, id)) << id;
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_FALSE(on_disk(kS, id) || marked(kS, id)) << id;

  // A backup that takes the store after the second removal ends the thinning.
  for (const char* id : {"s1", "s2", "s3"}) keep(kS, id);
  std::optional<app::LentDevice> lent;
  app::commands::ThinHooks busy;
  busy.after_removal = [&](std::uint64_t removed) {
    // The hook gets the number removed so far, so the store is lent once, with s3 still to go.
    if (removed != 2) return;
    auto device = app::LentDevice::lend(shell_->state->core(), app::lock_app_state(*shell_->state->core()),
                                        app::LongJob::Backup);
    ASSERT_TRUE(device) << device.error();
    // Kept outside the hook, or the device would be given back as the hook returns and the
    // thinning would go on.
    lent.emplace(std::move(*device));
  };
  thinned = app::commands::thin_kept_files(*shell_->state->core(), busy);
  ASSERT_FALSE(thinned);
  EXPECT_EQ(thinned.error(), "a backup is running; try again in a moment");
  // The device has to be back first, since on_disk() and marked() read B's store through the
  // state.
  lent.reset();
  // The removals made before the error stand; nothing is rolled back.
  EXPECT_FALSE(on_disk(kS, "s1") || marked(kS, "s1"));
  EXPECT_FALSE(on_disk(kS, "s2") || marked(kS, "s2"));
  EXPECT_TRUE(on_disk(kS, "s3") && marked(kS, "s3"));
}

TEST_F(StorageLive, StoragePlanAndReport) {
  post(kR, "r-photo", 65'536, "image/png");
  post(kR, "r-doc", 10, "text/plain");
  post(kS, "s-photo", 1'000, "image/jpeg");
  // A room the summaries do not list, with a kept photo; and one without messages.
  {
    // These rows go straight into B's store. ghostroom1 gets no row in rooms: the plan finds it
    // through its kept photo, while the report leaves it out.
    store::Connection& conn = store().connection();
    store::testing::exec(conn,
                         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
                         "('g1', 'ghostroom1', 'p/d', 'person', 1, '')");
    store::testing::exec(
        conn,
        "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, kept_at) "
        "VALUES ('g1', 'g.png', 0, 'image/png', 'gref', ?1, ?2, 1)",
        {std::string(64, 'a'), std::string(64, 'b')});
    store::testing::exec(conn, "INSERT INTO rooms (id, name) VALUES ('porch', 'Porch')");
    // r-doc stays kept and is counted as before; the reason only brings it into the report's
    // notSearchable list.
    store::testing::exec(conn, "UPDATE message_files SET keep_failed_reason = ?1 WHERE message_id = 'r-doc'",
                         {std::string(app::kNotSearchablePrefix) + ": not UTF-8"});
  }

  // 1,016 + 16 + 65,552 = 66,584; the empty ghost file still counts 16. Rows come in the order of
  // the room ids, and an unnamed room shows at most eight characters of its id, so ghostroom1
  // becomes ghostroo.
  EXPECT_EQ(
      answer("storage_plan", keep_args(std::nullopt, "0", "forever")),
      R"j({"total":{"count":3,"bytes":66584},"rooms":[)j"
      R"j({"name":"Unnamed room (garden)","private":false,"photos":{"count":1,"bytes":1016},"files":{"count":0,"bytes":0},)j"
      R"j("total":{"count":1,"bytes":1016}},)j"
      R"j({"name":"Unnamed room (ghostroo)","private":false,"photos":{"count":1,"bytes":16},)j"
      R"j("files":{"count":0,"bytes":0},"total":{"count":1,"bytes":16}},)j"
      R"j({"name":"Unnamed room (kitchen)","private":false,"photos":{"count":1,"bytes":65552},)j"
      R"j("files":{"count":0,"bytes":0},"total":{"count":1,"bytes":65552}}]})j");
  // Rooms with nothing to remove are left out, rather than listed with zeros.
  EXPECT_EQ(answer("storage_plan", keep_args(std::nullopt, "forever", "forever")),
            R"j({"total":{"count":0,"bytes":0},"rooms":[]})j");
  // A proposal for R alone: R's files under 0, the other rooms under the device's forever.
  EXPECT_EQ(
      answer("storage_plan", keep_args(kR, "", "0")),
      R"j({"total":{"count":1,"bytes":26},"rooms":[)j"
      R"j({"name":"Unnamed room (kitchen)","private":false,"photos":{"count":0,"bytes":0},"files":{"count":1,"bytes":26},)j"
      R"j("total":{"count":1,"bytes":26}}]})j");

  // An agent's store knows R's text and a room of its own.
  {
    // The agent's 100 + 50 bytes of kitchen text are added to R's own figure below. Its room den
    // is not in B's store and must not turn up in the report.
    auto agent_store = Store::open(dir_.path() / "agent.db", Bytes(32, 0x43), false);
    ASSERT_TRUE(agent_store) << agent_store.error().message();
    store::Connection& conn = agent_store->connection();
    store::testing::exec(conn, "INSERT INTO rooms (id, name) VALUES ('kitchen', 'kitchen'), ('den', 'den')");
    store::testing::exec(
        conn,
        "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES "
        "('x1', 'kitchen', 'p/d', 'person', 1, ?1), ('x2', 'kitchen', 'p/d', 'person', 2, ?2), "
        "('x3', 'den', 'p/d', 'person', 3, 'dropped')",
        {std::string(100, 'x'), std::string(50, 'y')});
    auto agent = RelayClient::create(net::client_store_of(std::move(*agent_store)), server_);
    ASSERT_TRUE(agent) << agent.error().to_string();
    core().agent_clients.emplace(std::string(kAgent), std::move(*agent));
  }
  // Only the photo time is set, so R's row has photosKeep and no field for the files.
  ASSERT_TRUE(files::set_room_keep_time(store(), kR, FileKind::Photo, KeepTime::Days30));
  std::map<std::string, std::uint64_t> text;
  const std::vector<store::RoomTextBytes> figures = store::room_text_bytes(store()).value();
  for (const store::RoomTextBytes& t : figures) text[t.room] = static_cast<std::uint64_t>(t.bytes);
  const std::uint64_t r_text = text["kitchen"];
  auto report = call("storage_report", json::Object{});
  ASSERT_TRUE(report) << report.error();
  // Measured right after the report with no writes between, as the sizes have to match to the
  // byte.
  const app::StorageSizes sizes = app::store_file_sizes(profile());
  const std::uint64_t r_files = 65'552 + 26;
  // Doubled braces are for fmt, which turns them into single ones. R's total is its text, the
  // agent's 150 and 65,578 bytes of files.
  const std::string r_row = fmt::format(
      R"j({{"room":"kitchen","name":"Unnamed room (kitchen)","private":false,"text":{},"photos":65552,"files":26,"total":{},)j"
      R"j("photosKeep":"30","notSearchable":["r-doc.bin: {}: not UTF-8"]}})j",
      r_text + 150, r_text + 150 + r_files, app::kNotSearchablePrefix);
  EXPECT_EQ(
      report->text(),
      fmt::format(
          R"j({{"storeBytes":{},"filesBytes":{},"agentsBytes":0,"appBytes":{},"freeBytes":null,)j"
          R"j("device":{{"photos":"forever","files":"forever"}},"rooms":[{},{},{}]}})j",
          sizes.store, sizes.files, sizes.total, r_row,
          fmt::format(
              R"j({{"room":"garden","name":"Unnamed room (garden)","private":false,"text":{},"photos":1016,)j"
              R"j("files":0,"total":{}}})j",
              text["garden"], text["garden"] + 1016),
          R"j({"room":"porch","name":"Unnamed room (porch)","private":false,"text":0,"photos":0,"files":0,"total":0})j"));
  // The comparison above takes its sizes from store_file_sizes too, so zeros on both sides would
  // pass it; these two checks rule that out.
  EXPECT_GT(sizes.store, 0u);
  // The three real copies come to 66,594 bytes; the ghost photo has a row but no file.
  EXPECT_GE(sizes.files, 65'552u + 26 + 1'016);

  // Keep times removed after opening.
  for (const char* key : {"files.keep.photos", "files.keep.files"})
    ASSERT_TRUE(store::remove_local_setting(store(), key));
  // Refused even when the proposal itself gives both of the device's times.
  for (const auto& args : {keep_args(std::nullopt, "0", "0"), keep_args(kR, "0", "")}) {
    EXPECT_EQ(answer("storage_plan", args), "error: the keep time for photos on this device is not set");
  }
  EXPECT_EQ(
      answer("storage_report", json::Object{}),
      "error: the keep times of this device are not set; reopen the app or set them on the storage screen");

  // While the client is lent out, at once with the guard's text.
  auto lent = app::LentDevice::lend(shell_->state->core(), app::lock_app_state(*shell_->state->core()),
                                    app::LongJob::Backup);
  ASSERT_TRUE(lent) << lent.error();
  EXPECT_EQ(answer("storage_report", json::Object{}), "error: a backup is running; try again in a moment");
}

}  // namespace
}  // namespace nolvane::e2e
