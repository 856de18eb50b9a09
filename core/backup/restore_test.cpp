#include "core/backup/restore.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/backup/piece.h"
#include "core/backup/test_backup.h"
#include "core/snapshot/apply.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/roles.h"
#include "crypto/aead.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;
using snapshot::testing::count;
using snapshot::testing::table_digest;

// Watches a folder for files in it being opened: shows which were read.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("inotify is not available");
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { ::close(fd_); }
  // The names of the files opened since the last call.
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && !(event->mask & IN_ISDIR)) names.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

class Restore : public BackupTest {
 protected:
  // Pieces 1 (full, 3 messages), 2 (2 more) and 3 (2 more).
  void three_pieces() {
    turn_on();
    pass(kDay);
    add_messages(2);
    pass(kDay + 1);
    add_messages(2);
    pass(kDay + 2);
  }

  FolderHead head_of(std::int64_t full, std::int64_t last) {
    FolderHead head;
    head.account_key = hex_secret(store::account_key_pair(a_).value().view());
    head.device_name = "desk";
    head.content_key = state().content_key.copy();
    head.full_piece = full;
    head.last_piece = last;
    head.at = 7;
    return head;
  }

  void put_head(const FolderHead& head) {
    ASSERT_TRUE(
        write_head(system_disk(), backup_folder(), backup_key_from_recovery(recovery()).view(), head));
  }

  // The head file holding these plain bytes sealed under the backup key.
  void put_sealed_head(std::string_view plain) {
    Bytes nonce(kHeadNonceSize, 9);
    Bytes bytes = nonce;
    const Bytes sealed =
        crypto::aes_gcm_seal(backup_key_from_recovery(recovery()).view(), nonce, {}, to_bytes(plain));
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    write_file(backup_folder() / "head", bytes);
  }
};

TEST_F(Restore, TheHeadMustOpenAndReadBeforeAnythingChanges) {
  three_pieces();
  const std::string ak = hex_encode(store::account_key_pair(a_).value().view());
  const std::string ck(secret_text(state().content_key));
  struct Row {
    const char* name;
    std::function<void()> damage;
    std::string error;
  };
  const auto json_head = [&](std::string ak_text, std::string ck_text) {
    return R"({"account_key":")" + ak_text + R"(","device_name":"d","content_key":")" + ck_text +
           R"(","last_piece":3,"full_piece":1,"at":1})";
  };
  const Row rows[] = {
      {"no head", [&] { fs::remove(backup_folder() / "head"); },
       "the backup folder could not be read: the head of the backup folder " + folder_name_ +
           " could not be read: No such file or directory"},
      {"27 bytes", [&] { write_file(backup_folder() / "head", Bytes(27)); },
       "the backup head is damaged: the head is 27 bytes, too short to hold a nonce and a tag"},
      // 28 bytes under the right key open to the empty text.
      {"28 bytes", [&] { put_sealed_head(""); },
       "the backup head is damaged: the opened head is not JSON: EOF while parsing a value at line 1 column "
       "0"},
      {"a changed head",
       [&] {
         Bytes head = read_file(backup_folder() / "head");
         head[20] ^= 1;
         write_file(backup_folder() / "head", head);
       },
       "this recovery key does not open this backup"},
      {"five keys",
       [&] {
         put_sealed_head(
             R"({"account_key":"00","device_name":"d","content_key":"00","last_piece":1,"full_piece":1})");
       },
       "the backup head is damaged: the opened head is not JSON: missing field `at` at line 1 column 87"},
      {"no account key", [&] { put_sealed_head(json_head("", ck)); },
       "the backup head is damaged: the head has no account key"},
      {"content key not hex", [&] { put_sealed_head(json_head(ak, "xy")); },
       "the backup head is damaged: the head's content key is not hex"},
      {"content key of 31 bytes", [&] { put_sealed_head(json_head(ak, ck.substr(2))); },
       "the backup head is damaged: the head's content key is 31 bytes, not 32"},
      {"account key not hex", [&] { put_sealed_head(json_head("zz", ck)); },
       "the backup head is damaged: the head's account key is not hex"},
  };
  const Bytes good = read_file(backup_folder() / "head");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(backup_folder() / "head", good);
    row.damage();
    auto sc = later_computer(std::string("sc-") + std::to_string(&row - rows));
    const std::string before = table_digest(sc);
    auto report = restore_backup_folder(sc, backup_folder(), recovery());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), row.error);
    EXPECT_EQ(table_digest(sc), before);
  }
}

TEST_F(Restore, AnotherAccountsKeyOpensNothing) {
  three_pieces();
  auto sc = later_computer("sc");
  const std::string before = table_digest(sc);
  auto report = restore_backup_folder(sc, backup_folder(), new_recovery_key_bytes());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), BackupError::wrong_recovery_key());
  EXPECT_EQ(table_digest(sc), before);
}

TEST_F(Restore, PiecesFromTheFullOneToTheLastEachOnItsOwn) {
  three_pieces();
  const fs::path pieces = pieces_folder(backup_folder());
  const Bytes p1 = read_file(piece_path(backup_folder(), 1));
  const Bytes p2 = read_file(piece_path(backup_folder(), 2));
  const Bytes p3 = read_file(piece_path(backup_folder(), 3));
  struct Row {
    const char* name;
    std::int64_t full, last;
    std::function<void()> arrange;
    std::vector<std::string> problems;
    std::uint64_t pieces_read;
    std::int64_t messages;
  };
  const Row rows[] = {
      {"no piece yet",
       0,
       0,
       [&] {
         for (const std::string& name : names_in(pieces)) fs::remove(pieces / name);
       },
       {},
       0,
       0},
      // A synced folder whose head has not come down after its newest piece.
      {"a head older than its pieces", 1, 2, [] {}, {}, 3, 7},
      {"a head of no piece beside its pieces", 0, 0, [] {}, {}, 3, 7},
      {"full 0 reads from 1", 0, 3, [] {}, {}, 3, 7},
      {"full 5, last 7, 6 missing",
       5,
       7,
       [&] {
         write_file(piece_path(backup_folder(), 5), p1);
         write_file(piece_path(backup_folder(), 7), p2);
       },
       {"piece 6 is missing"},
       2,
       5},
      // Within one sealed piece any length is a sealed length: the piece does not open.
      {"a piece cut short",
       1,
       3,
       [&] { write_file(piece_path(backup_folder(), 2), Bytes(p2.begin(), p2.end() - 5)); },
       {"piece 2 did not open: store: reading the snapshot failed: the file is damaged: the last piece did "
        "not "
        "open: the file was cut off, changed or sealed with another key"},
       2,
       5},
      {"a piece under 16 bytes",
       1,
       3,
       [&] { write_file(piece_path(backup_folder(), 2), Bytes(15)); },
       {"piece 2 did not open: the backup head is damaged: the piece 00000002 is not a whole number of "
        "sealed pieces"},
       2,
       5},
      {"a changed byte in the middle",
       1,
       3,
       [&] {
         Bytes changed = p2;
         changed[changed.size() / 2] ^= 0x40;
         write_file(piece_path(backup_folder(), 2), changed);
       },
       {"piece 2 did not open: store: reading the snapshot failed: the file is damaged: the last piece did "
        "not open: "
        "the file was cut off, changed or sealed with another key"},
       2,
       5},
      // The walk goes over the pieces the folder holds, not the numbers the head names.
      {"a head naming piece 2^62 beside two pieces",
       1,
       std::int64_t{1} << 62,
       [&] {
         fs::remove(piece_path(backup_folder(), 3));
         write_file(pieces / "9", p3);
       },
       {"pieces 3 to 4611686018427387904 are missing"},
       2,
       5},
      {"gaps between the pieces held",
       1,
       9,
       [&] {
         fs::rename(piece_path(backup_folder(), 2), piece_path(backup_folder(), 4));
         fs::rename(piece_path(backup_folder(), 3), piece_path(backup_folder(), 8));
       },
       {"pieces 2 to 3 are missing", "pieces 5 to 7 are missing", "piece 9 is missing"},
       3,
       7},
      {".tmp names are not read",
       1,
       3,
       [&] {
         fs::rename(piece_path(backup_folder(), 3), pieces / "00000003.tmp");
         write_file(pieces / "00000004.tmp", p3);
       },
       {"piece 3 is missing"},
       2,
       5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : names_in(pieces)) fs::remove(pieces / name);
    write_file(piece_path(backup_folder(), 1), p1);
    write_file(piece_path(backup_folder(), 2), p2);
    write_file(piece_path(backup_folder(), 3), p3);
    put_head(head_of(row.full, row.last));
    row.arrange();
    auto sc = later_computer(std::string("sc-") + std::to_string(&row - rows));
    auto report = restore_backup_folder(sc, backup_folder(), recovery());
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->problems, row.problems);
    // What is missing holds the history back; a piece that is there but
    // does not open does not.
    std::vector<std::string> missing;
    for (const std::string& problem : row.problems) {
      for (const std::string_view end : {" is missing", " are missing"}) {
        if (problem.ends_with(end)) missing.push_back(problem.substr(0, problem.size() - end.size()));
      }
    }
    EXPECT_EQ(report->waiting_for, missing);
    EXPECT_EQ(report->pieces_read, row.pieces_read);
    EXPECT_EQ(report->messages_added, static_cast<std::uint64_t>(row.messages));
    EXPECT_EQ(count(sc, "SELECT count(*) FROM messages"), row.messages);
    // The account key is taken over even when no piece is read.
    EXPECT_EQ(store::account_public_key(sc).value(), store::account_public_key(a_).value());
  }
}

TEST_F(Restore, ASecondRestoreAppliesAgainAndAnotherAccountIsRefused) {
  three_pieces();
  auto sc = later_computer("sc");
  auto first = restore_backup_folder(sc, backup_folder(), recovery());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages_added, 7u);
  auto second = restore_backup_folder(sc, backup_folder(), recovery());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->pieces_read, 3u);
  EXPECT_EQ(second->rooms_added, 0u);
  EXPECT_EQ(second->messages_added, 0u);

  // A backup of another account key under the same recovery key, with a
  // piece of messages in a room SC has. The person is the same, so the
  // piece would apply if it were read: the key check comes first, no piece
  // is read and nothing of it reaches SC.
  auto other = rooms::testing::open_store(dir_, "q", kPerson + "/q-pc");
  snapshot::testing::add_room(other, "r1", "One");
  for (const char* id : {"q1", "q2"})
    snapshot::testing::add_message(other, snapshot::testing::message(id, "r1", 5000, "other's"));
  ASSERT_TRUE(store_backup_key(other, backup_key_from_recovery(recovery()).view()));
  const fs::path other_place = dir_.path() / "q-place";
  auto on = enable_folder_backup(other, other_place, kDay, disk_);
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_FALSE(on->recovery_key);
  auto other_pass = write_backup(other, kDay + 1, disk_);
  ASSERT_TRUE(other_pass && *other_pass);
  ASSERT_EQ((*other_pass)->piece, 1u);
  ASSERT_GT((*other_pass)->records, 2u);
  const std::string before = table_digest(sc);
  OpenWatch pieces(pieces_folder(on->folder));
  auto refused = restore_backup_folder(sc, on->folder, recovery());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "store: this history belongs to another account key");
  EXPECT_EQ(pieces.opened(), std::vector<std::string>{});
  EXPECT_EQ(table_digest(sc), before);
  EXPECT_EQ(count(sc, "SELECT count(*) FROM messages WHERE id IN ('q1', 'q2')"), 0);
  // The same folder restores into a computer without an account key, and
  // the watch sees its piece read.
  auto sd = later_computer("sd");
  auto taken = restore_backup_folder(sd, on->folder, recovery());
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_TRUE(taken->problems.empty());
  EXPECT_EQ(taken->messages_added, 2u);
  EXPECT_FALSE(pieces.opened().empty());
}

// A restore cut after its first piece leaves that piece's rows noted; run
// again, its later piece still brings them up to date. Rows noted for
// another backup are the store's own and stay as they are.
TEST_F(Restore, ACutRestoreRunAgainBringsItsOwnRowsUpToDate) {
  turn_on();
  pass(kDay);
  snapshot::testing::exec(a_, "UPDATE messages SET text = 'edited' WHERE id = 'm1'");
  ASSERT_TRUE(store::move_message_to_end(a_, "m1"));
  ASSERT_FALSE(pass(kDay + 1).full);
  const crypto::SecretBytes content_key = hex_key_32(secret_text(state().content_key), "content key").value();
  struct Row {
    const char* name;
    std::string cut_source;
    const char* text;
  };
  const Row rows[] = {
      {"cut in a restore of this backup", restore_source(content_key.view()), "edited"},
      {"cut in a restore of another backup", "another backup", "message 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sc = later_computer(std::string("sc-") + std::to_string(&row - rows));
    // What the cut run committed: the account key, then its first piece.
    {
      auto tx = store::Transaction::begin(sc.connection());
      ASSERT_TRUE(tx);
      ASSERT_TRUE(store::adopt_history_account_key(sc, store::account_key_pair(a_).value().view()));
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(snapshot::begin_restore(sc, row.cut_source));
    ASSERT_TRUE(read_piece(sc, piece_path(backup_folder(), 1), content_key.view(), 1));
    auto report = restore_backup_folder(sc, backup_folder(), recovery());
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->pieces_read, 2u);
    EXPECT_EQ(count(sc, "SELECT count(*) FROM messages WHERE id = 'm1' AND text = ?1", {row.text}), 1);
    // Kept for another run until the one who ran it knows the restore is done.
    EXPECT_EQ(count(sc, "SELECT count(*) FROM sqlite_master WHERE name = 'restore_rows'"), 1);
  }
}

// Edits of one message in increments on both sides of a full piece, with a
// reaction and a description: the restore brings the newest of each, a run
// again changes nothing, and until the restore is ended a newer increment
// still brings its rows up to date; after, they are the store's own.
TEST_F(Restore, EditsAcrossTwoFullPiecesComeBackAndOnlyAnEndedRestoreKeepsThem) {
  ASSERT_TRUE(store::put_room_roles(a_, "r1", store::RoomRoles{.owner = kPerson}, 0, std::nullopt));
  const std::string dev = kPerson + "/dev1", you = std::string(32, 'f') + "/desk";
  using C = records::MessageContent;
  turn_on();
  std::int64_t now = kDay;
  const auto next = [&](bool full) {
    now += 300'000;
    EXPECT_EQ(pass(now).full, full);
  };
  next(true);  // 1
  apply("r1", {C::Edit{"e1", "m1", "v1", {}}}, dev);
  next(false);  // 2
  apply("r1", {C::Edit{"e2", "m1", "v2", {}}}, dev);
  apply("r2", {C::React{"x1", "m2", "+1"}}, you);
  next(false);  // 3
  apply("r1", {C::Room{"n1", "Uno", {}, "about"}}, dev, true);
  next(true);  // 4: 1 to 3 go
  apply("r1", {C::Edit{"e3", "m1", "v3", {}}}, dev);
  apply("r2", {C::React{"x2", "m2", "ok"}}, you);
  next(false);  // 5
  apply("r1", {C::Edit{"e4", "m1", "v4", {}}}, dev);
  apply("r2", {C::Edit{"e5", "m2", "m2 edited", {}}}, dev);
  next(false);  // 6
  ASSERT_EQ(names_in(pieces_folder(backup_folder())),
            (std::vector<std::string>{"00000004", "00000005", "00000006"}));

  store::Store r = later_computer("chain");
  const auto m1_is = [&](const std::string& text) {
    return count(r, "SELECT count(*) FROM messages WHERE id = 'm1' AND text = ?1", {text}) == 1;
  };
  auto back = restore_backup_folder(r, backup_folder(), recovery());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->problems.empty());
  EXPECT_TRUE(m1_is("v4"));
  EXPECT_EQ(count(r, "SELECT count(*) FROM messages WHERE id = 'm2' AND text = 'm2 edited'"), 1);
  EXPECT_EQ(count(r, "SELECT count(*) FROM reactions WHERE message_id = 'm2' AND emoji = 'ok'"), 1);
  EXPECT_EQ(count(r, "SELECT count(*) FROM room_names WHERE room = 'r1' AND description = 'about'"), 1);
  EXPECT_EQ(count(r, "SELECT count(*) FROM search WHERE search MATCH 'v4' AND message_id = 'm1'"), 1);
  EXPECT_EQ(count(r, "SELECT count(*) FROM search WHERE message_id = 'm1'"), 1);
  const std::string digest = table_digest(r, true);
  ASSERT_TRUE(restore_backup_folder(r, backup_folder(), recovery()));
  EXPECT_EQ(table_digest(r, true), digest);

  apply("r1", {C::Edit{"e6", "m1", "v5", {}}}, dev);
  next(false);  // 7
  ASSERT_TRUE(restore_backup_folder(r, backup_folder(), recovery()));
  EXPECT_TRUE(m1_is("v5"));
  ASSERT_TRUE(snapshot::end_restore(r));
  apply("r1", {C::Edit{"e7", "m1", "v6", {}}}, dev);
  next(false);  // 8
  ASSERT_TRUE(restore_backup_folder(r, backup_folder(), recovery()));
  EXPECT_TRUE(m1_is("v5"));
}

// An increment missing at the first run (a synced folder not yet all down)
// holds an edit of a message that run put in: run again once it is there,
// the edit comes back.
TEST_F(Restore, ARunAgainAfterAMissingIncrementBringsItsEdit) {
  turn_on();
  pass(kDay);
  apply("r1", {records::MessageContent::Edit{"e1", "m1", "edited", {}}}, kPerson + "/dev1");
  ASSERT_FALSE(pass(kDay + 300'000).full);  // 2
  add_messages(1);
  ASSERT_FALSE(pass(kDay + 600'000).full);  // 3
  const fs::path two = piece_path(backup_folder(), 2), aside = dir_.path() / "aside";
  fs::rename(two, aside);
  store::Store r = later_computer("again");
  auto first = restore_backup_folder(r, backup_folder(), recovery());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->problems, std::vector<std::string>{"piece 2 is missing"});
  EXPECT_EQ(count(r, "SELECT count(*) FROM messages WHERE id = 'm1' AND text = 'message 1'"), 1);
  fs::rename(aside, two);
  auto second = restore_backup_folder(r, backup_folder(), recovery());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(second->problems.empty());
  EXPECT_EQ(count(r, "SELECT count(*) FROM messages WHERE id = 'm1' AND text = 'edited'"), 1);
}

// A backup whose head went missing starts afresh in its folder: the pieces
// left there, which nobody can open without that head, go, so that a restore
// of the new backup reads its own pieces alone.
TEST_F(Restore, ABackupStartedAfreshLeavesNoPiecesOfTheOldOne) {
  turn_on();
  pass(kDay);
  add_messages(1);
  pass(kDay + 300'000);
  add_messages(1);
  pass(kDay + 600'000);
  fs::remove(backup_folder() / "head");
  turn_on(kDay + 700'000);
  EXPECT_TRUE(names_in(pieces_folder(backup_folder())).empty());
  pass(kDay + 900'000);
  store::Store r = later_computer("afresh");
  auto back = restore_backup_folder(r, backup_folder(), recovery());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->problems, std::vector<std::string>{});
  EXPECT_TRUE(back->waiting_for.empty());
  EXPECT_EQ(back->pieces_read, 1u);
}

}  // namespace
}  // namespace nolvane::core::backup
