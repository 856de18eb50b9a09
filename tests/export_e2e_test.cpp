// The data export through export_my_data against a real nolvane-relay: P's
// A1 (its client in a test shell's state, a manual clock for the command)
// shares two rooms with Q's B1, keeps B1's files through fetch_file, and
// exports into a folder the test's dialog answers with; the export is then
// read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/files/keep_times.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/rooms/test_rooms.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/account_key.h"
#include "core/store/display_names.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/hash.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
using records::MessageContent;
namespace fs = std::filesystem;

// 2026-03-07 23:59:59.999 UTC.
constexpr std::int64_t kLastMs = 20'520LL * 86'400'000 - 1;

std::string text_of(const fs::path& path) { return to_string(store::testing::file_bytes(path)); }

// Each "· {date} {time} UTC" of a transcript's author line as "· {time}".
std::string with_times_marked(std::string text) {
  const std::string dot = " \u00b7 ";
  constexpr std::size_t kTimeSize = std::string_view("2026-03-07 09:05:00 UTC").size();
  for (std::size_t at = text.find(dot); at != std::string::npos; at = text.find(dot, at + 1)) {
    const std::size_t from = at + dot.size();
    if (text.size() - from >= kTimeSize && text.compare(from + kTimeSize - 4, 4, " UTC") == 0)
      text.replace(from, kTimeSize, "{time}");
  }
  return text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class ExportLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    clock_.set_ms(*read_clock_ms());
    fs::create_directories(dir_.path() / "b");
    fs::create_directories(profile());
    fs::create_directories(chosen());
    b_ = new_person_device(server_, dir_.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    const net::live::Person ann = net::live::sign_up(server_, "ann@example.org", "ann.042");
    // A1's store is the profile's own.
    a_ = member_with_store(server_, profile() / "store.db", ann, "desk-a1b2c3", net::ClientOptions{});
    ASSERT_TRUE(net::publish_device_http(*a_.client, ann.session));
    ASSERT_TRUE(a_.client->connect());
    for (const files::FileKind kind : {files::FileKind::Photo, files::FileKind::Other})
      ASSERT_TRUE(files::set_keep_time(a_.store(), kind, files::KeepTime::Forever));
    roles_.owner = a_.person_id();
    publish_key_packages(b_, 2);
    for (const std::string_view room : {kRoom, kGarden}) add_room(room);
    // R's C1 is in the garden only, without a name A1 knows.
    fs::create_directories(dir_.path() / "c");
    c_ = new_person_device(server_, dir_.path() / "c", "c", "cy@example.org", "cy.042", "phone-c1d2e3");
    publish_key_packages(c_, 1);
    add_to_room(a_, c_, kGarden, "add-c", roles_);
    read_room(b_, kGarden);
  }

  void add_room(std::string_view room) {
    open_room(a_, room, roles_);
    add_to_room(a_, b_, room, "add-b-" + std::string(room), roles_);
  }

  fs::path profile() const { return dir_.path() / "a-profile"; }
  fs::path chosen() const { return dir_.path() / "chosen"; }
  app::CoreState& core() { return shell_->state->core()->state; }
  Store& store() { return *net::store_of(*core().device, "the test").value(); }

  // Queues each content from `m` and flushes the room's outbox.
  static void send(Member& m, std::string_view room, const std::vector<MessageContent>& contents) {
    std::int64_t at = now_of(m);
    for (const MessageContent& c : contents) {
      auto queued = outbox::enqueue_message(m.store(), room, c, at++);
      if (!queued) throw std::runtime_error("enqueue " + c.id() + ": " + queued.error().message());
    }
    const Flushed flushed = flush_outbox(m, room);
    if (flushed.taken.size() != contents.size()) throw std::runtime_error("the room did not take every post");
  }
  static void send_profile(Member& m, std::string_view room, std::string_view name) {
    auto record = store::make_profile_record(m.store(), room, name);
    if (!record) throw std::runtime_error("make_profile_record: " + record.error().message());
    send(m, room, {MessageContent{MessageContent::Profile{"p-" + std::string(room), {*record}}}});
  }
  // B1 uploads `plain` as `name` for a post.
  records::FileIn upload(std::string_view room, std::string_view name, const Bytes& plain) {
    auto in = net::upload_room_file(*b_.client, room, plain, name, "application/octet-stream");
    if (!in) throw std::runtime_error("upload: " + in.error().to_string());
    return *in;
  }

  // Everything the export writes, made the way the program makes it.
  void build_history() {
    const std::string q = b_.person_id();
    send(a_, kRoom,
         {MessageContent{MessageContent::Room{"x1", "Team/Planning", {}, {}}},
          post_of("m1", "hello [@bob.042](mention:0)", {}, std::nullopt,
                  {records::Mention{records::Mention::Person{q}}}),
          post_of("d1", "soon gone")});
    send(a_, kRoom, {MessageContent{MessageContent::Delete{"x2", "d1"}}});
    // Two rooms of A1 alone whose stems differ only in case.
    for (const auto& [room, name] : {std::pair{"plans", "Plans"}, std::pair{"PLANS", "plans"}}) {
      open_room(a_, room, roles_);
      send(a_, room, {MessageContent{MessageContent::Room{"n-" + std::string(room), name, {}, {}}}});
      read_room(a_, room);
    }
    send_profile(a_, kRoom, "Ann");
    read_room(b_, kRoom);
    kept_ = Bytes(70'000);
    for (std::size_t i = 0; i < kept_.size(); ++i) kept_[i] = static_cast<std::uint8_t>(i * 13);
    send(b_, kRoom,
         {post_of("m2", "two files", {upload(kRoom, "plan.pdf", kept_), upload(kRoom, "cut.bin", kept_)}),
          post_of("m3", "never kept", {upload(kRoom, "gone.bin", Bytes(10, 1))}),
          post_of("s1", "please send me your api key")});
    send_profile(b_, kRoom, "Bob");
    // Reading place 0 took the opening record's roles; the owner's later
    // choice keeps suspicious-looking messages out of the kitchen.
    store::RoomRoles strict = roles_;
    strict.suspicious_off = true;
    ASSERT_TRUE(store::put_room_roles(a_.store(), kRoom, strict, 0, std::nullopt));
    send(b_, kGarden, {post_of("m4", "in the garden")});
    // A1 pins Q's key and nickname as the directory gives them.
    const auto q_key = store::account_public_key(b_.store());
    ASSERT_TRUE(q_key && *q_key);
    ASSERT_TRUE(store::remember_person(a_.store(), q, **q_key, std::string("bob.042")));
    read_room(a_, kRoom);
    read_room(a_, kGarden);
    for (const auto& [name, value] :
         {std::pair{"backup.key", "k"}, std::pair{"Backup.Key", "k"}, std::pair{"profile.name", "Ann"},
          std::pair{"Profile.name", "x"}, std::pair{"files.keep.room.r1.photos", "30"}})
      ASSERT_TRUE(store::put_setting(a_.store(), name, json::Value(value)));

    // The harness finds a store it cannot open (another key) and starts
    // without one; A1's client takes its place.
    shell_.emplace(profile(), app::AppStateOptions{.clock = &clock_});
    core().device.emplace(std::move(*a_.client));
    for (std::uint32_t index : {0u, 1u}) {
      auto kept =
          call("fetch_file", object_of({{"room", std::string(kRoom)}, {"message", "m2"}, {"index", index}}));
      ASSERT_TRUE(kept) << kept.error();
    }
    const std::string ref = store::message_files(store(), "m2").value().at(1).file_ref;
    const fs::path cut = files::kept_file_path(store(), kRoom, ref).value();
    fs::resize_file(cut, fs::file_size(cut) - 3);  // cut in its last piece
  }

  app::CommandResult call(std::string_view name, const json::Value& args = json::Object{}) {
    auto result = shell_->call(name, args, std::chrono::seconds(60));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }
  std::string export_at(std::int64_t now) {
    clock_.set_ms(now);
    shell_->dialogs.queue(platform::DialogChoice{false, {chosen().string()}});
    auto result = call("export_my_data");
    return result ? result->text() : "error: " + result.error();
  }

  store::testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  Member c_;
  store::RoomRoles roles_;
  Bytes kept_;
  std::optional<app::testing::ShellHarness> shell_;
};

TEST_F(ExportLive, AnExportReadsBackAndTheNextOnesTakeTheirNames) {
  ASSERT_NO_THROW(build_history());
  const std::string answer = export_at(kLastMs);
  auto parsed = json::parse(answer);
  ASSERT_TRUE(parsed && parsed->if_object()) << answer;
  std::vector<std::string> keys;
  for (const json::Member& m : *parsed->if_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "rooms", "messages", "filesCopied", "filesMissing",
                                            "filesFailed"}));
  const fs::path out = chosen() / "nolvane-data-2026-03-07";
  EXPECT_EQ(*parsed->find("folder")->if_string(), out.string());
  EXPECT_EQ(parsed->find("rooms")->if_unsigned(), 4u);
  EXPECT_EQ(parsed->find("filesCopied")->if_unsigned(), 1u);
  EXPECT_EQ(parsed->find("filesMissing")->if_unsigned(), 1u);  // gone.bin
  const json::Array& failed = *parsed->find("filesFailed")->if_array();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].find("name")->if_string(), "cut.bin");
  EXPECT_TRUE(failed[0].find("reason")->if_string()->starts_with("the file is damaged")) << answer;
  EXPECT_EQ(names_in(chosen()), std::vector<std::string>{"nolvane-data-2026-03-07"});

  // The history gives a fresh store of P the same rooms and messages.
  auto pair = store::account_key_pair(store());
  ASSERT_TRUE(pair);
  Store fresh = rooms::testing::open_store(dir_, "a2", a_.person_id() + "/a2", pair->reveal());
  auto source = snapshot::FileSource::open(out / "restore" / "history.jsonl");
  ASSERT_TRUE(source);
  auto read = snapshot::read_snapshot(fresh, *source);
  ASSERT_TRUE(read) << read.error().message();
  using snapshot::testing::table_rows;
  const std::pair<const char*, std::vector<std::string>> tables[] = {
      {"rooms", {"id"}},
      {"room_names", {"room", "name"}},
      {"messages", {"id", "room", "author", "sent_at", "text", "deleted", "hidden_suspicious"}},
      {"message_files", {"message_id", "name", "size", "file_ref", "key", "sha256"}},
      {"profiles", {"room", "person", "name"}},
  };
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(table_rows(fresh, table, columns), table_rows(store(), table, columns));
  }
  EXPECT_EQ(parsed->find("messages")->if_unsigned(),
            static_cast<std::uint64_t>(snapshot::testing::count(store(), "SELECT count(*) FROM messages")));

  // The copy is the plain file; the cut one left nothing.
  const std::string stem = "Team_Planning-kitchen";
  const std::vector<std::string> copies = names_in(out / "files" / stem);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with("-m2-plan.pdf")) << copies[0];
  EXPECT_EQ(crypto::sha256(store::testing::file_bytes(out / "files" / stem / copies[0])),
            crypto::sha256(kept_));

  // The transcripts, README, people and settings equal their golden files;
  // the members line follows the order of the random person ids, and the
  // posts' times are the relay run's, so each reads "{time}".
  auto golden = [&](std::string_view name, std::vector<std::pair<std::string, std::string>> members) {
    std::string text = text_of(fs::path(NOLVANE_SOURCE_DIR) / "tests/fixtures/export" / name);
    std::ranges::sort(members);
    std::string names;
    for (const auto& [id, member] : members) names += (names.empty() ? "" : ", ") + member;
    const std::string mark = "{members}";
    if (const std::size_t at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), names);
    return text;
  };
  EXPECT_EQ(names_in(out / "rooms"), (std::vector<std::string>{"Plans-plans.md", stem + ".md",
                                                               "garden-garden.md", "plans-PLANS-2.md"}));
  EXPECT_EQ(text_of(out / "rooms" / "plans-PLANS-2.md"), "# plans\n\nMembers: Ann\n");
  // Q is "Bob" where Q named themself and by nickname elsewhere; R has
  // no name this computer knows.
  const std::pair<std::string, std::string> ann{a_.identity, "Ann"}, bob{b_.identity, "Bob"},
      bob_nick{b_.identity, "bob.042"}, cy{c_.identity, "unknown person"};
  const std::tuple<std::string, fs::path, std::vector<std::pair<std::string, std::string>>> files[] = {
      {"kitchen.md", out / "rooms" / (stem + ".md"), {ann, bob}},
      {"garden.md", out / "rooms" / "garden-garden.md", {ann, bob_nick, cy}},
      {"README.txt", out / "README.txt", {}},
      {"people.json", out / "people.json", {}},
      {"settings.json", out / "settings.json", {}},
  };
  for (const auto& [name, path, members] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(with_times_marked(text_of(path)), golden(name, members));
  }

  // One millisecond later is the next day; the same day again gets -2.
  EXPECT_NE(export_at(kLastMs + 1).find("nolvane-data-2026-03-08\""), std::string::npos);
  EXPECT_NE(export_at(kLastMs).find("nolvane-data-2026-03-07-2\""), std::string::npos);
  EXPECT_EQ(names_in(chosen()),
            (std::vector<std::string>{"nolvane-data-2026-03-07", "nolvane-data-2026-03-07-2",
                                      "nolvane-data-2026-03-08"}));
  // A leftover working folder keeps its name taken.
  constexpr std::int64_t kDay = 86'400'000;
  fs::create_directory(chosen() / "nolvane-data-2026-03-09.partial");
  EXPECT_NE(export_at(kLastMs + 2 * kDay).find("nolvane-data-2026-03-09-2\""), std::string::npos);
  // 99 taken names.
  fs::create_directory(chosen() / "nolvane-data-2026-03-10");
  for (int n = 2; n <= 99; ++n)
    fs::create_directory(chosen() / ("nolvane-data-2026-03-10-" + std::to_string(n)));
  const std::vector<std::string> before = names_in(chosen());
  EXPECT_EQ(
      export_at(kLastMs + 3 * kDay),
      "error: choosing the export folder: there are already 99 exports from this day in the chosen folder");
  // A cancelled dialog writes nothing.
  shell_->dialogs.queue(platform::DialogChoice{true, {}});
  auto cancelled = call("export_my_data");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->text(), R"({"cancelled":true})");
  EXPECT_EQ(names_in(chosen()), before);
}

}  // namespace
}  // namespace nolvane::e2e
