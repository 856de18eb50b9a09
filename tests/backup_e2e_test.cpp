// The folder backup against a real nolvane-relay: P's device A shares a
// room with Q's device B and keeps B's files; A backs its history up into
// a folder, and a later computer of P restores from it with the recovery
// key typed again, then brings the kept files back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/backup/folder.h"
#include "core/backup/kept.h"
#include "core/backup/passes.h"
#include "core/backup/restore.h"
#include "core/files/keep_times.h"
#include "core/files/paths.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/display_names.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/people.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
namespace fs = std::filesystem;

// Checks the folder backup by comparing stores: what A holds after a pass must come back in a
// third store that has only the folder and the recovery key. Each test gets a relay and a room
// with A and B in it, sends messages, turns the backup on and then writes passes. Messages reach a
// store when read_room is called, so checks and passes on A follow a read. Passes take their time
// as an argument, which lets a day go by without waiting. The restored store is compared with A's
// table by table.
constexpr std::int64_t kBackupDay = 86'400'000;

// Folders "a" and "b" belong to the two devices, "c" waits for the store of the later computer,
// and "place" is where the backup folder is made.
class BackupLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends SetUp when the relay does not start, so that no device is made with an address that was
    // never filled in.
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    for (const char* sub : {"a", "b", "c", "place"}) fs::create_directories(dir_.path() / sub);
    a_ = new_person_device(server_, dir_.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    // Person ids exist only once both devices are made, so the roles cannot be set earlier. The
    // same roles go into opening the room and adding B.
    roles_.owner = a_.person_id();
    roles_.admins = {b_.person_id()};
    open_room(a_, kRoom, roles_);
    add_to_room(a_, b_, kRoom, "add-b", roles_);
  }

  // Queues everything first and flushes once. Each message is stamped one millisecond after the
  // one before, so three posts starting at T get T, T+1 and T+2 and their order is never a tie. A
  // refusal throws, because a fatal assertion would leave only this helper and let the test run
  // on.
  void backup_send(Member& m, const std::vector<records::MessageContent>& contents) {
    std::int64_t at = now_of(m);
    for (const records::MessageContent& c : contents) {
      if (auto queued = outbox::enqueue_message(m.store(), kRoom, c, at++); !queued) {
        throw std::runtime_error("enqueue: " + queued.error().message());
      }
    }
    flush_outbox(m, kRoom);
  }

  static records::MessageContent backup_post(std::string id, std::string text,
                                             std::vector<records::FileIn> files = {}) {
    return records::MessageContent{records::MessageContent::Post{
        std::move(id), std::move(text), std::nullopt, std::move(files), {}, std::nullopt}};
  }

  // B uploads a file and posts it; A reads the post and keeps the file.
  records::FileIn b_posts_a_file(const std::string& id, std::size_t size) {
    const fs::path source = dir_.path() / "b" / (id + ".bin");
    write_file(source, crypto::random_bytes_or_throw(size, "file"));
    // The upload comes before the post because its result, with the file's reference and hash, is
    // what the post carries. The test gets the same value back to find and check the file later.
    auto in = net::upload_room_file(*b_.client, kRoom, source, id + ".bin", "application/octet-stream");
    if (!in) throw std::runtime_error("upload: " + in.error().to_string());
    backup_send(b_, {backup_post(id, "a file", {*in})});
    read_room(a_, kRoom);
    auto fetched =
        net::fetch_room_file(*a_.client, kRoom, dir_.path() / "a" / (id + ".out"), message_file_of(*in));
    if (!fetched) throw std::runtime_error("fetch: " + fetched.error().to_string());
    return *in;
  }

  // The rows both stores must hold alike after a restore.
  void expect_same_history(Store& restored) {
    using snapshot::testing::table_rows;
    // The tables a whole history carries; the own pin stays as each store made it.
    const std::string others = "person_keys WHERE person <> '" + a_.person_id() + "'";
    // The first part is used as the text after FROM, so it may carry a WHERE, and a column may be
    // an expression: for key_changes only whether a change was accepted is compared, not when.
    const std::pair<std::string, std::vector<std::string>> tables[] = {
        {"rooms", {"id"}},
        {"room_names", {"room", "name"}},
        {"messages",
         {"id", "room", "author", "author_kind", "sent_at", "text", "review", "reply_to", "first_text",
          "deleted", "needs_newer", "hidden_suspicious", "delivery"}},
        {"message_files", {"message_id", "name", "size", "mime", "file_ref", "key", "sha256"}},
        {"attachments", {"message_id", "name", "text"}},
        {"reactions", {"message_id", "person", "emoji"}},
        {"mentions", {"message_id", "idx", "person", "agent_id"}},
        {"seen", {"room", "person", "message_id"}},
        {"drafts", {"room", "text"}},
        {"search", {"body", "message_id", "room", "author", "sent_at", "file"}},
        {"profiles", {"room", "person", "name", "at", "record", "sig"}},
        {others, {"person", "account_key", "nickname", "first_seen"}},
        {"key_changes", {"person", "old_key", "new_key", "first_seen", "accepted_at IS NOT NULL"}},
        {"unaccepted_devices", {"identity", "person", "account_key"}},
    };
    for (const auto& [table, columns] : tables) {
      SCOPED_TRACE(table);
      // An expectation rather than an assertion, so one differing table does not hide the others.
      EXPECT_EQ(table_rows(restored, table, columns), table_rows(a_.store(), table, columns));
    }
  }

  // Members are destroyed in reverse order, so the devices go first, then the relay, and this
  // folder, which holds their stores, last.
  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
};

// The steps build on one another in one folder: a head alone, full piece 1, partial piece 2, a
// restore, full piece 3, a second restore into the same store, and last the kept files.
TEST_F(BackupLive, ARoundTripThroughTheBackupFolder) {
  // Set before the files are fetched, since the first pass is expected to carry both of them.
  for (const auto kind : {files::FileKind::Photo, files::FileKind::Other}) {
    ASSERT_TRUE(files::set_keep_time(a_.store(), kind, files::KeepTime::Forever));
  }
  const records::FileIn small = b_posts_a_file("f1", 300);
  const records::FileIn large = b_posts_a_file("f2", 100'000);
  backup_send(a_, {backup_post("m1", "hello"), backup_post("d1", "soon gone"),
                   records::MessageContent{records::MessageContent::React{"x1", "f1", "+1"}}});
  // B reads m1 before it reports having seen it below.
  read_room(b_, kRoom);
  // A knows Q's account key, so that Q's display name checks out.
  ASSERT_TRUE(store::remember_person(a_.store(), b_.person_id(),
                                     store::account_public_key(b_.store()).value().value(),
                                     std::string("bob.042")));
  auto bob = store::make_profile_record(b_.store(), kRoom, "Bob");
  ASSERT_TRUE(bob);
  backup_send(b_, {backup_post("m2", "hello back"),
                   records::MessageContent{records::MessageContent::Seen{"x3", "m1"}},
                   records::MessageContent{records::MessageContent::Profile{"x4", {*bob}}}});
  read_room(a_, kRoom);
  // Two empty tables would also compare as equal after the restore, so A must really hold these
  // rows.
  ASSERT_EQ(count(a_, "SELECT count(*) FROM profiles"), 1);
  ASSERT_EQ(count(a_, "SELECT count(*) FROM seen"), 1);

  const std::int64_t t0 = now_of(a_);
  const fs::path place = dir_.path() / "place";
  auto on = backup::enable_folder_backup(a_.store(), place, t0);
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_TRUE(on->recovery_key);
  // 32 characters and 7 dashes.
  ASSERT_EQ(on->recovery_key->size(), 39u);
  EXPECT_EQ(on->folder, place / "nolvane-backup" / on->folder_name);
  EXPECT_EQ(on->folder_name.substr(0, 12), "desk-a1b2c3-");
  // Retypes the key as a person might, without dashes and in lower case; parsing has to accept
  // that form.
  std::string typed = *on->recovery_key;
  std::erase(typed, '-');
  std::ranges::transform(typed, typed.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const backup::RecoveryKey key = backup::parse_recovery_key(typed).value();
  const crypto::SecretBytes backup_key = backup::backup_key_from_recovery(key);
  // Reads and opens the head afresh at each call. The file is a 12-byte nonce, then the ciphertext
  // with its 16-byte tag, hence the 28 bytes over the plain size: 100 plain bytes would make a
  // file of 128.
  const auto head = [&] {
    const Bytes bytes = store::testing::file_bytes(on->folder / "head");
    const BytesView view(bytes);
    const Bytes plain = crypto::aes_gcm_open(backup_key.view(), view.first(12), {}, view.subspan(12)).value();
    EXPECT_EQ(bytes.size(), plain.size() + 28);
    return backup::read_folder_head(plain).value();
  };
  // Turning the backup on already writes a head, with no piece yet.
  EXPECT_EQ(head().last_piece, 0);

  auto first = backup::write_backup(a_.store(), t0 + 1);
  // The outer result tells of an error, the inner one is empty when no piece was written, so both
  // are tested before use.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().to_string());
  EXPECT_EQ((*first)->piece, 1u);
  EXPECT_TRUE((*first)->full);
  EXPECT_EQ((*first)->files, 2u);
  EXPECT_EQ(head().last_piece, 1);
  EXPECT_EQ(head().full_piece, 1);

  // Three new messages and a deletion after piece 1.
  backup_send(a_, {backup_post("m3", "three"), backup_post("m4", "four"), backup_post("m5", "five"),
                   records::MessageContent{records::MessageContent::Delete{"x2", "d1"}}});
  read_room(a_, kRoom);
  ASSERT_EQ(count(a_, "SELECT deleted FROM messages WHERE id = 'd1'"), 1);
  auto second = backup::write_backup(a_.store(), t0 + 2);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->piece, 2u);
  EXPECT_FALSE((*second)->full);
  EXPECT_EQ(head().last_piece, 2);
  // The full piece stays 1, so a restore starts there and goes on to piece 2, which makes the two
  // pieces read below.
  EXPECT_EQ(head().full_piece, 1);

  Store sc = store::testing::open_real(dir_.path() / "c" / "sc.db");
  // The same person under another device name, as the comparison leaves out only that person's own
  // key.
  ASSERT_TRUE(store::set_identity(sc, a_.person_id() + "/later-pc"));
  auto restored = backup::restore_backup_folder(sc, on->folder, key);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->problems, std::vector<std::string>{});
  EXPECT_EQ(restored->pieces_read, 2u);
  EXPECT_EQ(restored->from_device, "desk-a1b2c3");
  expect_same_history(sc);
  // Piece 1 holds d1 from before its deletion, so this shows that piece 2 was applied over it.
  EXPECT_EQ(snapshot::testing::count(sc, "SELECT deleted FROM messages WHERE id = 'd1'"), 1);

  // A day on, a full piece 3 replaces 1 and 2; ".tmp" names stay.
  write_file(backup::pieces_folder(on->folder) / "00000007.tmp", to_bytes("left over"));
  // One day after the second pass at t0 + 2, and a day and a millisecond after full piece 1 at t0
  // + 1.
  auto third = backup::write_backup(a_.store(), t0 + kBackupDay + 2);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->piece, 3u);
  EXPECT_TRUE((*third)->full);
  EXPECT_EQ(head().full_piece, 3);
  std::vector<std::string> pieces;
  for (const auto& entry : fs::directory_iterator(backup::pieces_folder(on->folder))) {
    pieces.push_back(entry.path().filename().string());
  }
  // A directory is listed in no set order.
  std::ranges::sort(pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"00000003", "00000007.tmp"}));

  // Restoring again adds nothing.
  auto again = backup::restore_backup_folder(sc, on->folder, key);
  ASSERT_TRUE(again) << again.error().to_string();
  // Only piece 3 is left to read; the ".tmp" file does not count as a piece.
  EXPECT_EQ(again->pieces_read, 1u);
  EXPECT_EQ(again->rooms_added, 0u);
  EXPECT_EQ(again->messages_added, 0u);
  expect_same_history(sc);

  // The kept files come back; a copy with a changed last byte does not.
  const fs::path large_copy =
      files::kept_file_path_in(backup::files_folder(on->folder), kRoom, large.ref).value();
  Bytes changed = store::testing::file_bytes(large_copy);
  // Flipping one bit keeps the size, so only the hash can tell the copy from the real file.
  changed.back() ^= 1;
  write_file(large_copy, changed);
  auto back = backup::bring_back_kept_files(sc, on->folder, t0 + kBackupDay + 3);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->brought_back, 1u);
  EXPECT_EQ(back->problems,
            std::vector<std::string>{
                "the file f2.bin in kitchen does not match what its message names; it was not kept"});
  const fs::path small_kept = files::kept_file_path(sc, kRoom, small.ref).value();
  EXPECT_EQ(hex_encode(files::hash_file(small_kept).value()), small.sha256);
  EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
      store::file_keep_state(sc, kRoom, small.ref).value().value));
  EXPECT_FALSE(std::holds_alternative<store::KeepState::Kept>(
      store::file_keep_state(sc, kRoom, large.ref).value().value));
  // The refused file must be missing on disk too, not just unmarked in the store.
  EXPECT_FALSE(fs::exists(files::kept_file_path(sc, kRoom, large.ref).value()));
}

// An edit, a rename, a reaction and a deletion after a full piece: the
// rename keeps its row in place, so the very next pass writes a full piece,
// which brings all four to a restore.
TEST_F(BackupLive, EditsRenamesAndReactionsAfterAFullPieceReachARestore) {
  using records::MessageContent;
  backup_send(a_, {backup_post("m1", "first"), backup_post("m2", "second"), backup_post("d1", "soon gone")});
  read_room(a_, kRoom);
  const std::int64_t t0 = now_of(a_);
  auto on = backup::enable_folder_backup(a_.store(), dir_.path() / "place", t0);
  ASSERT_TRUE(on && on->recovery_key) << (on ? "no key" : on.error().to_string());
  auto first = backup::write_backup(a_.store(), t0 + 1);
  // The base has to be a full piece, or the changes below would not come after one.
  ASSERT_TRUE(first && *first && (*first)->full) << (first ? "no full piece" : first.error().to_string());

  backup_send(a_, {MessageContent{MessageContent::Edit{"e1", "m1", "first, edited", {}}},
                   MessageContent{MessageContent::Room{"n1", "Cookery", {}, {}}},
                   MessageContent{MessageContent::React{"x1", "m2", "+1"}},
                   MessageContent{MessageContent::Delete{"x2", "d1"}}});
  read_room(a_, kRoom);
  // Makes sure A's own store has taken in the changes before the pass reads it.
  ASSERT_EQ(store::room_name(a_.store(), kRoom).value(), std::optional<std::string>("Cookery"));
  ASSERT_EQ(count(a_, "SELECT count(*) FROM messages WHERE id = 'm1' AND text = 'first, edited'"), 1);
  ASSERT_EQ(count(a_, "SELECT count(*) FROM reactions WHERE message_id = 'm2'"), 1);

  auto second = backup::write_backup(a_.store(), t0 + 2);
  ASSERT_TRUE(second && *second) << (second ? "no piece" : second.error().to_string());
  EXPECT_EQ((*second)->piece, 2u);
  // Only a millisecond has passed since piece 1, so age cannot be the cause. New posts and a
  // deletion at the same distance gave a partial piece in the test above.
  EXPECT_TRUE((*second)->full);

  Store sc = store::testing::open_real(dir_.path() / "c" / "sc.db");
  ASSERT_TRUE(store::set_identity(sc, a_.person_id() + "/later-pc"));
  // Here the key is parsed just as it was handed out, dashes included.
  auto restored =
      backup::restore_backup_folder(sc, on->folder, backup::parse_recovery_key(*on->recovery_key).value());
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->problems, std::vector<std::string>{});
  struct Row {
    const char* name;
    std::string sql;
  };
  // Asks the restored store for each change by itself, as the comparison below shows only that
  // both stores agree. A deleted message keeps its row but loses its text.
  const Row rows[] = {
      {"the edit", "SELECT count(*) FROM messages WHERE id = 'm1' AND text = 'first, edited'"},
      {"the name", "SELECT count(*) FROM room_names WHERE room = 'kitchen' AND name = 'Cookery'"},
      {"the reaction", "SELECT count(*) FROM reactions WHERE message_id = 'm2' AND emoji = '+1'"},
      {"the deletion", "SELECT count(*) FROM messages WHERE id = 'd1' AND deleted = 1 AND text = ''"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(snapshot::testing::count(sc, row.sql), 1);
  }
  expect_same_history(sc);
}

}  // namespace
}  // namespace nolvane::e2e
