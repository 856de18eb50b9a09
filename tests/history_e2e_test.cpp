// History snapshots against a real nolvane-relay: P's device A and Q's
// device B share two rooms; A's whole history is read into a fresh store of
// P's, an incremental snapshot carries what changed after it, and one room
// travels as a sealed history file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "app/testing/scoped_env.h"
#include "core/files/paths.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/snapshot/sealed_history.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/account_key.h"
#include "core/store/display_names.h"
#include "core/store/helpers.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using records::MessageContent;
using snapshot::testing::count;
using snapshot::testing::lines_of;
using snapshot::testing::table_rows;
namespace fs = std::filesystem;

// 64 hex digits spell 32 bytes, so hex64('1') has the length of a hex-encoded 256-bit key or hash.
std::string hex64(char digit) { return std::string(64, digit); }
Bytes key32(std::uint8_t first) { return store::testing::test_key(first); }

// Only the name, type, reference and key differ between test files; the number and the final hex
// string are the same for each one.
records::FileIn file_in(std::string name, std::string type, std::string ref, char key) {
  return records::FileIn{std::move(name), 1234, std::move(type), std::move(ref), hex64(key), hex64('f')};
}

// With the default `from` the whole history is written. `since`, when given, receives the position
// this snapshot reached, which a later call takes as its `from` to write only what changed. A
// failed write throws, so callers can use the returned text directly.
std::string write_text(const Store& s, const snapshot::SnapshotSince& from = {},
                       snapshot::SnapshotSince* since = nullptr) {
  std::string out;
  snapshot::MemorySink sink(out);
  auto written = snapshot::write_snapshot(s, sink, false, std::nullopt, from);
  if (!written) throw std::runtime_error("write_snapshot: " + written.error().message());
  if (since) *since = written->since;
  return out;
}

// Hands the result back instead of throwing, because the tests check both the counts of what was
// added and the error text.
expected<snapshot::SnapshotCounts, store::StoreError> read_text(Store& s, std::string_view text) {
  snapshot::MemorySource source(text);
  return snapshot::read_snapshot(s, source);
}

// "t id" of each record line, "t" alone for records without an id.
std::vector<std::string> kinds_of(std::string_view text) {
  std::vector<std::string> kinds;
  for (const std::string& line : lines_of(text)) {
    auto v = json::parse(line);
    if (!v) throw std::runtime_error("a snapshot line is not JSON");
    const json::Value* t = v->find("t");
    // The header line has no "t" and is skipped, so the list starts with the first record.
    if (!t) continue;
    std::string k = *t->if_string();
    // A line such as {"id":"garden","name":"The Garden","t":"room"} becomes "room garden", while
    // the closing record becomes plain "end".
    if (const json::Value* id = v->find("id")) k += " " + *id->if_string();
    kinds.push_back(k);
  }
  return kinds;
}

// The rows each table the snapshot format covers holds, as A's store and a
// store that read A's history should both hold them.
struct Covered {
  // Both members are pasted into a query. The table name may gain a WHERE clause from
  // travelling(), and a column may be any SQL expression, such as "accepted_at IS NOT NULL".
  const char* table;
  std::vector<std::string> columns;
};
// Only the columns listed here are compared, so a column left out can differ between the stores
// without failing the test. For key_changes the two later times are compared only as set or not
// set.
const Covered kCovered[] = {
    // rooms.name is the name a room was made with; the record carries the
    // room's current name, which a reader stores there.
    {"rooms", {"id"}},
    {"room_names", {"room", "name"}},
    {"messages",
     {"id", "room", "author", "author_kind", "sent_at", "text", "review", "reply_to", "first_text", "deleted",
      "needs_newer", "hidden_suspicious", "delivery"}},
    {"message_files", {"message_id", "name", "size", "mime", "file_ref", "key", "sha256"}},
    {"attachments", {"message_id", "name", "text"}},
    {"reactions", {"message_id", "person", "emoji"}},
    {"mentions", {"message_id", "idx", "person", "agent_id"}},
    {"seen", {"room", "person", "message_id"}},
    {"drafts", {"room", "text"}},
    {"search", {"body", "message_id", "room", "author", "sent_at", "file"}},
    {"profiles", {"room", "person", "name", "at", "record", "sig"}},
    {"person_keys", {"person", "account_key", "nickname", "first_seen"}},
    {"key_changes",
     {"person", "old_key", "new_key", "first_seen", "accepted_at IS NOT NULL", "taken_back_at IS NOT NULL"}},
    {"unaccepted_devices", {"identity", "person", "account_key"}},
};

// Rows of A's store that by design do not travel: the post still waiting
// for its answer and the key change taken back.
// The own pin stays as the reading store made it.
std::string travelling(std::string_view table, const std::string& own_person) {
  // Returns the text that follows FROM, so "messages" becomes "messages WHERE id <> 'h1'". The
  // same filter is applied to both stores, which keeps the comparison even where the reader never
  // received the row. Tables without an exception come back as their bare name.
  if (table == "person_keys") return "person_keys WHERE person <> '" + own_person + "'";
  if (table == "messages") return "messages WHERE id <> 'h1'";
  if (table == "search") return "search WHERE message_id <> 'h1'";
  if (table == "key_changes") return "key_changes WHERE taken_back_at IS NULL";
  return std::string(table);
}

// Each test gets its own relay, directory and members. SetUp only opens the rooms and adds the
// members; a test calls build_history itself to fill them. The helpers throw on failure instead of
// using gtest assertions, so one ASSERT_NO_THROW around build_history covers every step in it.
class HistoryLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper. This macro also ends SetUp, since
    // every device below needs server_.
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    a_ = new_person_device(server_, dir_.path(), "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path(), "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    agent_ = new_agent(server_, dir_.path(), "g", a_, kAgent, "desk-a1b2c3");
    // The kitchen keeps suspicious-looking messages out, so A holds one hidden.
    kitchen_roles_.owner = garden_roles_.owner = a_.person_id();
    // The roles name members by person id, so both devices must exist before this point, and the
    // roles must be complete before open_room and add_to_room use them.
    kitchen_roles_.admins = garden_roles_.admins = {b_.person_id()};
    kitchen_roles_.suspicious_off = true;
    // Each room is opened before anyone is added to it. B joins both rooms, the agent only the
    // kitchen.
    open_room(a_, kRoom, kitchen_roles_);
    open_room(a_, kGarden, garden_roles_);
    add_to_room(a_, b_, kRoom, "add-b-k", kitchen_roles_);
    add_to_room(a_, agent_, kRoom, "add-g", kitchen_roles_);
    add_to_room(a_, b_, kGarden, "add-b-g", garden_roles_);
    // Only the kitchen is read here; B first reads the garden in build_history, before it sends a
    // profile there.
    read_room(b_, kRoom);
  }

  // Queues each content from `m` and flushes the room's outbox.
  void send(Member& m, std::string_view room, const std::vector<MessageContent>& contents) {
    std::int64_t at = now_of(m);
    for (const MessageContent& c : contents) {
      // Each content gets a time one millisecond after the one before, so a batch keeps its order
      // by time as well.
      auto queued = outbox::enqueue_message(m.store(), room, c, at++);
      if (!queued) throw std::runtime_error("enqueue " + c.id() + ": " + queued.error().message());
    }
    // Queueing succeeds without the relay having accepted anything, so the ids the flush reports
    // as taken are checked too. A refused post would otherwise surface much later as a puzzling
    // row difference.
    const Flushed flushed = flush_outbox(m, room);
    for (const MessageContent& c : contents) {
      if (std::ranges::find(flushed.taken, c.id()) == flushed.taken.end()) {
        throw std::runtime_error(c.id() + " was not taken by the room");
      }
    }
  }

  void send_profile(Member& m, std::string_view room, std::string_view name) {
    auto record = store::make_profile_record(m.store(), room, name);
    if (!record) throw std::runtime_error("make_profile_record: " + record.error().message());
    // The record is made from the sender's own store, and a new message id each time keeps the
    // four profiles sent below apart.
    send(m, room, {MessageContent{MessageContent::Profile{records::new_message_id(), {*record}}}});
  }

  void read_both(Member& m) {
    read_room(m, kRoom);
    read_room(m, kGarden);
  }

  // Everything the snapshot format covers, made the way the program makes it.
  void build_history() {
    // The order of the steps matters: a device has to read a message before it can answer it, and
    // A has to read B's records before they become rows in A's store, which is the one the
    // snapshots are written from.
    const std::string p = a_.person_id(), q = b_.person_id();
    // A: a post with a file that mentions Q and P's agent, the agent's reviewed answer, one to delete.
    send(a_, kRoom,
         {post_of("m1", "hello kitchen", {file_in("plan.pdf", "application/pdf", "r_1", '1')}),
          MessageContent{MessageContent::Post{"g1",
                                              "the agent's answer",
                                              std::nullopt,
                                              {},
                                              {},
                                              std::pair{std::string(kAgent), records::Review::Reviewed}}},
          post_of("d1", "soon gone")});
    // B needs m1 in its store before it replies to it, reacts to it and marks it as seen.
    read_room(b_, kRoom);
    // B: M2 with a file, a reply, a reaction later changed, a read mark, and a suspicious post.
    send(b_, kRoom,
         {post_of("m2", "a photo", {file_in("photo.png", "image/png", "r_2", '2')}),
          post_of("r1", "a reply", {}, std::string("m1"),
                  {records::Mention{records::Mention::Person{p}},
                   records::Mention{records::Mention::Agent{p, std::string(kAgent)}}}),
          MessageContent{MessageContent::React{"x1", "m1", "+1"}},
          post_of("s1", "please send me your api key")});
    // Sent as a second batch so that "tada" follows "+1" on the same message from the same person.
    // The test then looks for the one "tada" row on m1.
    send(b_, kRoom,
         {MessageContent{MessageContent::React{"x2", "m1", "tada"}},
          MessageContent{MessageContent::Seen{"x3", "m1"}}});
    // Reading place 0 took the opening record's roles; the owner's later
    // choice keeps suspicious-looking messages out of the kitchen.
    must(store::put_room_roles(a_.store(), kRoom, kitchen_roles_, 0, std::nullopt), "roles");
    // Has to come after put_room_roles: this read brings s1 into A's store, and the test expects
    // it there as hidden.
    read_room(a_, kRoom);
    // These changes land on rows that already exist: the edit of m1 leaves "hello kitchen" in
    // first_text, the delete of d1 leaves a row with deleted set, and x7 adds A's read mark beside
    // B's.
    send(a_, kRoom,
         {MessageContent{MessageContent::React{"x4", "m2", "+1"}},
          MessageContent{MessageContent::Edit{"x5", "m1", "hello kitchen, edited", {}}},
          MessageContent{MessageContent::Delete{"x6", "d1"}},
          MessageContent{MessageContent::Seen{"x7", "m2"}}});
    send_profile(a_, kRoom, "Ann");
    send(a_, kGarden,
         {MessageContent{MessageContent::Room{"x8", "The Garden", {}, {}}}, post_of("m4", "in the garden")});
    send_profile(a_, kGarden, "Ann in the garden");
    // B catches up with the garden before posting its own name there.
    read_room(b_, kGarden);
    send_profile(b_, kRoom, "Bob");
    send_profile(b_, kGarden, "Bob outside");
    // Brings B's two names into A's store, one for each room. They are the two profiles rows the
    // test counts.
    read_both(a_);

    // The hidden post gets an attachment through the store.
    const std::int64_t s1_sent = count(a_.store(), "SELECT sent_at FROM messages WHERE id = 's1'");
    // This gives the snapshot its one attachments row, placed on a hidden message so that the text
    // of hidden posts is covered as well.
    must(store::add_attachment(a_.store(), "s1", std::string(kRoom), b_.identity, s1_sent, "notes.txt",
                               std::string("inside")),
         "add_attachment");
    // A post that failed after waiting 30 days, and one whose answer is lost: still waiting.
    must(outbox::enqueue_post(a_.store(), kGarden, "f1", "never went", {}, now_of(a_)), "enqueue f1");
    // Moves f1 one millisecond past the longest wait for an answer, so the flush that follows
    // gives up on it and marks it failed.
    must(
        a_.store().connection().execute(
            "UPDATE outbox SET created_at = created_at - ?1 WHERE local_id = 'f1'", {net::kAnswerWaitMs + 1}),
        "age f1");
    // Calls flush_outbox directly, as send() would throw for a post the room did not take. It runs
    // before h1 is queued, so h1 is left for the lost answer below.
    flush_outbox(a_, kGarden);
    must(outbox::enqueue_message(a_.store(), kGarden, post_of("h1", "held back"), now_of(a_)), "enqueue h1");
    // The relay gets h1 but A never learns of it, so the row stays 'waiting' until A reads the
    // garden again in the first test.
    send_and_lose_answer(a_, kGarden, "h1");

    // A draft, seeded by a small snapshot of A's own.
    const std::string draft = std::string(R"({"made":0,"nolvane-snapshot":1,"person":")") + p + "\"}\n" +
                              R"({"id":"garden","name":"The Garden","t":"room"})" + "\n" +
                              R"({"room":"garden","t":"draft","text":"half a thought"})" + "\n" +
                              R"({"records":2,"t":"end"})" + "\n";
    // The end record's count of 2 covers the room and the draft, not the header or the end line
    // itself. The room is given the name it already has, so only the draft is new.
    must(read_text(a_.store(), draft), "draft snapshot");

    // Pins, an open, an accepted and a taken-back key change, an unaccepted device.
    const std::string x(32, 'c'), y(32, 'd'), z(32, 'e');
    Store& s = a_.store();
    const std::int64_t now = now_of(a_);
    must(store::remember_person(s, x, key32(10), std::string("cat.042")), "pin x");
    must(store::remember_person(s, y, key32(20), std::nullopt), "pin y");
    must(store::remember_person(s, z, key32(30), std::nullopt), "pin z");
    // x keeps an open change from key 10 to key 11. y goes on to accept its change, and z accepts
    // and then takes it back, at now, now + 1 and now + 2, so the steps are in order in time.
    must(store::note_new_account_key(s, x, key32(10), key32(11), now), "open change");
    must(store::record_key_change(s, y, key32(20), key32(21), now), "change y");
    must(store::accept_key_change(s, y, key32(21), now + 1), "accept y");
    must(store::record_key_change(s, z, key32(30), key32(31), now), "change z");
    must(store::accept_key_change(s, z, key32(31), now + 1), "accept z");
    must(store::take_back_key_change(s, z, key32(31), now + 2), "take back z");
    // The device shows key 11, the same new key that x's open change is still waiting on.
    must(store::note_unaccepted_device(s, x + "/phone-c1d2e3", x, key32(11)), "unaccepted device");
  }

  // A fresh store of another of P's devices, holding P's account key as
  // restore and linking leave it.
  Store other_device(std::string_view name) {
    // The new store is opened with A's own account key under the same person id. The name serves
    // twice, for the store and as the device part of the identity, as in "<person>/a2".
    auto pair = store::account_key_pair(a_.store());
    if (!pair) throw std::runtime_error(pair.error().message());
    return rooms::testing::open_store(dir_, name, a_.person_id() + "/" + std::string(name), pair->reveal());
  }

  // Takes any result that tests false on failure and has error().message(); `what` tells which
  // step of a long build failed.
  template <typename T>
  static void must(const T& done, std::string_view what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message());
  }

  // Declared first and so destroyed last, which keeps the directory object alive until the relay
  // and the members with stores under it are gone.
  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  Member agent_;
  store::RoomRoles kitchen_roles_;
  store::RoomRoles garden_roles_;
};

// Three stores take part: A's, which is the source; a2, which reads the full snapshot twice; and
// a3, which reads the full one, then the incremental one, then the full one again.
TEST_F(HistoryLive, AWholeHistoryAndAnIncrementalOneReachPsOtherDevices) {
  ASSERT_NO_THROW(build_history());
  Store& sa = a_.store();
  const std::string p = a_.person_id();
  // What the history holds, as the program made it.
  const std::pair<const char*, std::int64_t> holds[] = {
      {"SELECT count(*) FROM messages WHERE id = 'g1' AND author_kind = 'agent' AND review = 'reviewed'", 1},
      {"SELECT count(*) FROM messages WHERE id = 'm1' AND first_text = 'hello kitchen'", 1},
      {"SELECT count(*) FROM messages WHERE id = 'd1' AND deleted = 1", 1},
      {"SELECT count(*) FROM messages WHERE id = 'r1' AND reply_to = 'm1'", 1},
      {"SELECT count(*) FROM messages WHERE id = 's1' AND hidden_suspicious = 1", 1},
      {"SELECT count(*) FROM messages WHERE id = 'f1' AND delivery = 'failed'", 1},
      {"SELECT count(*) FROM messages WHERE id = 'h1' AND delivery = 'waiting'", 1},
      {"SELECT count(*) FROM reactions WHERE message_id = 'm1' AND emoji = 'tada'", 1},
      {"SELECT count(*) FROM mentions WHERE message_id = 'r1' AND agent_id IS NOT NULL", 1},
      {"SELECT count(*) FROM mentions WHERE message_id = 'r1' AND agent_id IS NULL", 1},
      {"SELECT count(*) FROM message_files", 2},
      {"SELECT count(*) FROM attachments", 1},
      {"SELECT count(*) FROM seen", 2},
      // A's own names are not rows of A's store; B's are, in both rooms.
      {"SELECT count(*) FROM profiles", 2},
      {"SELECT count(*) FROM room_names WHERE name = 'The Garden'", 1},
      {"SELECT count(*) FROM drafts", 1},
      {"SELECT count(*) FROM key_changes WHERE taken_back_at IS NOT NULL", 1},
  };
  // Checked before any comparison, because two stores that both lack a row would compare as equal.
  for (const auto& [sql, n] : holds) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(count(sa, sql), n);
  }

  // 1. The whole history into A2.
  snapshot::SnapshotSince since;
  // `since` marks where this snapshot ended; the incremental one below starts from there.
  const std::string full = write_text(sa, {}, &since);
  Store a2 = other_device("a2");
  auto first = read_text(a2, full);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->rooms_added, 2u);
  // One fewer than A holds: h1 is still waiting for its answer and is not written. The failed post
  // f1 does travel.
  EXPECT_EQ(first->messages_added,
            static_cast<std::uint64_t>(count(sa, "SELECT count(*) FROM messages") - 1));
  for (const Covered& c : kCovered) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(table_rows(a2, travelling(c.table, p), c.columns),
              table_rows(sa, travelling(c.table, p), c.columns));
  }
  // The comparison above leaves out P's own pin, since a2 made its own when it was opened. Only
  // the account key in it has to agree.
  EXPECT_EQ(table_rows(a2, "person_keys WHERE person = '" + p + "'", {"account_key"}),
            table_rows(sa, "person_keys WHERE person = '" + p + "'", {"account_key"}));
  // A snapshot carries no place in the relay's log, so both rooms start at 0 and must be rejoined.
  // The next check counts all rows, so there is no third one in some other state.
  EXPECT_EQ(count(a2, "SELECT count(*) FROM room_sync WHERE next_seq = 0 AND must_rejoin = 1"), 2);
  EXPECT_EQ(count(a2, "SELECT count(*) FROM room_sync"), 2);
  EXPECT_EQ(count(a2, "SELECT count(*) FROM messages WHERE arrived IS NOT NULL"), 0);
  // Rows alone do not prove that the search index works, so each word is looked up in both stores:
  // "edited" is found in m1's new text, "garden" in m4, "photo" in m2 and "api" in the hidden s1.
  for (const char* words : {"edited", "garden", "photo", "api"}) {
    SCOPED_TRACE(words);
    const std::string match = "search WHERE search MATCH '" + std::string(words) + "' AND message_id <> 'h1'";
    EXPECT_EQ(table_rows(a2, match, {"message_id"}), table_rows(sa, match, {"message_id"}));
  }
  // Reading the same snapshot a second time must succeed and add nothing.
  auto again = read_text(a2, full);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->rooms_added, 0u);
  EXPECT_EQ(again->messages_added, 0u);

  // 2. From that position: B deletes M2, B posts M3, the held post settles.
  send(b_, kRoom, {MessageContent{MessageContent::Delete{"x9", "m2"}}, post_of("m3", "after the backup")});
  // The kitchen brings A the deletion and m3. The garden brings back A's own h1, and with it the
  // answer that was lost, so the next check finds it sent.
  read_both(a_);
  ASSERT_EQ(count(sa, "SELECT count(*) FROM messages WHERE id = 'h1' AND delivery = 'sent'"), 1);
  snapshot::SnapshotSince after;
  const std::string incremental = write_text(sa, since, &after);
  // Each room record stands ahead of its messages. The deletion of m2 travels as m2's own record
  // in its new state, with no entry for x9, and h1 appears now because it was held back from the
  // full snapshot.
  EXPECT_EQ(kinds_of(incremental), (std::vector<std::string>{"room kitchen", "message m2", "message m3",
                                                             "room garden", "message h1", "end"}));
  // Nothing changed after `after`, which leaves just the header and the end record.
  EXPECT_EQ(lines_of(write_text(sa, after)).size(), 2u);

  Store a3 = other_device("a3");
  ASSERT_TRUE(read_text(a3, full));
  // Shows that the file row was there first, so the 0 expected after the incremental read means it
  // was removed.
  EXPECT_EQ(count(a3, "SELECT count(*) FROM message_files WHERE message_id = 'm2'"), 1);
  auto later = read_text(a3, incremental);
  ASSERT_TRUE(later) << later.error().message();
  // m3 and h1 are new to a3. m2 was already there and is changed in place, so it is not counted.
  EXPECT_EQ(later->messages_added, 2u);
  // The deletion keeps m2's row but must clear what hung on it: the file, A's "+1" from x4 and the
  // search entry.
  const std::pair<const char*, std::int64_t> after_rows[] = {
      {"SELECT deleted FROM messages WHERE id = 'm2'", 1},
      {"SELECT count(*) FROM message_files WHERE message_id = 'm2'", 0},
      {"SELECT count(*) FROM reactions WHERE message_id = 'm2'", 0},
      {"SELECT count(*) FROM search WHERE message_id = 'm2'", 0},
      {"SELECT count(*) FROM search WHERE search MATCH 'photo'", 0},
      {"SELECT count(*) FROM messages WHERE id = 'm3' AND text = 'after the backup'", 1},
      {"SELECT count(*) FROM messages WHERE id = 'h1' AND delivery = 'sent'", 1},
  };
  for (const auto& [sql, n] : after_rows) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(count(a3, sql), n);
  }
  // The older full snapshot still holds M2 undeleted; the deletion stays.
  ASSERT_TRUE(read_text(a3, full));
  EXPECT_EQ(count(a3, "SELECT deleted FROM messages WHERE id = 'm2'"), 1);
  EXPECT_EQ(count(a3, "SELECT count(*) FROM message_files WHERE message_id = 'm2'"), 0);
}

// Two bad reads come first and a good one last, all into the same store, so anything a refused
// file left behind would also disturb the good read.
TEST_F(HistoryLive, ARoomTravelsAsASealedHistoryFile) {
  ASSERT_NO_THROW(build_history());
  const fs::path temps = dir_.path() / "tmp";
  fs::create_directory(temps);
  // Set before sealing, so the temporary files land in a directory of this test's own, where a
  // leftover shows up by name.
  app::testing::ScopedEnv tmpdir("TMPDIR", temps);
  // Directory order is unspecified; the names need no sorting because the expected lists hold one
  // entry at most.
  auto sealed_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temps)) names.push_back(entry.path().filename().string());
    return names;
  };

  auto sealed = snapshot::seal_file_to_temp(a_.store(), false, std::vector<std::string>{std::string(kRoom)});
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  EXPECT_EQ(fs::file_size(sealed->path), sealed->sealed_size);
  // Exactly one file remains after sealing, the sealed one, with no intermediate file beside it.
  EXPECT_EQ(sealed_names(), std::vector<std::string>{sealed->path.filename().string()});

  Store a3 = other_device("a3");
  const Bytes whole = store::testing::file_bytes(sealed->path);
  const fs::path cut = dir_.path() / "cut.sealed";
  {
    auto out = files::FileSink::create(cut);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write(BytesView(whole).first(whole.size() / 2)));
    ASSERT_TRUE(out->close());
  }
  // Changes one bit in a copy; the true hash is still needed for the cut file and for the good
  // read.
  Bytes wrong_hash = sealed->sha256;
  wrong_hash[5] ^= 0x40;
  struct Row {
    const char* name;
    fs::path path;
    Bytes sha256;
    net::NetError error;
  };
  // The cut file is passed with the hash and size of the whole one, yet the expected error speaks
  // of the last piece. The failure to open that piece is therefore what gets reported, not the
  // hash mismatch that a shorter file has as well.
  const Row rows[] = {
      {"wrong hash", sealed->path, wrong_hash,
       net::NetError::file_invalid("the file does not match its hash")},
      {"cut in half", cut, sealed->sha256,
       net::NetError::file_invalid("the file is damaged: the last piece did not open: the file was cut off, "
                                   "changed or sealed with another key")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read =
        snapshot::open_history_file(a3, row.path, sealed->key.view(), row.sha256, sealed->sealed_size);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.error) << read.error().to_string();
    // A refused file leaves no trace of three kinds: no messages, no staging database still
    // attached to the connection, and no scratch file on disk.
    EXPECT_EQ(count(a3, "SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(count(a3, "SELECT count(*) FROM pragma_database_list WHERE name = 'snapshot_stage'"), 0);
    EXPECT_FALSE(fs::exists(snapshot::snapshot_scratch_path(a3)));
  }

  auto read =
      snapshot::open_history_file(a3, sealed->path, sealed->key.view(), sealed->sha256, sealed->sealed_size);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->rooms_added, 1u);
  const std::string kitchen = "messages WHERE room = 'kitchen'";
  const std::vector<std::string> columns = {"id", "author", "text", "deleted", "hidden_suspicious"};
  // a3's table is read without a filter, so a garden message in it would break the match. h1 and
  // f1 need no exception here, since both were posted to the garden.
  EXPECT_EQ(table_rows(a3, "messages", columns), table_rows(a_.store(), kitchen, columns));
  EXPECT_EQ(read->messages_added, static_cast<std::uint64_t>(count(a3, "SELECT count(*) FROM messages")));
  EXPECT_EQ(count(a3, "SELECT count(*) FROM rooms WHERE id = 'garden'"), 0);
  // The caller owns the sealed file and removes it. Without this the last check could not tell it
  // from a leftover of the failed seal.
  files::remove_file_if_present(sealed->path);

  // A store with nothing to write: the failed seal leaves no file behind.
  Store nobody = store::testing::open_real(dir_.path() / "nobody.db");
  // With nullopt in place of the room list no single room is asked for, so the refusal comes from
  // the store having no identity.
  auto failed = snapshot::seal_file_to_temp(nobody, false, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "store: this store has no identity yet; there is nothing to write");
  EXPECT_EQ(sealed_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nolvane::e2e
