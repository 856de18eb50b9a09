/*
 * Checks what happens to message_files rows when a file is kept, lost, dropped, asked for or fails
 * to be kept, and which kept files become searchable. The tests plant messages and files by SQL,
 * call the store functions, then compare the answers or count rows. mark_file_kept is given a
 * reader for the kept copies, and FakeCopies plays that part from a map. One file_ref may stand in
 * several rows of a room: marking a file or noting a failure reaches all of them, while the
 * readers of one file go by the first row. The last tests hold the readers of a whole room or
 * store against those of a single file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/search.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "core/store/unsynced_commits.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

// 64 hex digits, which decode to the 32 bytes that FakeCopies expects. Files get this key unless a
// test passes another.
const std::string kKey(64, 'a');
const std::string kHash(64, 'B');  // either case reads

// Copies by file name; a name that is not there is a missing copy.
struct FakeCopies {
  // Filled by a test before it marks the file kept, keyed by file_ref alone.
  std::map<std::string, KeptCopyRead> by_ref;
  // Counts each call, also those that end in a missing copy, so a test can tell whether the store
  // tried to read at all.
  int reads = 0;
  // The returned function holds a pointer to this object and must not outlive it.
  KeptCopyReader reader() {
    return [this](std::string_view, std::string_view file_ref, BytesView key, BytesView hash, std::int64_t) {
      ++reads;
      // The columns hold hex text, so a length of 32 shows that the store decoded key and hash
      // before asking for the copy.
      EXPECT_EQ(key.size(), 32u);
      EXPECT_EQ(hash.size(), 32u);
      auto it = by_ref.find(std::string(file_ref));
      return it == by_ref.end() ? KeptCopyRead{KeptCopyRead::Missing{}} : it->second;
    };
  }
};

class StoreKeptFilesTest : public testing::StoreTest {
 protected:
  void message(const std::string& id, const std::string& room, std::int64_t at) {
    // The message text is empty and adds no row to the search table, so a search row found later
    // comes from a file.
    exec(conn(),
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
         "'person', ?3, '')",
         {id, room, at});
  }
  void file(const std::string& message_id, const std::string& name, const std::string& mime,
            std::int64_t size, const std::string& ref, const std::string& key = kKey) {
    // Leaves the keep columns at their defaults, which read as a file that is not kept, not gone
    // and without a failure.
    exec(conn(),
         "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES (?1, ?2, "
         "?3, ?4, ?5, ?6, ?7)",
         {message_id, name, size, mime, ref, key, kHash});
  }
  std::optional<std::string> reason_of(const std::string& message_id) {
    auto r = conn().query_one<std::optional<std::string>>(
        "SELECT keep_failed_reason FROM message_files WHERE message_id = ?1", {message_id},
        [](const Row& row) { return row.opt_text(0); });
    // EXPECT_TRUE records a failure but does not stop, so the next line must cope with a failed
    // query and not read its value.
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::int64_t search_rows(const std::string& message_id) {
    return count(conn(), "SELECT count(*) FROM search WHERE message_id = ?1", {message_id});
  }

  FakeCopies copies_;
};

TEST_F(StoreKeptFilesTest, KeepingClearsFailuresOnlyInTheRoom) {
  message("m1", "r1", 1);
  message("m2", "r1", 2);
  message("m3", "r2", 3);
  // One ref in two rooms: a file is known by room and ref together, and m3 must not follow the
  // other two.
  for (const char* m : {"m1", "m2", "m3"}) file(m, "photo.jpg", "image/jpeg", 10, "ref");
  // Puts all three rows in a failed state, so whatever is cleared below was cleared by
  // mark_file_kept.
  exec(conn(),
       "UPDATE message_files SET gone = 1, keep_failed_reason = 'x', keep_next_at = 5, keep_fail_count = 3");
  // Being kept ends the failure: the reason, the next try, the fail count and the gone mark are
  // reset in both r1 rows. The row in r2 keeps its count of 3.
  ASSERT_TRUE(mark_file_kept(*store_, "r1", "ref", 77, copies_.reader()));
  EXPECT_EQ(
      count(
          conn(),
          "SELECT count(*) FROM message_files WHERE kept_at = 77 AND gone = 0 AND keep_failed_reason IS NULL "
          "AND keep_next_at IS NULL AND keep_fail_count = 0"),
      2);
  EXPECT_EQ(
      count(conn(),
            "SELECT count(*) FROM message_files WHERE message_id = 'm3' AND kept_at IS NULL AND gone = 1 "
            "AND keep_fail_count = 3"),
      1);
  EXPECT_EQ(copies_.reads, 0);  // an image is never read for search
}

TEST_F(StoreKeptFilesTest, WhichKeptFilesAreIndexed) {
  struct Case {
    const char* name;
    const char* file_name;
    const char* mime;
    // The size recorded in the row, which need not match the length of the copy. The size limit
    // goes by this number.
    std::int64_t size;
    std::string key;
    KeptCopyRead copy;
    // Expected rows in search_files and also in search, since a file enters both or neither.
    std::int64_t rows;
    // The text expected in keep_failed_reason. None covers files that were indexed as well as
    // those skipped without a word.
    std::optional<std::string> reason;
  };
  // A text type or a text-like file name is enough, and the case of the name does not matter. The
  // limit of 1048576 bytes is inclusive, and one byte more is skipped although its copy here holds
  // a single byte. A wrong type, a large size, a missing copy and bytes that are not UTF-8 leave
  // no reason, while a damaged key or a copy that cannot be opened or read does.
  const Case cases[] = {
      {"upper-case TXT name",
       "NOTES.TXT",
       "application/octet-stream",
       10,
       kKey,
       {to_bytes("ten bytes!")},
       1,
       std::nullopt},
      {"text type", "a", "text/plain", 10, kKey, {to_bytes("plain")}, 1, std::nullopt},
      {"markdown", "read.Markdown", "x/y", 10, kKey, {to_bytes("# hi")}, 1, std::nullopt},
      {"a PDF", "a.pdf", "application/pdf", 10, kKey, {to_bytes("%PDF")}, 0, std::nullopt},
      {"one byte too big", "big.txt", "text/plain", 1048577, kKey, {to_bytes("x")}, 0, std::nullopt},
      {"largest read", "max.txt", "text/plain", 1048576, kKey, {to_bytes("x")}, 1, std::nullopt},
      {"missing copy", "gone.txt", "text/plain", 10, kKey, {KeptCopyRead::Missing{}}, 0, std::nullopt},
      {"not UTF-8", "bin.txt", "text/plain", 10, kKey, {Bytes{0xff, 0xfe}}, 0, std::nullopt},
      // a broken stored key is a reason, not a failure of the call
      {"63-character key",
       "short.txt",
       "text/plain",
       10,
       std::string(63, 'a'),
       {to_bytes("x")},
       0,
       "kept, but its text could not be read for search: store: the key or hash of short.txt is damaged"},
      {"copy does not open",
       "locked.txt",
       "text/plain",
       10,
       kKey,
       {KeptCopyRead::OpenFailed{"bad tag"}},
       0,
       "kept, but its text could not be read for search: store: the kept copy of locked.txt could not be "
       "opened "
       "to search it: bad tag"},
      {"copy does not read",
       "cut.txt",
       "text/plain",
       10,
       kKey,
       {KeptCopyRead::ReadFailed{"short file"}},
       0,
       "kept, but its text could not be read for search: store: the kept copy of cut.txt could not be read "
       "to "
       "search it: short file"},
      {"room id refused",
       "r.txt",
       "text/plain",
       10,
       kKey,
       {KeptCopyRead::PathRefused{"../x is not a room id; refusing to keep files for it"}},
       0,
       "kept, but its text could not be read for search: store: ../x is not a room id; refusing to keep "
       "files for it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(n);
    // The increment happens here, after the id was made, so the first case has id m0, ref0 and a
    // sending time of 1.
    const std::string ref = "ref" + std::to_string(n++);
    message(id, "r1", n);
    file(id, c.file_name, c.mime, c.size, ref, c.key);
    copies_.by_ref[ref] = c.copy;
    // Succeeds in each case, and the state below is always kept at 100. Trouble with indexing is
    // written down as a reason and never undoes the keeping.
    ASSERT_TRUE(mark_file_kept(*store_, "r1", ref, 100, copies_.reader()));
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM search_files WHERE message_id = ?1", {id}), c.rows);
    EXPECT_EQ(search_rows(id), c.rows);
    EXPECT_EQ(reason_of(id), c.reason);
    auto state = file_keep_state(*store_, "r1", ref);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, KeepState{KeepState::Kept{100}});
  }
  // Goes through the public search to show that the rows are really findable. Only the first
  // case's copy holds these words.
  auto hits = search(*store_, "ten bytes", {});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].file, "NOTES.TXT");
}

TEST_F(StoreKeptFilesTest, KeptTwiceIndexesOnceAndDropRemovesTheRows) {
  message("m1", "r1", 1);
  message("m2", "r1", 2);
  file("m1", "a.txt", "text/plain", 5, "ref");
  // A second message with the same file. One call has to index the text under both messages.
  file("m2", "a.txt", "text/plain", 5, "ref");
  copies_.by_ref["ref"] = {to_bytes("apple")};
  ASSERT_TRUE(mark_file_kept(*store_, "r1", "ref", 1, copies_.reader()));
  ASSERT_TRUE(mark_file_kept(*store_, "r1", "ref", 2, copies_.reader()));
  EXPECT_EQ(search_rows("m1"), 1);
  EXPECT_EQ(search_rows("m2"), 1);
  // Two calls with two rows each made two reads, so the copy is read once per call and not once
  // per row. The second call replaced the index rows and did not add to them.
  EXPECT_EQ(copies_.reads, 2);

  // A kept file is not turned into a gone one, since the copy is still held. The time is 2 because
  // the second keeping replaced the first.
  ASSERT_TRUE(mark_file_gone(*store_, "r1", "ref"));
  auto still = file_keep_state(*store_, "r1", "ref");
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, KeepState{KeepState::Kept{2}});
  // Dropping ends in gone, not in the plain not-kept state, and takes the index rows of both
  // messages along. Otherwise search would go on finding text whose copy was given up.
  ASSERT_TRUE(drop_kept_file(*store_, "r1", "ref"));
  auto dropped = file_keep_state(*store_, "r1", "ref");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, KeepState{KeepState::Gone{}});
  EXPECT_EQ(search_rows("m1") + search_rows("m2"), 0);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM search_files"), 0);
  // A ref without any row reads as not kept, not as an error.
  auto unknown = file_keep_state(*store_, "r1", "other");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, KeepState{KeepState::NotKept{}});
}

TEST_F(StoreKeptFilesTest, FailuresAreWrittenToEveryRowAndReadFromTheFirst) {
  message("m1", "r1", 1);
  message("m2", "r1", 2);
  file("m1", "a.bin", "x/y", 5, "ref");
  file("m2", "a.bin", "x/y", 5, "ref");
  auto never = file_keep_failure(*store_, "r1", "ref");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  // Notes the reason, the time of the next try, 500, and the fail count, 2, in both rows.
  ASSERT_TRUE(note_file_keep_failure(*store_, "r1", "ref", "timed out", 500, 2));
  EXPECT_EQ(count(conn(),
                  "SELECT count(*) FROM message_files WHERE keep_failed_reason = 'timed out' AND "
                  "keep_next_at = 500 AND keep_fail_count = 2"),
            2);
  ASSERT_TRUE(
      note_file_keep_failure(*store_, "r9", "ref", "elsewhere", 1, 1));  // no such file: nothing changes
  struct Case {
    const char* name;
    const char* set;
    std::optional<std::uint32_t> count;  // none: no failure reported
  };
  // The cases run in order on the same two rows. Where only m1 is changed, m2 still holds a count
  // of 2, so an answer of 0 shows that the first row was read. 5000000000 does not fit in 32 bits
  // and -1 is no count, and both read as 0. The last case has no reason, so no failure is reported
  // whatever the count says.
  const Case cases[] = {
      {"as noted", "UPDATE message_files SET keep_fail_count = 2", 2u},
      {"too large", "UPDATE message_files SET keep_fail_count = 5000000000 WHERE message_id = 'm1'", 0u},
      {"negative", "UPDATE message_files SET keep_fail_count = -1 WHERE message_id = 'm1'", 0u},
      {"count without reason", "UPDATE message_files SET keep_failed_reason = NULL WHERE message_id = 'm1'",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), c.set);
    auto failure = file_keep_failure(*store_, "r1", "ref");
    ASSERT_TRUE(failure);
    // Must be an ASSERT, because the lines below read through the optional.
    ASSERT_EQ(failure->has_value(), c.count.has_value());
    if (c.count) {
      EXPECT_EQ((*failure)->reason, "timed out");
      EXPECT_EQ((*failure)->count, *c.count);
    }
  }
}

TEST_F(StoreKeptFilesTest, AllMessageFilesAndAsks) {
  message("m1", "r2", 5);
  message("m2", "r1", 9);
  file("m1", "b.txt", "text/plain", 3, "refB");
  file("m2", "a.txt", "text/plain", 4, "refA");
  // A file of a deleted message stays in the list and carries a flag, which leaves the choice to
  // the caller.
  exec(conn(), "UPDATE messages SET deleted = 1 WHERE id = 'm1'");
  exec(conn(), "UPDATE message_files SET kept_at = 8, keep_next_at = 12 WHERE message_id = 'm2'");
  auto files = all_message_files(*store_);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  // m2 was stored second and sent later, yet its file comes first: room r1 goes before r2.
  EXPECT_EQ((*files)[0].room, "r1");
  EXPECT_EQ((*files)[0].keep, KeepState{KeepState::Kept{8}});
  EXPECT_EQ((*files)[0].keep_next_at, 12);
  EXPECT_FALSE((*files)[0].deleted);
  EXPECT_EQ((*files)[1].file_ref, "refB");
  EXPECT_TRUE((*files)[1].deleted);
  // 4294967296 is one more than 32 bits can hold. file_keep_failure reads such a count as 0, but
  // here one bad row fails the whole list.
  exec(conn(), "UPDATE message_files SET keep_fail_count = 4294967296 WHERE message_id = 'm1'");
  EXPECT_FALSE(all_message_files(*store_));  // a count out of range makes the row unreadable

  ASSERT_TRUE(ask_for_file(*store_, "r1", "refA", 10));
  // Asking again moves the time from 10 to 20 and adds no second row, so a file has at most one
  // open ask.
  ASSERT_TRUE(ask_for_file(*store_, "r1", "refA", 20));
  auto asks = file_asks(*store_);
  ASSERT_TRUE(asks);
  EXPECT_EQ(asks->size(), 1u);
  auto at = file_asked_at(*store_, "r1", "refA");
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 20);
  ASSERT_TRUE(clear_file_ask(*store_, "r1", "refA"));
  // After clearing, the lookup still succeeds but holds no time.
  at = file_asked_at(*store_, "r1", "refA");
  ASSERT_TRUE(at);
  EXPECT_FALSE(*at);
}

// Each row that may not be fetched at 100 is left out; the rest keep the
// order of all_message_files.
TEST_F(StoreKeptFilesTest, DueMessageFilesAreTheRowsToFetchNow) {
  struct Case {
    const char* ref;
    // Pasted into the UPDATE as assignments, since SQL parameters can carry values but not column
    // names.
    const char* set;  // applied to the row's message file, or "" for none
    bool due;
  };
  // Asked at time 100, a next try at 100 is due and one at 101 is not. An earlier failure does not
  // hold a file back once its time has come.
  const std::vector<Case> cases = {
      {"plain", "", true},
      {"kept", "kept_at = 5", false},
      {"gone", "gone = 1", false},
      {"later", "keep_next_at = 101", false},
      {"now", "keep_next_at = 100", true},
      {"earlier", "keep_next_at = 99, keep_failed_reason = 'x', keep_fail_count = 2", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    // Odd cases go to r1 and even ones to r2, with sending times falling from 50, so the order of
    // insertion cannot pass for the order expected.
    message(id, i % 2 ? "r1" : "r2", 50 - static_cast<std::int64_t>(i));
    file(id, "f.bin", "application/octet-stream", 3, cases[i].ref);
    // A case without a change is skipped, because an UPDATE with nothing after SET is not valid
    // SQL.
    if (*cases[i].set)
      exec(conn(), fmt::format("UPDATE message_files SET {} WHERE message_id = ?1", cases[i].set), {id});
  }
  // Nothing about this file itself stops a fetch; only its deleted message does. Its ref is in
  // none of the cases, so it is never expected.
  message("deleted", "r1", 1);
  file("deleted", "f.bin", "application/octet-stream", 3, "deleted");
  exec(conn(), "UPDATE messages SET deleted = 1 WHERE id = 'deleted'");

  auto all = all_message_files(*store_);
  auto due = due_message_files(*store_, 100);
  ASSERT_TRUE(all && due);
  // Built by walking all_message_files, which ties the order of the due list to that of the full
  // one.
  std::vector<std::string> expected;
  for (const MessageFileState& row : *all) {
    for (const Case& c : cases) {
      if (row.file_ref == c.ref && c.due) expected.push_back(row.file_ref);
    }
  }
  std::vector<std::string> got;
  for (const MessageFileState& row : *due) got.push_back(row.file_ref);
  EXPECT_EQ(got, expected);
  // Spelled out as well, so that both readers going wrong in the same way is noticed. The first is
  // in r1; the other two are in r2, sent at 46 and 50.
  EXPECT_EQ(got, (std::vector<std::string>{"earlier", "now", "plain"}));
  // Due rows carry the earlier failures, so a caller can count on from them.
  EXPECT_EQ(due->front().keep_fail_count, 2u);
}

TEST_F(StoreKeptFilesTest, UnsyncedCommitsPutTheSyncLevelBack) {
  // Asks SQLite each time, so it sees the level really in force on this connection. 1 is NORMAL,
  // and higher levels sync more.
  auto level = [&] { return count(conn(), "PRAGMA synchronous"); };
  const std::int64_t before = level();
  ASSERT_GT(before, 1);  // a synced store is what the guard relaxes
  {
    // The level drops to 1 for as long as this object lives and is put back when the block ends.
    UnsyncedCommits unsynced(conn());
    EXPECT_EQ(level(), 1);
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    // The commit has to come before the block ends: SQLite does not change the level inside an
    // open transaction, so it could not be put back then.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(level(), before);
  // Inside a transaction the level cannot change, so it is left alone.
  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx);
  {
    // Made while a transaction is open, the guard changes nothing, and so has nothing to restore
    // at the end of its block either.
    UnsyncedCommits unsynced(conn());
    EXPECT_EQ(level(), before);
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(level(), before);
}

TEST_F(StoreKeptFilesTest, RoomReadersAgreeWithTheReadersOfOneFile) {
  message("m1", "r1", 1);
  message("m2", "r1", 2);
  message("m3", "r1", 3);
  message("m4", "r2", 4);
  file("m1", "kept.txt", "text/plain", 1, "refKept");
  file("m1", "gone.txt", "text/plain", 1, "refGone");
  file("m2", "plain.txt", "text/plain", 1, "refPlain");
  // One ref in two rows that disagree: the first row speaks for both.
  file("m2", "twice.txt", "text/plain", 1, "refTwice");
  file("m3", "twice.txt", "text/plain", 1, "refTwice");
  file("m4", "other.txt", "text/plain", 1, "refOther");
  // m3 is both deleted and, below, marked gone, so the second refTwice row differs from the first
  // in two ways and must still not be the one that counts.
  exec(conn(), "UPDATE messages SET deleted = 1 WHERE id = 'm3'");
  exec(conn(), "UPDATE message_files SET kept_at = 7 WHERE file_ref IN ('refKept', 'refOther')");
  exec(conn(), "UPDATE message_files SET gone = 1 WHERE file_ref = 'refGone'");
  exec(conn(), "UPDATE message_files SET gone = 1 WHERE file_ref = 'refTwice' AND message_id = 'm3'");
  ASSERT_TRUE(ask_for_file(*store_, "r1", "refGone", 30));
  ASSERT_TRUE(ask_for_file(*store_, "r1", "refTwice", 40));
  ASSERT_TRUE(ask_for_file(*store_, "r2", "refOther", 50));
  ASSERT_TRUE(ask_for_file(*store_, "r1", "refNoFile", 60));  // asked, its message not stored

  auto states = room_file_keep_states(*store_, "r1");
  ASSERT_TRUE(states) << states.error().message();
  auto asks = room_file_asks(*store_, "r1");
  ASSERT_TRUE(asks) << asks.error().message();
  struct Case {
    const char* ref;
    bool listed;  // among the room's file refs
  };
  const Case cases[] = {
      {"refKept", true},     // kept
      {"refGone", true},     // gone and asked for
      {"refPlain", true},    // neither
      {"refTwice", true},    // two rows, the first not kept, the second gone and in a deleted message
      {"refOther", false},   // another room's file
      {"refNoFile", false},  // asked for without a stored message
      {"refUnknown", false},
  };
  // A ref that is not in the map has to mean the same as the single reader's answer: not kept for
  // states, no time for asks. Callers may then load a room once in place of asking file by file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto one = file_keep_state(*store_, "r1", c.ref);
    ASSERT_TRUE(one);
    auto found = states->find(c.ref);
    ASSERT_EQ(found != states->end(), c.listed);
    EXPECT_EQ(found != states->end() ? found->second : KeepState{KeepState::NotKept{}}, *one);
    auto asked = file_asked_at(*store_, "r1", c.ref);
    ASSERT_TRUE(asked);
    auto ask = asks->find(c.ref);
    EXPECT_EQ(ask != asks->end() ? std::optional<std::int64_t>(ask->second) : std::nullopt, *asked);
  }
  // Room r1 has five file rows but four refs, since refTwice stands in two of them.
  EXPECT_EQ(states->size(), 4u);
  EXPECT_EQ(states->at("refTwice"), KeepState{KeepState::NotKept{}});
  // refGone, refTwice and refNoFile: an ask counts without a stored message, while the ask in r2
  // stays out.
  EXPECT_EQ(asks->size(), 3u);
  // The one-query reader of files and keep states gives what the two
  // readers give apart.
  auto both = room_files_with_keep_states(*store_, "r1");
  ASSERT_TRUE(both) << both.error().message();
  auto files = room_message_files(*store_, "r1");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(both->keep_states, *states);
  EXPECT_EQ(both->by_message, *files);
  // Files are listed per message, so m2 has both refPlain and refTwice, although the keep states
  // hold each ref once.
  EXPECT_EQ(both->by_message.at("m2").size(), 2u);

  // One row with a word in place of a time fails the reading of the whole room. Skipping it would
  // make the file look as if it were not kept.
  exec(conn(), "UPDATE message_files SET kept_at = 'soon' WHERE file_ref = 'refGone'");
  EXPECT_FALSE(room_file_keep_states(*store_, "r1")) << "a keep time that is no number";
  EXPECT_FALSE(room_files_with_keep_states(*store_, "r1")) << "a keep time that is no number";
  // Forces the query to fail, to show that the error is passed on and not turned into an empty
  // map. It comes last because no ask can be read afterwards.
  exec(conn(), "DROP TABLE file_asks");
  EXPECT_FALSE(room_file_asks(*store_, "r1"));
}

}  // namespace
}  // namespace nolvane::core::store
