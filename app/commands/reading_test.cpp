#include "app/commands/reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <sstream>
#include <thread>

#include "app/errors/readable.h"
#include "app/rows/golden.h"
#include "app/rows/message_rows.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/testing/shell_harness.h"
#include "core/files/keep_times.h"
#include "core/net/store_adapter.h"
#include "core/outbox/outbox.h"
#include "core/rooms/test_rooms.h"
#include "core/store/kept_files.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"

namespace nolvane::app::commands {
namespace {

using testing::object_of;
namespace store_ns = core::store;

const std::string kMe(32, 'a');
const std::string kBo(32, 'b');
const std::string kCy(32, 'c');
const std::string kAgent = "0123456789ab";

std::string golden(const std::string& name) {
  const std::string path = std::string(NOLVANE_SOURCE_DIR) + "/tests/fixtures/commands/" + name + ".json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

#define NV_OK(expr)                                                     \
  do {                                                                  \
    auto nv_done = (expr);                                              \
    ASSERT_TRUE(nv_done) << #expr << ": " << nv_done.error().message(); \
  } while (0)

// A device whose store is open and whose client was never connected: the
// reading commands use only the store.
class ReadingCommands : public ::testing::Test {
 protected:
  void SetUp() override { open("desk"); }

  void open(std::string_view device) {
    store_ns::Store store = core::rooms::testing::open_store(dir_, device, kMe + "/" + std::string(device));
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    CoreLock state = lock_app_state(core());
    state->device.emplace(std::move(*client));
  }

  SharedCore& core() { return *shell_.state->core(); }
  store_ns::Store& store() { return **core::net::store_of(*core().state.device, "test"); }

  CommandResult call(std::string_view name, const json::Value& args = json::Object{}) {
    auto answer = shell_.call(name, args);
    if (!answer) return unexpected(std::string("no answer"));
    return std::move(*answer);
  }
  // The message ids of a search's hits, or its error.
  static std::vector<std::string> hit_ids(const CommandResult& answer) {
    std::vector<std::string> out;
    if (!answer) return std::vector<std::string>{"error: " + answer.error()};
    for (const auto& hit : *answer->value().if_array()) out.push_back(*hit.find("message")->if_string());
    return out;
  }
  // The answer's text as the window gets it.
  std::string text_of(std::string_view name, const json::Value& args = json::Object{}) {
    auto answer = call(name, args);
    if (!answer) return "error: " + answer.error();
    return std::move(*answer).text();
  }

  // One read of `messages` and the rows it should give, as id@at.
  struct TimelineRead {
    const char* name;
    json::Value from;
    json::Value older;
    std::vector<std::string> rows;
  };
  void expect_timeline(std::string_view room, std::initializer_list<TimelineRead> reads) {
    for (const TimelineRead& read : reads) {
      SCOPED_TRACE(read.name);
      const std::string text = text_of(
          "messages", object_of({{"room", std::string(room)}, {"from", read.from}, {"older", read.older}}));
      auto answer = json::parse(text);
      ASSERT_TRUE(answer && answer->if_array()) << text;
      std::vector<std::string> got;
      for (const json::Value& item : *answer->if_array())
        got.push_back(*item.find("id")->if_string() + "@" + std::to_string(*item.find("at")->if_int64()));
      EXPECT_EQ(got, read.rows);
    }
  }

  void sql(std::string_view text, store_ns::Params params = {}) {
    auto done = store().connection().execute(text, std::move(params));
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }
  void room(std::string_view id, const store_ns::RoomRoles& roles) {
    NV_OK(store_ns::insert_new_room(store(), id, id, roles));
  }
  void message(std::string_view room, std::string_view id, std::string_view author, std::int64_t at,
               std::string_view text, std::function<void(store_ns::StoredMessage&)> change = {}) {
    store_ns::StoredMessage m;
    m.id = id;
    m.room = room;
    m.author = author;
    m.author_kind = author.find("/agent.") == std::string_view::npos ? store_ns::AuthorKind::Person
                                                                     : store_ns::AuthorKind::Agent;
    m.sent_at = at;
    m.text = text;
    if (change) change(m);
    NV_OK(store_ns::insert_message(store(), m));
  }

  // This device's post `id` in `room`, dated `at`, waiting in the outbox.
  void waiting_post(std::string_view room, std::string_view id, std::int64_t at) {
    message(room, id, kMe + "/desk", at, "my answer",
            [](auto& m) { m.delivery = store_ns::Delivery::Waiting; });
    sql("INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES (?1, ?2, 'message', x'00', ?3)",
        {id, room, at});
  }

  static store_ns::RoomRoles owned_by(std::string owner) {
    store_ns::RoomRoles roles;
    roles.owner = std::move(owner);
    return roles;
  }

  // The store of the golden files: the rooms of every kind and a timeline
  // with every kind of row.
  void fill() {
    store_ns::Store& s = store();
    NV_OK(store_ns::remember_person(s, kBo, Bytes(32, 'b'), std::string("bo.123")));
    room("named1", owned_by(kMe));
    store_ns::StoreRoomNames names(s);
    ASSERT_TRUE(names.put_room_name("named1", "Garden", std::string("plants and seeds")));
    room("x7unnamedroom", owned_by(kMe));
    store_ns::RoomRoles pair;
    pair.admins = {kMe, kBo};
    room("chat1", pair);
    room("gone1", owned_by(kBo));
    NV_OK(store_ns::mark_room_deleted(s, "gone1", 50));
    room("left1", owned_by(kBo));
    NV_OK(store_ns::mark_room_left(s, "left1", 60));
    message("chat1", "c1", kBo + "/phone", 900, "hi");
    message("gone1", "g1", kBo + "/phone", 100, "old");

    message("named1", "m1", kMe + "/desk", 1000, "a plain post");
    message("named1", "m2", kBo + "/phone", 2000, "two files for @me and my agent");
    NV_OK(store_ns::add_message_file(
        s, "m2",
        {{"photo.png", 10, "image/png", "ref1", std::string(64, '1'), std::string(64, '2')},
         {"notes.txt", 20, "text/plain", "ref2", std::string(64, '3'), std::string(64, '4')}}));
    NV_OK(store_ns::mark_file_gone(s, "named1", "ref2"));
    NV_OK(store_ns::add_mention(
        s, "m2", {{core::records::Mention::Person{kMe}}, {core::records::Mention::Agent{kMe, kAgent}}}));
    message("named1", "m3", kBo + "/phone", 2500, "deleted", [](auto& m) { m.deleted = true; });
    message("named1", "m4", kMe + "/desk", 3000, "my failed post",
            [](auto& m) { m.delivery = store_ns::Delivery::Failed; });
    sql("INSERT INTO outbox (local_id, room, kind, bytes, created_at, failed_reason) VALUES "
        "('m4', 'named1', 'message', x'00', 3000, 'the server refused it')");
    message("named1", "m5", kCy + "/laptop", 4000, "from a new key");
    NV_OK(store_ns::add_message_file(
        s, "m5", {{"secret.md", 5, "text/markdown", "ref3", std::string(64, '5'), std::string(64, '6')}}));
    NV_OK(store_ns::note_unaccepted_device(s, kCy + "/laptop", kCy, Bytes(32, 'c')));
    message("named1", "m6", kMe + "/agent." + kAgent + ".desk", 5000, "agent says",
            [](auto& m) { m.review = store_ns::ReviewKind::Edited; });
    message("named1", "m7", kBo + "/phone", 6000, "click here", [](auto& m) { m.hidden_suspicious = true; });
    // A kept copy on disk, a gone file asked for an hour ago, and one whose
    // ask ran out a day ago.
    message("named1", "m8", kBo + "/phone", 5500, "three more");
    NV_OK(store_ns::add_message_file(
        s, "m8",
        {{"plan.pdf", 30, "application/pdf", "ref4", std::string(64, '7'), std::string(64, '8')},
         {"asked.bin", 40, "", "ref5", std::string(64, '9'), std::string(64, 'a')},
         {"old.bin", 50, "", "ref6", std::string(64, 'b'), std::string(64, 'c')}}));
    auto kept = core::files::kept_file_path(s, "named1", "ref4");
    ASSERT_TRUE(kept) << kept.error().message();
    std::filesystem::create_directories(kept->parent_path());
    std::ofstream(*kept, std::ios::binary) << "sealed";
    NV_OK(store_ns::mark_file_kept(s, "named1", "ref4", 6600,
                                   [](auto...) { return store_ns::KeptCopyRead{}; }));
    const std::int64_t now = *now_unix_ms(s.clock());
    for (const char* ref : {"ref5", "ref6"}) NV_OK(store_ns::mark_file_gone(s, "named1", ref));
    NV_OK(store_ns::ask_for_file(s, "named1", "ref5", now - 3'600'000));
    NV_OK(store_ns::ask_for_file(s, "named1", "ref6", now - rows::kAskWaitMs - 86'400'000));
    NV_OK(store_ns::put_unreadable(s, "named1", 4, "sent by " + kBo + " with a wrong key", 1500));
    NV_OK(store_ns::add_profile_note(s, "named1", kBo, "the signature does not match", 2000));
    sql("INSERT INTO repairs (room, seq, at, left_out, by_identity, at_ms) VALUES ('named1', 9, 7, ?1, ?2, "
        "7000)",
        {R"([")" + kBo + R"(/phone"])", kMe + "/desk"});
    NV_OK(store_ns::add_resume(s, "named1", "r1", 8000, kBo));
    CoreLock state = lock_app_state(core());
    state->room_sync_errors["named1"] = "the room could not be read: missing key of " + kBo;
  }

  store_ns::testing::TempDir dir_;
  testing::ShellHarness shell_;
};

TEST_F(ReadingCommands, RoomsAndMessagesMatchTheGoldenFiles) {
  fill();
  EXPECT_EQ(text_of("rooms"), golden("rooms"));
  EXPECT_EQ(text_of("messages", object_of({{"room", "named1"}})), golden("messages"));
}

// A stretch of the timeline is exactly the rows of the whole answer dated in
// it, files' keep states and mentions included; a stretch counted back
// takes in every message of the time it starts at.
TEST_F(ReadingCommands, AStretchOfTheTimelineIsThatPartOfTheWholeAnswer) {
  fill();
  // one more post at m8's time, and a later one sharing m2's gone file
  message("named1", "t1", kBo + "/phone", 5500, "same time as m8");
  message("named1", "t2", kBo + "/phone", 6500, "m2's file again");
  NV_OK(store_ns::add_message_file(
      store(), "t2", {{"notes.txt", 20, "text/plain", "ref2", std::string(64, '3'), std::string(64, '4')}}));
  auto whole = json::parse(text_of("messages", object_of({{"room", "named1"}})));
  ASSERT_TRUE(whole && whole->if_array()) << text_of("messages", object_of({{"room", "named1"}}));
  constexpr std::int64_t kNone = -1;
  struct Row {
    const char* name;
    json::Value from;
    json::Value older;
    std::int64_t lo, hi;  // the rows expected: dated in [lo, hi), kNone for no bound
    json::Value newer = nullptr, before = nullptr;
  };
  const Row rows[] = {
      {"from a time on", 2000, nullptr, 2000, kNone},
      {"the newest three: both posts of 5500", nullptr, 3, 5500, kNone},
      {"three before 5500", 5500, 3, 3000, 5500},
      // the deleted post at 2500 is not counted
      {"two before 3000", 3000, 2, 1000, 3000},
      {"fewer left than asked: the start of the room", 2000, 5, kNone, 2000},
      {"past the end", 9000, nullptr, 9000, kNone},
      {"the oldest three from 2000", 2000, nullptr, 2000, 4001, 3},
      {"three from 4000: both posts of 5500", 4000, nullptr, 4000, 5501, 3},
      // the unreadable entry at 1500 comes with them
      {"the room's oldest two", nullptr, nullptr, kNone, 2001, 2},
      {"fewer left than asked: the rest of the room", 6000, nullptr, 6000, kNone, 5},
      {"none from 2000", 2000, nullptr, 2000, 2000, 0},
      {"none from the start", nullptr, nullptr, 0, 0, 0},
      {"from a time up to another", 2000, nullptr, 2000, 5000, nullptr, 5000},
      {"up to a time", nullptr, nullptr, kNone, 3000, nullptr, 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> expected;
    for (const json::Value& item : *whole->if_array()) {
      const std::int64_t at = *item.find("at")->if_int64();
      if ((row.lo == kNone || at >= row.lo) && (row.hi == kNone || at < row.hi))
        expected.push_back(json::write(item));
    }
    auto got = json::parse(text_of("messages", object_of({{"room", "named1"},
                                                          {"from", row.from},
                                                          {"older", row.older},
                                                          {"newer", row.newer},
                                                          {"before", row.before}})));
    ASSERT_TRUE(got && got->if_array());
    std::vector<std::string> answered;
    for (const json::Value& item : *got->if_array()) answered.push_back(json::write(item));
    EXPECT_EQ(answered, expected);
  }
  EXPECT_EQ(text_of("messages", object_of({{"room", "named1"}, {"from", 1.5}})),
            "error: the command messages needs from as a whole number");
  EXPECT_EQ(text_of("messages", object_of({{"room", "named1"}, {"before", 1.5}})),
            "error: the command messages needs before as a whole number");
  for (const auto& [a, b] : {std::pair{"older", "newer"}, {"older", "before"}, {"newer", "before"}})
    EXPECT_EQ(text_of("messages", object_of({{"room", "named1"}, {a, 2}, {b, 3000}})),
              "error: the command messages takes at most one of older, newer and before");
}

// A post of this device still waiting for the relay stands at the end of
// the timeline, below posts dated after its clock, in every stretch that
// reaches the end: dated after the row before it and not before the
// stretch, so that the page, which keeps rows in date order, keeps it there.
TEST_F(ReadingCommands, AWaitingPostStandsAtTheTimelinesEnd) {
  room("r1", owned_by(kMe));
  message("r1", "b1", kBo + "/phone", 1000, "the question");
  message("r1", "b2", kBo + "/phone", 3000, "another one");
  waiting_post("r1", "w", 500);
  expect_timeline("r1", {
                            {"the whole room", nullptr, nullptr, {"b1@1000", "b2@3000", "w@3001"}},
                            {"from a time on", 2000, nullptr, {"b2@3000", "w@3001"}},
                            {"from after the newest", 4000, nullptr, {"w@4000"}},
                            {"the newest page", nullptr, 1, {"b2@3000", "w@3001"}},
                            {"the page before it", 3000, 1, {"b1@1000"}},
                        });
}

// A note dated after the newest message (someone let the agents go on)
// while an own post waits and another, taken by the relay, waits for
// reading to reach its place: both posts stay below the note, in every
// stretch that reaches the end.
TEST_F(ReadingCommands, AWaitingPostStaysBelowALaterNote) {
  room("r1", owned_by(kMe));
  message("r1", "b1", kBo + "/phone", 1000, "the question");
  waiting_post("r1", "w", 500);
  // Taken at place 3, which reading (at 0) has not reached.
  message("r1", "a", kMe + "/desk", 400, "taken");
  sql("INSERT INTO own_entries (room, seq, post) VALUES ('r1', 3, 'a')");
  sql("INSERT INTO resumes (room, id, at) VALUES ('r1', 'x1', 2000)");
  expect_timeline("r1",
                  {
                      {"the whole room", nullptr, nullptr, {"b1@1000", "resume-x1@2000", "a@2001", "w@2002"}},
                      {"from a time on", 1500, nullptr, {"resume-x1@2000", "a@2001", "w@2002"}},
                      {"the newest page", nullptr, 1, {"b1@1000", "resume-x1@2000", "a@2001", "w@2002"}},
                  });
}

// An own agent with a record is named by it, with its label in the room,
// wherever its posts and mentions are shown.
TEST_F(ReadingCommands, OwnAgentsAreNamedFromTheirRecords) {
  fill();
  json::Value rooms;
  rooms.set("named1", object_of({{"label", "cook"}}));
  NV_OK(store_ns::put_setting(store(), "agent." + kAgent, object_of({{"name", "Scout"}, {"rooms", rooms}})));

  const std::string messages = text_of("messages", object_of({{"room", "named1"}}));
  EXPECT_NE(messages.find(R"({"id":"m6","kind":"message","author":"Scout · cook")"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find(R"({"index":1,"name":"Scout · cook","me":true})"), std::string::npos) << messages;
  EXPECT_EQ(messages.find(R"("author":"my agent")"), std::string::npos);
  EXPECT_EQ(messages.find(R"("name":"my agent")"), std::string::npos);

  const std::string found = text_of("search", object_of({{"query", "agent says"}}));
  EXPECT_NE(found.find(R"("Scout · cook")"), std::string::npos) << found;

  // A record that does not read hides no messages: the agent is "my agent".
  NV_OK(store_ns::put_setting(store(), "agent." + kAgent, object_of({{"name", 5}})));
  const std::string damaged = text_of("messages", object_of({{"room", "named1"}}));
  EXPECT_NE(damaged.find(R"({"id":"m6","kind":"message","author":"my agent")"), std::string::npos) << damaged;
}

// An agent of this computer over its posting limit: the post its outbox
// holds shows as a "waiting" row at its retry time, named from the record;
// a post not held back, another room's, and a deleted agent's show nothing.
TEST_F(ReadingCommands, AnOwnAgentsPostHeldByThePostingLimitWaitsInTheList) {
  fill();
  const std::string gone = "ba9876543210";
  NV_OK(store_ns::put_setting(store(), "agent." + kAgent, object_of({{"name", "Scout"}})));
  NV_OK(store_ns::put_setting(store(), "agent." + gone, object_of({{"name", "Gone"}, {"deleted", true}})));
  std::int64_t held_until = 0;
  for (const std::string& agent : {kAgent, gone}) {
    store_ns::Store agent_store =
        core::rooms::testing::open_store(dir_, "agent-" + agent, kMe + "/agent." + agent + ".desk");
    auto& conn = agent_store.connection();
    for (const char* room : {"named1", "other"})
      ASSERT_TRUE(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {std::string(room)}));
    ASSERT_TRUE(conn.execute(
        "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('held', 'named1', 'message', "
        "X'00', 1), ('free', 'named1', 'message', X'00', 2), ('elsewhere', 'other', 'message', X'00', 3)"));
    for (const char* id : {"held", "elsewhere"}) {
      auto answer =
          core::outbox::record_post_answer(agent_store, id == std::string("held") ? "named1" : "other", id,
                                           core::outbox::outcome::PostingLimit{60'000});
      ASSERT_TRUE(answer) << answer.error().message();
      if (agent == kAgent && id == std::string("held"))
        held_until = std::get<core::outbox::settlement::HeldUntil>(*answer).at;
    }
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(agent_store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    lock_app_state(core())->agent_clients.emplace(agent, std::move(*client));
  }

  auto rows = json::parse(text_of("messages", object_of({{"room", "named1"}})));
  ASSERT_TRUE(rows && rows->if_array());
  // id, author, text, time, mine, delivery of each "waiting" row.
  std::vector<std::string> waiting;
  for (const json::Value& row : *rows->if_array()) {
    if (*row.find("kind")->if_string() != "waiting") continue;
    waiting.push_back(*row.find("id")->if_string() + "|" + *row.find("author")->if_string() + "|" +
                      *row.find("text")->if_string() + "|" + json::write(*row.find("at")) + "|" +
                      json::write(*row.find("mine")) + "|" + *row.find("delivery")->if_string());
  }
  EXPECT_EQ(waiting,
            std::vector<std::string>{"waiting-held|Scout||" + std::to_string(held_until) + "|false|sent"});
  // Last: it is dated after every stored row.
  EXPECT_EQ(*rows->if_array()->back().find("id")->if_string(), "waiting-held");

  // A damaged record of one agent fails no list; its posts are passed over.
  NV_OK(store_ns::put_setting(store(), "agent." + gone, object_of({{"name", 5}})));
  const std::string damaged = text_of("messages", object_of({{"room", "named1"}}));
  EXPECT_NE(damaged.find(R"("id":"waiting-held")"), std::string::npos) << damaged;
}

// A relative link's Markdown file is the one the screen's rule finds going
// through the whole timeline in order: the first message (by time, then id)
// holding a file of kind "md" with exactly that name, its first such file.
// The answer agrees with the `messages` rows of the room, whatever its rows
// were written in.
TEST_F(ReadingCommands, FindMdFileFindsWhatTheTimelinesOrderFindsFirst) {
  room("r1", owned_by(kMe));
  room("r2", owned_by(kMe));
  const auto file = [](std::string name, const char* mime) {
    std::string ref = "ref_" + name;
    std::replace(ref.begin(), ref.end(), '.', '_');
    return core::records::FileIn{name, 5, mime, ref, std::string(64, '1'), std::string(64, '2')};
  };
  struct Post {
    const char* room;
    const char* id;
    std::string author;
    std::int64_t at;
    std::vector<core::records::FileIn> files;
  };
  // written newest first, so row order is not timeline order
  const Post posts[] = {
      {"r1", "late", kBo + "/phone", 5000, {file("plan.md", "text/markdown")}},
      // one time, two ids
      {"r1", "b2", kBo + "/phone", 3000, {file("twin.md", "text/plain")}},
      {"r1", "b1", kBo + "/phone", 3000, {file("twin.md", "text/plain")}},
      {"r1",
       "mid",
       kBo + "/phone",
       2000,
       {file("notes.txt", "text/plain"), file("plan.md", "text/plain"), file("plan.md", "text/plain")}},
      // a picture called .md, then a Markdown file of that name
      {"r1", "pic", kBo + "/phone", 1500, {file("shot.md", "image/png")}},
      {"r1", "pic2", kBo + "/phone", 1600, {file("shot.md", "text/markdown")}},
      {"r1", "readme", kBo + "/phone", 1700, {file("README", "text/markdown")}},
      // earlier than all, but from a key not accepted yet: the screen shows none of its files
      {"r1", "hidden", kCy + "/laptop", 100, {file("plan.md", "text/markdown")}},
      {"r2", "elsewhere", kBo + "/phone", 10, {file("other.md", "text/markdown")}},
  };
  for (const Post& post : posts) {
    message(post.room, post.id, post.author, post.at, post.id);
    NV_OK(store_ns::add_message_file(store(), post.id, post.files));
  }
  NV_OK(store_ns::note_unaccepted_device(store(), kCy + "/laptop", kCy, Bytes(32, 'c')));

  // The screen's rule over the whole timeline of r1.
  auto whole = json::parse(text_of("messages", object_of({{"room", "r1"}})));
  ASSERT_TRUE(whole && whole->if_array());
  const auto screen_finds = [&](std::string_view name) -> json::Value {
    for (const json::Value& row : *whole->if_array())
      for (const json::Value& f : *row.find("files")->if_array())
        if (*f.find("kind")->if_string() == "md" && *f.find("name")->if_string() == name)
          return object_of({{"room", "r1"},
                            {"message", *row.find("id")->if_string()},
                            {"index", *f.find("index")},
                            {"name", json::Value(name)}});
    return json::Value(nullptr);
  };
  struct Row {
    const char* case_name;
    std::string name;
    std::string message;  // empty: none found
    std::uint64_t index;
  };
  const Row rows[] = {
      {"repeated in a later message and twice in one: the earliest message's first", "plan.md", "mid", 1},
      {"two messages of one time: the smaller id", "twin.md", "b1", 0},
      {"a picture of that name is not a Markdown file", "shot.md", "pic2", 0},
      {"a Markdown type without the ending", "README", "readme", 0},
      {"letter case counts", "PLAN.md", "", 0},
      {"a name no file has", "gone.md", "", 0},
      {"the file of another room", "other.md", "", 0},
      {"the empty name of a link to a place", "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.case_name);
    auto got = call("find_md_file", object_of({{"room", "r1"}, {"name", row.name}}));
    ASSERT_TRUE(got) << got.error();
    const json::Value want =
        row.message.empty()
            ? json::Value(nullptr)
            : object_of({{"room", "r1"}, {"message", row.message}, {"index", row.index}, {"name", row.name}});
    EXPECT_EQ(got->value(), want) << got->text();
    EXPECT_EQ(got->value(), screen_finds(row.name));
  }
  // the text the window gets, as the front end's row shape reads it
  EXPECT_EQ(text_of("find_md_file", object_of({{"room", "r1"}, {"name", "plan.md"}})),
            rows::testing::read_golden("MarkdownFileRef"));
}

TEST_F(ReadingCommands, EmptyAnswersAndTheRolesSentence) {
  fill();
  sql("INSERT INTO rooms (id, name) VALUES ('noroles', 'noroles')");
  struct Row {
    const char* name;
    const char* command;
    const char* room;
    std::string want;
  };
  const Row rows[] = {
      {"messages of an unknown room", "messages", "nowhere", "[]"},
      // The room was made without its MLS group.
      {"members without a stored group", "members", "named1", "[]"},
      {"rights without stored roles", "room_rights", "noroles",
       R"({"role":"member","canRename":false,"canAdd":false,"canDelete":false,"canLeave":false,)"
       R"("leaveReason":"this computer has not read this room's roles yet; it can act here once a device )"
       R"(in the room has added it and it has synced","agentCeiling":null,"suspiciousOff":false,)"
       R"("agentFiles":"review"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of(row.command, object_of({{"room", row.room}})), row.want);
  }
}

TEST_F(ReadingCommands, LendingMakesRoomsAndReportWaitAndMembersFail) {
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    bool waits;
  };
  const Row rows[] = {
      {"rooms waits", "rooms", json::Object{}, true},
      {"members fails at once", "members", object_of({{"room", "named1"}}), false},
      {"the report text waits", "fault_report_text", object_of({{"note", "it hung"}}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> lent = false;
    std::atomic<bool> returned = false;
    std::thread job([&] {
      auto device = LentDevice::lend(shell_.state->core(), lock_app_state(core()), LongJob::Backup);
      ASSERT_TRUE(device);
      lent = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      returned = true;
    });
    while (!lent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto answer = call(row.command, row.args);
    if (row.waits) {
      EXPECT_TRUE(returned.load());
      EXPECT_TRUE(answer) << answer.error();
    } else {
      EXPECT_FALSE(returned.load());
      EXPECT_EQ(answer, CommandResult(unexpected(std::string("a backup is running; try again in a moment"))));
    }
    job.join();
  }
}

// Steps over one room's history, each answered with the count after it.
TEST_F(ReadingCommands, RoomPauseCountFollowsTheRoomsAutomaticAnswers) {
  room("named1", owned_by(kMe));
  room("quiet", owned_by(kMe));
  const std::string agent_a = kMe + "/agent." + kAgent + ".desk";
  const std::string agent_b = kBo + "/agent.ba9876543210.phone";
  std::int64_t at = 1000;
  const auto automatic = [&](const std::string& author) {
    const std::string id = "m" + std::to_string(at);
    message("named1", id, author, at, "an answer",
            [](auto& m) { m.review = store_ns::ReviewKind::Automatic; });
    at += 10;
  };
  const auto count_of = [&](std::string_view room) {
    return text_of("room_pause_count", object_of({{"room", std::string(room)}}));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* want;
  };
  const Step steps[] = {
      {"an empty room", [] {}, "0"},
      {"a person's post", [&] { message("named1", "p1", kBo + "/phone", at++, "hello"); }, "0"},
      {"three automatic answers",
       [&] {
         for (int i = 0; i < 3; ++i) automatic(agent_a);
       },
       "3"},
      {"a resume mark", [&] { NV_OK(store_ns::add_resume(store(), "named1", "r1", at++, kBo)); }, "0"},
      {"two more",
       [&] {
         for (int i = 0; i < 2; ++i) automatic(agent_a);
       },
       "2"},
      {"a reviewed answer ends the run",
       [&] {
         message("named1", "v1", agent_a, at++, "checked",
                 [](auto& m) { m.review = store_ns::ReviewKind::Reviewed; });
       },
       "0"},
      {"two agents count together",
       [&] {
         automatic(agent_a);
         automatic(agent_b);
         automatic(agent_a);
       },
       "3"},
      {"an edited answer ends the run",
       [&] {
         message("named1", "e1", agent_b, at++, "changed",
                 [](auto& m) { m.review = store_ns::ReviewKind::Edited; });
       },
       "0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(count_of("named1"), step.want);
  }
  EXPECT_EQ(count_of("quiet"), "0");
  EXPECT_EQ(count_of("no-such-room"), "0");

  sql("DROP TABLE resumes");
  const std::string failed = count_of("named1");
  EXPECT_TRUE(failed.starts_with("error: the room's agent answers could not be read: ")) << failed;
}

TEST_F(ReadingCommands, RoomPauseCountFailsAtOnceWhileTheStoreIsAway) {
  auto device = LentDevice::lend(shell_.state->core(), lock_app_state(core()), LongJob::Backup);
  ASSERT_TRUE(device);
  EXPECT_EQ(text_of("room_pause_count", object_of({{"room", "named1"}})),
            "error: " + std::string(kBackupRunning));
}

TEST_F(ReadingCommands, SearchEdgeCases) {
  room("r1", owned_by(kMe));
  room("r2", owned_by(kMe));
  message("r1", "s1", kMe + "/desk", 100, "hello world");
  message("r2", "s2", kMe + "/desk", 200, "hello there");
  NV_OK(store_ns::add_attachment(store(), "s1", "r1", kMe + "/desk", 100, "hello.txt",
                                 std::string("hello inside the file")));
  for (int i = 0; i < 60; ++i)
    message("r2", "many" + std::to_string(100 + i), kMe + "/desk", 1000 + i, "bulk");
  // The file's own text is its 304-character name.
  const std::string long_name = std::string(150, 'x') + " needle " + std::string(142, 'y') + ".txt";
  message("r2", "f1", kMe + "/desk", 50, "a file");
  NV_OK(store_ns::add_attachment(store(), "f1", "r2", kMe + "/desk", 50, long_name, long_name));

  auto hits = [&](std::string_view query, std::optional<std::string> room) {
    json::Value args = object_of({{"query", query}});
    if (room) args.set("room", *room);
    auto answer = call("search", args);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->value() : json::Value(json::Array{});
  };
  auto ids = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& hit : *list.if_array()) out.push_back(*hit.find("message")->if_string());
    return out;
  };
  struct Row {
    const char* name;
    std::string query;
    std::optional<std::string> room;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"blanks only", "  \t ", std::nullopt, {}},
      {"punctuation only", "!?,;", std::nullopt, {}},
      {"two words separated by a comma", "hello,world", std::nullopt, {"s1"}},
      {"a room of blanks searches every room", "hello", std::string("   "), {"s2", "s1"}},
      {"a room with blanks around it", "hello", std::string(" r1 "), {"s1"}},
      // The text and the file of s1 both match: one hit.
      {"text and file of one message", "hello inside", std::nullopt, {"s1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids(hits(row.query, row.room)), row.want);
  }

  const std::vector<std::string> bulk = ids(hits("bulk", std::nullopt));
  ASSERT_EQ(bulk.size(), 50u);
  EXPECT_EQ(bulk.front(), "many159");
  EXPECT_EQ(bulk.back(), "many110");

  // A file hit shows the store's snippet of the file's text, cut at 160
  // characters with a trailing "…".
  const json::Value found = hits("needle", std::string("r2"));
  ASSERT_EQ(found.if_array()->size(), 1u);
  const std::string snippet = *found.if_array()->front().find("snippet")->if_string();
  EXPECT_EQ(snippet, std::string(150, 'x') + " needle " + std::string(2, 'y') + "…");
}

// The search runs on the store's reader with the state lock free: a sync
// pass that takes the lock while a search reads does not wait for it, and
// the reader finds what was stored after it opened. A replaced store's
// reader goes; the next search opens one over the store in place.
TEST_F(ReadingCommands, SearchReadsWithTheStateLockFree) {
  room("r1", owned_by(kMe));
  message("r1", "s1", kMe + "/desk", 100, "hello world");
  const auto ids = hit_ids;
  const json::Value hello = object_of({{"query", "hello"}});
  EXPECT_EQ(ids(call("search", hello)), std::vector<std::string>{"s1"});
  std::shared_ptr<DeviceReader> reader = lock_app_state(core())->device_reader;
  ASSERT_TRUE(reader);
  message("r1", "s2", kMe + "/desk", 200, "hello again");

  std::unique_lock reading(reader->mutex);  // the next search stops here
  auto promise = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> answer = promise->get_future();
  dispatch(*shell_.handle, "search", hello,
           [promise](CommandResult result) { promise->set_value(std::move(result)); });
  // The state's copy, this one and the search's once it has let go of the lock.
  for (int i = 0; i < 1000 && reader.use_count() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(reader.use_count(), 3);
  {
    CoreLock pass = lock_app_state(core());
    reading.unlock();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(ids(answer.get()), (std::vector<std::string>{"s2", "s1"}));

  {
    CoreLock state = lock_app_state(core());
    replace_device_client(*state, std::move(state->device));
    EXPECT_FALSE(state->device_reader);
  }
  EXPECT_EQ(reader.use_count(), 1);
  EXPECT_EQ(ids(call("search", hello)), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_NE(lock_app_state(core())->device_reader, reader);
}

// A long job holding the client leaves the search its reader: the one an
// earlier search opened, or the one opened as the client was lent. Commands
// that need the client still wait or refuse.
TEST_F(ReadingCommands, SearchIsAnsweredWhileTheClientIsLent) {
  room("r1", owned_by(kMe));
  message("r1", "s1", kMe + "/desk", 100, "hello world");
  const json::Value hello = object_of({{"query", "hello"}});
  struct Row {
    const char* name;
    LongJob job;
    bool searched_before;
    // What a read of the store answers meanwhile: a backup's text, or,
    // while other work has the client, the reader's count.
    std::string pause_count;
  };
  const Row rows[] = {
      {"a backup, after a search", LongJob::Backup, true, "error: " + std::string(kBackupRunning)},
      {"a backup, no search before", LongJob::Backup, false, "error: " + std::string(kBackupRunning)},
      {"other long work, no search before", LongJob::Other, false, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      CoreLock state = lock_app_state(core());
      replace_device_client(*state, std::move(state->device));
    }
    if (row.searched_before) {
      EXPECT_EQ(hit_ids(call("search", hello)), std::vector<std::string>{"s1"});
    }
    auto device = LentDevice::lend(shell_.state->core(), lock_app_state(core()), row.job);
    ASSERT_TRUE(device);
    EXPECT_EQ(hit_ids(call("search", hello)), std::vector<std::string>{"s1"});
    EXPECT_EQ(text_of("room_pause_count", object_of({{"room", "r1"}})), row.pause_count);
  }
}

TEST_F(ReadingCommands, OpenLinkLetsOnlyWebAndMailLinksThrough) {
  const std::string refused = "only http://, https:// and mailto: links can be opened: ";
  struct Row {
    const char* name;
    std::string url;
    std::optional<std::string> opened;  // none: refused
  };
  const Row rows[] = {
      {"capital scheme with blanks", "  HTTPS://example.org/a ", "HTTPS://example.org/a"},
      {"mailto alone", "mailto:", "mailto:"},
      {"one slash", "http:/x", std::nullopt},
      {"a line feed inside", "https://exa\nmple.org", std::nullopt},
      {"a local file", "file:///etc/passwd", std::nullopt},
      {"ftp", "ftp://example.org", std::nullopt},
      {"blanks only", "   ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = shell_.opener.opened().size();
    auto answer = call("open_link", object_of({{"url", row.url}}));
    if (row.opened) {
      EXPECT_EQ(answer, CommandResult(json::Value(nullptr)));
      ASSERT_EQ(shell_.opener.opened().size(), before + 1);
      EXPECT_EQ(shell_.opener.opened().back(), *row.opened);
    } else {
      EXPECT_EQ(answer, CommandResult(unexpected(refused + row.url)));
      EXPECT_EQ(shell_.opener.opened().size(), before);
    }
  }
  shell_.opener.fail_with(std::string("no handler for /home/someone"));
  EXPECT_EQ(call("open_link", object_of({{"url", "https://example.org"}})),
            CommandResult(unexpected(std::string(kLinkCouldNotOpen))));
}

TEST_F(ReadingCommands, DeviceNameAndReportText) {
  {
    CoreLock state = lock_app_state(core());
    state->device.reset();
  }
  open("office-laptop-2-w-1a2b3c");
  EXPECT_EQ(call("device_name"), CommandResult(json::Value("office-laptop-2-w")));

  std::string note;
  for (int i = 0; i < 12000; ++i) note += "é";
  auto report = call("fault_report_text", object_of({{"note", note}}));
  ASSERT_TRUE(report) << report.error();
  const std::string& text = *report->if_string();
  EXPECT_LE(text.size(), 20000u);
  EXPECT_NE(text.find("What I was doing:"), std::string::npos);
  EXPECT_NE(text.find("éé"), std::string::npos);
}

}  // namespace
}  // namespace nolvane::app::commands
