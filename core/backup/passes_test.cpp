/*
 * Checks turning a backup on and off and running passes, by comparing reports, stored state, file
 * names, head and recorded error, and by restoring the folder into a further store. Steps within a
 * test build on each other: piece numbers, the age and size of the full piece and the marks in the
 * store carry over, so the order of calls and the clock values passed in are part of what is
 * tested. One fixture covers sound settings, including a disk that refuses writes; the other
 * damages one setting at a time and expects nothing but the recorded error to change.
 */
#include "core/backup/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/backup/piece.h"
#include "core/backup/restore.h"
#include "core/backup/test_backup.h"
#include "core/records/profile.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "core/store/roles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/aead.h"
#include "crypto/ed25519.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;
using snapshot::testing::count;

// Adds nothing to the shared fixture. Each test runs on a fresh object, so a test may change
// place_ and folder_name_ without touching the next one.
class BackupPasses : public BackupTest {};

TEST_F(BackupPasses, FullThenIncrementalThenFullADayLater) {
  turn_on(kDay);
  // The device name that the restore below reports, "Büro PC#2", shows up here without the ü, the
  // space and the #: "BroPC2" and a hyphen make the seven characters compared.
  EXPECT_EQ(folder_name_.substr(0, 7), "BroPC2-");
  EXPECT_EQ(recovery_text_.size(), 39u);
  // Turning on already writes a head and both folders, before any pass has run.
  EXPECT_EQ(names_in(backup_folder()), (std::vector<std::string>{"files", "head", "pieces"}));

  const BackupPassReport first = pass(kDay + 1);
  // The record count is compared with itself, so this line checks piece, files and full; the count
  // gets its own lower bound below.
  EXPECT_EQ(first, (BackupPassReport{1, first.records, 0, true}));
  EXPECT_GT(first.records, 3u);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())), std::vector<std::string>{"00000001"});
  BackupState s = state();
  EXPECT_EQ(s.last_piece, 1u);
  EXPECT_EQ(s.full_piece, 1u);
  // The age of a full piece counts from the pass that wrote it, not from turning the backup on at
  // kDay.
  EXPECT_EQ(s.full_at, kDay + 1);
  // The whole file: its salt and the sealed snapshot.
  EXPECT_EQ(s.full_bytes, fs::file_size(piece_path(backup_folder(), 1)));

  add_messages(3);
  const BackupPassReport second = pass(kDay + 3'600'000);
  EXPECT_EQ(second, (BackupPassReport{2, second.records, 0, false}));
  // An increment must leave full_at and full_piece alone. If it moved them on, regular increments
  // would keep putting off the next full piece.
  EXPECT_EQ(state().full_at, kDay + 1);
  EXPECT_EQ(state().full_piece, 1u);

  // Nothing new: no report, nothing stored, no ".tmp" left.
  auto idle = write_backup(a_, kDay + 3'600'001, disk_);
  // Having nothing to do is a success that holds no report, so the outer result and the inner
  // optional are checked apart.
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())), (std::vector<std::string>{"00000001", "00000002"}));

  // Two names the clean-up must pass over: an unfinished piece with a higher number and a file
  // that is no piece at all. The number 9 must not influence the numbering either, so the next
  // piece is 3 and not 10.
  write_file(pieces_folder(backup_folder()) / "00000009.tmp", to_bytes("left over"));
  write_file(pieces_folder(backup_folder()) / "notes", to_bytes("mine"));
  // Nothing was added since the idle pass, so age alone causes this piece: 2 * kDay + 1 less
  // full_at, kDay + 1, is exactly kDay. The 24 hour limit is thus inclusive, and a due full piece
  // is written even when no record is new.
  const BackupPassReport third = pass(2 * kDay + 1);
  EXPECT_EQ(third.piece, 3u);
  EXPECT_TRUE(third.full);
  // Pieces 1 and 2 lie below the new full piece 3 and are gone.
  EXPECT_EQ(names_in(pieces_folder(backup_folder())),
            (std::vector<std::string>{"00000003", "00000009.tmp", "notes"}));

  auto restored = later_computer("sc");
  auto report = restore_backup_folder(restored, backup_folder(), recovery());
  ASSERT_TRUE(report) << report.error().to_string();
  // With the earlier pieces removed, piece 3 has to carry the old messages and the three that had
  // travelled in piece 2.
  EXPECT_EQ(report->pieces_read, 1u);
  EXPECT_EQ(report->messages_added, 6u);
  EXPECT_EQ(report->from_device, "Büro PC#2");
}

TEST_F(BackupPasses, TheFirstTurningOnHandsBackTheRecoveryKeyAndTheSealedSetting) {
  auto on = enable_folder_backup(a_, place_, kDay, disk_);
  ASSERT_TRUE(on) << on.error().to_string();
  ASSERT_TRUE(on->recovery_key);
  ASSERT_TRUE(on->key_setting);
  const RecoveryKey recovery = parse_recovery_key(*on->recovery_key).value();
  // The stored key is the one derived from the text shown to the person, so that text alone is
  // enough to get the key back.
  EXPECT_EQ(read_backup_key(a_).value().value(), backup_key_from_recovery(recovery));
  // The account's other computer opens the sealed setting to the same key.
  store::Store laptop = rooms::testing::open_store(dir_, "laptop", kPerson + "/laptop",
                                                   store::account_key_pair(a_).value().reveal());
  // The setting goes in exactly as enable_folder_backup returned it. The laptop was opened with
  // the account key pair of a_, which is what lets it unseal the value.
  ASSERT_TRUE(store::apply_synced_settings(laptop, kBackupKeySetting, *on->key_setting, 1));
  EXPECT_EQ(read_backup_key(laptop).value().value(), backup_key_from_recovery(recovery));
}

// Only the sizes of the increments matter to the size rule, so the test plants files of chosen
// length in place of real pieces. Each pass is preceded by a new message, since a pass with
// nothing to write gives no report.
TEST_F(BackupPasses, TheFullRulesAtTheirEdges) {
  turn_on();
  pass(kDay);
  const std::uint64_t full_bytes = state().full_bytes;
  // Increments of exactly twice the full piece stay incremental.
  write_file(piece_path(backup_folder(), 2), Bytes(full_bytes * 2));
  // The planted piece 2 must also be the last one in the state, or the next pass would write its
  // own piece 2 over it. With a full piece of F bytes the increments now take 2F, which is not
  // more than 2F, so piece 3 is incremental. Its own size does not count towards the pass that
  // writes it.
  BackupState s = state();
  s.last_piece = 2;
  ASSERT_TRUE(store_backup_state(a_, s));
  add_messages(1);
  EXPECT_FALSE(pass(kDay + 1).full);
  // One byte more makes the next one full.
  write_file(piece_path(backup_folder(), 3), Bytes(1));
  // Pieces 2 and 3 now take 2F + 1 bytes, just over the limit.
  add_messages(1);
  EXPECT_TRUE(pass(kDay + 2).full);

  // A full piece dated in the future (the clock set back) forces nothing.
  s = state();
  // The age becomes kDay + 3 less 100 * kDay, which is negative and so under 24 hours. Computed in
  // unsigned numbers it would wrap to a huge age and make the pass full.
  s.full_at = 100 * kDay;
  ASSERT_TRUE(store_backup_state(a_, s));
  add_messages(1);
  EXPECT_FALSE(pass(kDay + 3).full);
}

// Every change a person sees that the store held when a pass began is in
// the backup when it ends, made through the store's own writers. Changes
// to messages, read positions and display names move their rows and
// travel in an increment; a room's name or description and a key change
// keep their rows in place and make that pass full, however short a while
// after the last full piece, and the full piece clears the mark. After
// each row the backup is restored anew, every change so far comes back,
// and restoring it again changes no row and no row number.
TEST_F(BackupPasses, EveryChangeInPlaceIsInTheNextPass) {
  constexpr std::int64_t kMinutes5 = 300'000;
  const std::string you(32, 'f');
  const crypto::Ed25519KeyPair your_key = crypto::ed25519_from_seed(Bytes(32, 7));
  snapshot::testing::exec(a_, "INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, 0)",
                          {you, your_key.public_key});
  // Four others whose account keys changed: K's and L's changes wait (a
  // device of K's new key is not accepted yet), J's and M's were accepted
  // and their take-backs are unfinished.
  using rooms::testing::person_id;
  const std::string k = person_id('c'), l = person_id('d'), j = person_id('e'), m = person_id('9');
  // Thirty-two equal bytes, so a key is told apart by its number alone.
  const auto key = [](std::uint8_t n) { return Bytes(32, n); };
  // Each person gets a block of three numbers: the first key, the one it changed to, and a spare
  // for a later change. K goes from 1 to 2, L from 4 to 5, J from 7 to 8 and M from 10 to 11; L's
  // 6 and M's 12 are used in the table below.
  for (const auto& [person, first] : {std::pair{k, 1}, {l, 4}, {j, 7}, {m, 10}}) {
    SCOPED_TRACE(person);
    snapshot::testing::exec(a_,
                            "INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, 0)",
                            {person, key(first)});
    ASSERT_TRUE(store::note_new_account_key(a_, person, key(first), key(first + 1), 10));
  }
  // The one row in unaccepted_devices. Accepting K's new key later has to remove it, and the check
  // there expects the whole table to be empty.
  ASSERT_TRUE(store::note_unaccepted_device(a_, k + "/phone", k, key(2)));
  ASSERT_TRUE(store::accept_key_change(a_, j, key(8), 20));
  ASSERT_TRUE(store::accept_key_change(a_, m, key(11), 20));
  ASSERT_TRUE(store::put_room_roles(a_, "r1", store::RoomRoles{.owner = kPerson}, 0, std::nullopt));

  auto name = [&](const char* text, std::int64_t at) {
    // The record must be counted as stored, or a refused name would leave the row unchanged and
    // the step would test nothing. The later call uses time 200 against 100 here, so it is the
    // newer record.
    auto got = store::apply_display_name_record(
        a_, "r1", {records::sign_display_name_record(your_key, you, "r1", text, at)},
        [](std::string_view) { return true; }, 1000);
    ASSERT_TRUE(got && got->stored == 1);
  };
  const auto mention = [](char person) {
    return records::Mention{records::Mention::Person{person_id(person)}};
  };
  add_messages(2);  // m3 in r1, m4 in r2
  // Two mentions to begin with, so that the edit naming one other person has to remove a row as
  // well as replace one.
  ASSERT_TRUE(store::add_mention(a_, "m1", {mention('1'), mention('2')}));
  name("Ann", 100);
  // This read position and the reaction on m2 exist before the first full piece, so the later
  // steps change something already backed up instead of adding it.
  apply("r1", {records::MessageContent::Seen{"s1", "m1"}}, you + "/desk");
  apply("r2", {records::MessageContent::React{"x0", "m2", "+1"}}, you + "/desk");
  turn_on();
  pass(kDay);
  // The first full piece has to clear whatever the setup marked. A mark left over would make the
  // first step of the table full, where an increment is expected.
  ASSERT_FALSE(store::changed_in_place(a_).value());
  ASSERT_TRUE(*write_backup(a_, kDay + 1, disk_) == std::nullopt);

  using Check = std::function<void(store::Store&)>;
  const auto one = [](std::string sql) -> Check {
    // The text is captured by value because the returned check runs long after the parameter is
    // gone.
    return [sql](store::Store& s) { EXPECT_EQ(count(s, sql), 1) << sql; };
  };
  const auto accepted = [](store::Store& s, const std::string& person) {
    auto changes = store::accepted_key_changes(s);
    EXPECT_TRUE(changes);
    // A failed read is reported by the line above and then counts as not accepted, so the result
    // is not dereferenced.
    return changes &&
           std::ranges::any_of(*changes, [&](const store::KeyChange& c) { return c.person == person; });
  };
  // The new key that waits for the person's acceptance, or none when no change is open. A failed
  // read is reported and then treated as an empty list.
  const auto open_to = [](store::Store& s, const std::string& person) -> std::optional<Bytes> {
    auto changes = store::unaccepted_key_changes(s);
    EXPECT_TRUE(changes);
    for (const store::KeyChange& c : changes.value_or(std::vector<store::KeyChange>{})) {
      if (c.person == person) return c.new_key;
    }
    return std::nullopt;
  };
  // One step, applied to a_ on top of all steps before it. Its `back` check runs again after each
  // later step, so it must stay true to the end of the table: a new step may not undo what an
  // earlier one looks for.
  struct Row {
    const char* name;
    std::function<void()> change;
    bool full;
    Check back;  // in the restored store
    // The head says that increments since the full piece carry moved rows.
    bool moved;
  };
  // The order matters because `moved` describes all increments since the last full piece, not just
  // the newest. It is false after the plain message, true from the edit to the display name, false
  // through the steps that write full pieces, and true again only with the last edit.
  const Row rows[] = {
      {"a new message", [&] { add_messages(1); }, false, one("SELECT count(*) FROM messages WHERE id = 'm5'"),
       false},
      {"an edit, with other mentions",
       [&] {
         apply("r1", {records::MessageContent::Edit{"e1", "m1", "edited", {mention('3')}}},
               kPerson + "/dev1");
       },
       false,
       [&](store::Store& s) {
         // An edit keeps the first wording beside the new one, so both columns have to come back.
         EXPECT_EQ(count(s,
                         "SELECT count(*) FROM messages WHERE id = 'm1' AND text = 'edited' AND "
                         "first_text = 'message 1'"),
                   1);
         // The search index must find the new text too; a message row restored without its index
         // entry would pass the check above.
         EXPECT_EQ(count(s, "SELECT count(*) FROM search WHERE search MATCH 'edited' AND message_id = 'm1'"),
                   1);
         // Compares the whole table, so either of the two earlier mentions still present after the
         // restore would show up.
         EXPECT_EQ(snapshot::testing::table_rows(s, "mentions", {"message_id", "idx", "person"}),
                   std::vector<std::string>{",'m1',0,'" + person_id('3') + "'"});
       },
       true},
      {"a deletion", [&] { apply("r2", {records::MessageContent::Delete{"d1", "m4"}}, kPerson + "/dev1"); },
       false, one("SELECT count(*) FROM messages WHERE id = 'm4' AND deleted = 1 AND text = ''"), true},
      {"a reaction", [&] { apply("r1", {records::MessageContent::React{"x1", "m3", "+1"}}, you + "/desk"); },
       false, one("SELECT count(*) FROM reactions WHERE message_id = 'm3' AND emoji = '+1'"), true},
      {"a changed emoji",
       [&] { apply("r2", {records::MessageContent::React{"x2", "m2", "ok"}}, you + "/desk"); }, false,
       one("SELECT count(*) FROM reactions WHERE message_id = 'm2' AND emoji = 'ok' AND person = '" + you +
           "'"),
       true},
      {"a moved read position",
       [&] { apply("r1", {records::MessageContent::Seen{"s2", "m3"}}, you + "/desk"); }, false,
       one("SELECT count(*) FROM seen WHERE room = 'r1' AND person = '" + you + "' AND message_id = 'm3'"),
       true},
      {"a newer display name", [&] { name("Bea", 200); }, false,
       one("SELECT count(*) FROM profiles WHERE room = 'r1' AND person = '" + you + "' AND name = 'Bea'"),
       true},
      {"a room's new name",
       [&] { apply("r1", {records::MessageContent::Room{"n1", "Uno", {}, {}}}, kPerson + "/dev1", true); },
       true, one("SELECT count(*) FROM room_names WHERE room = 'r1' AND name = 'Uno'"), false},
      {"a room's description",
       [&] {
         // Repeats the name "Uno" along with the description, so the check of the step before
         // still finds its row.
         apply("r1", {records::MessageContent::Room{"n2", "Uno", {}, "plants and seeds"}}, kPerson + "/dev1",
               true);
       },
       true,
       one("SELECT count(*) FROM room_names WHERE room = 'r1' AND name = 'Uno' AND description = 'plants and "
           "seeds'"),
       false},
      {"a key that changed again before it was accepted",
       [&] { ASSERT_TRUE(store::note_new_account_key(a_, l, key(4), key(6), 30)); }, true,
       [&](store::Store& s) { EXPECT_EQ(open_to(s, l), key(6)); }, false},
      {"an accepted key change", [&] { ASSERT_TRUE(store::accept_key_change(a_, k, key(2), 40)); }, true,
       [&](store::Store& s) {
         // Not to be compared again, its device no longer held back.
         EXPECT_EQ(open_to(s, k), std::nullopt);
         EXPECT_TRUE(accepted(s, k));
         EXPECT_EQ(store::person_account_key(s, k).value(), key(2));
         // An empty table also shows that K's phone, held back since the setup, has been released.
         EXPECT_EQ(count(s, "SELECT count(*) FROM unaccepted_devices"), 0);
       },
       false},
      {"a take-back finished", [&] { ASSERT_TRUE(store::take_back_key_change(a_, j, key(8), 50)); }, true,
       [&](store::Store& s) {
         EXPECT_FALSE(accepted(s, j));
         EXPECT_EQ(open_to(s, j), std::nullopt);
         // Finishing the take-back closes the change and leaves the accepted key 8 in force; it
         // does not return to key 7.
         EXPECT_EQ(store::person_account_key(s, j).value(), key(8));
       },
       false},
      // The directory names yet another key: the change is closed and a new one waits.
      {"a take-back for yet another key",
       [&] {
         // Closes the change from 10 to 11 before the one from 11 to 12 is opened. Both happen
         // ahead of a single pass, so the restored store must show M as no longer accepted and key
         // 12 as waiting.
         ASSERT_TRUE(store::take_back_key_change(a_, m, key(11), 60));
         ASSERT_TRUE(store::record_key_change(a_, m, key(11), key(12), 60));
       },
       true,
       [&](store::Store& s) {
         EXPECT_FALSE(accepted(s, m));
         EXPECT_EQ(open_to(s, m), key(12));
       },
       false},
      {"a new message after the full piece", [&] { add_messages(1); }, false,
       one("SELECT count(*) FROM messages WHERE id = 'm6'"), false},
      {"an edit after it",
       [&] { apply("r2", {records::MessageContent::Edit{"e2", "m6", "again", {}}}, kPerson + "/dev1"); },
       false, one("SELECT count(*) FROM messages WHERE id = 'm6' AND text = 'again'"), true},
  };
  // Starts at the time of the first full piece. Fifteen steps of five minutes take 75 minutes, far
  // below 24 hours, so age cannot be what makes a pass full here.
  std::int64_t now = kDay;
  // Gives each restore a store name of its own, so that rows from an earlier step cannot stand in
  // for ones the backup lost.
  int restores = 0;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    row.change();
    now += kMinutes5;
    const BackupPassReport report = pass(now);
    EXPECT_TRUE(report.piece);
    EXPECT_EQ(report.full, row.full);
    EXPECT_EQ(head().rows_moved, row.moved);
    // Holds for both kinds of pass: steps that move rows never set this mark, and for the others
    // the full piece has cleared it.
    EXPECT_FALSE(store::changed_in_place(a_).value());
    // The next pass has nothing to do.
    auto idle = write_backup(a_, now + 1, disk_);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);

    store::Store restored = later_computer("sc" + std::to_string(restores++));
    auto back = restore_backup_folder(restored, backup_folder(), recovery());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(back->problems.empty());
    // Runs the checks of all steps so far, since a later piece could drop what an earlier one had
    // brought.
    for (std::size_t earlier = 0; earlier <= i; ++earlier) {
      SCOPED_TRACE(rows[earlier].name);
      rows[earlier].back(restored);
    }
    const std::string digest = snapshot::testing::table_digest(restored, true);
    ASSERT_TRUE(restore_backup_folder(restored, backup_folder(), recovery()));
    EXPECT_EQ(snapshot::testing::table_digest(restored, true), digest);
  }
}

// Replacing the backup key gives a pass work to do although no record is new. That differs from an
// idle pass: there is a report, but it names no piece.
TEST_F(BackupPasses, ANewBackupKeyRewritesTheHeadWithNoPiece) {
  turn_on();
  pass(kDay);
  const Bytes head = read_file(backup_folder() / "head");
  auto made = make_recovery_key(a_);
  ASSERT_TRUE(made);
  const BackupPassReport report = pass(kDay + 1);
  EXPECT_EQ(report, (BackupPassReport{std::nullopt, 0, 0, false}));
  EXPECT_NE(read_file(backup_folder() / "head"), head);
  auto key = parse_recovery_key(made->text);
  ASSERT_TRUE(key);
  auto restored = later_computer("sc");
  auto read = restore_backup_folder(restored, backup_folder(), *key);
  ASSERT_TRUE(read) << read.error().to_string();
  // Piece 1 was written before the new key existed and is still readable with it, so a change of
  // key does not need the pieces written again.
  EXPECT_EQ(read->pieces_read, 1u);
}

TEST_F(BackupPasses, FailuresAreRecordedUntilTheNextSuccessButOffIsNot) {
  // Off: not recorded, whatever was recorded before stays.
  ASSERT_TRUE(
      store::put_local_setting(a_, kLastErrorSetting, json::parse(R"({"at":1,"reason":"old"})").value()));
  auto off = write_backup(a_, 5, disk_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), BackupError::off());
  EXPECT_EQ(last_backup_error(a_).value(), (LastBackupError{"old", 1}));

  turn_on();
  // Turning on removes the old error itself; no pass has run yet.
  EXPECT_FALSE(last_backup_error(a_).value());
  pass(kDay);
  const std::string stored_state = json::write(backup_state_to_value(state()));
  fs::remove_all(backup_folder());
  auto gone = write_backup(a_, kDay + 7, disk_);
  ASSERT_FALSE(gone);
  const std::string text =
      "the backup folder could not be written: the backup folder " + folder_name_ + " is gone";
  EXPECT_EQ(gone.error().to_string(), text);
  EXPECT_EQ(last_backup_error(a_).value(), (LastBackupError{text, kDay + 7}));
  // The failed pass leaves numbering, full piece and content key as they were, so a later pass can
  // go on from them.
  EXPECT_EQ(json::write(backup_state_to_value(state())), stored_state);

  // Two empty folders are enough to resume: the head is gone too, and nothing new is in the store.
  // The full piece named by the state is missing, which by itself calls for a full pass.
  fs::create_directories(pieces_folder(backup_folder()));
  pass(kDay + 8);
  EXPECT_FALSE(last_backup_error(a_).value());
}

TEST_F(BackupPasses, OffAndOnForOnePlaceContinuesAnotherPlaceStartsAfresh) {
  turn_on();
  pass(kDay);
  const std::string key = std::string(secret_text(state().content_key));
  ASSERT_TRUE(disable_folder_backup(a_));
  EXPECT_FALSE(backup_place(a_).value());
  EXPECT_EQ(write_backup(a_, kDay + 1, disk_).error(), BackupError::off());

  const std::string name = folder_name_;
  auto again = enable_folder_backup(a_, place_, kDay + 2, disk_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->folder_name, name);
  // The backup key outlives turning off, so there is no new recovery key to show and no setting to
  // send.
  EXPECT_FALSE(again->recovery_key);
  EXPECT_FALSE(again->key_setting);
  EXPECT_EQ(secret_text(state().content_key), key);
  add_messages(1);
  // The numbering goes on from piece 1, because the state was kept as well.
  EXPECT_EQ(pass(kDay + 3).piece, 2u);

  // The fixture's place_, and folder_name_ below, are changed along with the store's settings, so
  // that the rest of the test speaks of the new folder.
  place_ = dir_.path() / "elsewhere";
  fs::create_directories(place_);
  auto other = enable_folder_backup(a_, place_, kDay + 4, disk_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->recovery_key);  // the account's key is reused
  EXPECT_NE(other->folder_name, name);
  folder_name_ = other->folder_name;
  // A fresh start takes a new content key, though the backup key of the account stays the same.
  EXPECT_NE(secret_text(state().content_key), key);
  const BackupPassReport fresh = pass(kDay + 5);
  EXPECT_EQ(fresh.piece, 1u);
  EXPECT_TRUE(fresh.full);
}

// A disk whose new files take 100 bytes and then refuse.
class FullDisk final : public BackupDisk {
 public:
  // Wraps the sink of the real disk. Nothing else is overridden, so all other disk work behaves as
  // usual and the refusal comes from writing alone.
  expected<std::unique_ptr<files::ByteSink>, std::string> create(const fs::path& path) override {
    class Sink final : public files::ByteSink {
     public:
      explicit Sink(std::unique_ptr<files::ByteSink> inner) : inner_(std::move(inner)) {}
      expected<void, std::string> write(BytesView bytes) override {
        // Counts before it checks, refused bytes included, so once a file is over the limit each
        // further write to it fails. After 60 bytes a write of 50 makes 110 and is refused whole:
        // the file keeps its 60 bytes. Exactly 100 still passes.
        written_ += bytes.size();
        if (written_ > 100) return unexpected(std::string("No space left on device"));
        return inner_->write(bytes);
      }
      expected<void, std::string> close() override { return inner_->close(); }

     private:
      std::unique_ptr<files::ByteSink> inner_;
      // Belongs to one sink, so each file created gets its own 100 bytes.
      std::size_t written_ = 0;
    };
    NV_TRY(auto inner, BackupDisk::create(path));
    return std::unique_ptr<files::ByteSink>(std::make_unique<Sink>(std::move(inner)));
  }
};

TEST_F(BackupPasses, ASnapshotThatCannotBeWrittenLeavesItsTmpAndTheState) {
  turn_on();
  pass(kDay);
  // More than one sealed piece, so the refusal meets the snapshot writer.
  add_messages(1000);
  const std::string before = json::write(backup_state_to_value(state()));
  FullDisk full;
  auto failed = write_backup(a_, kDay + 1, full);
  ASSERT_FALSE(failed);
  // The error carries the kind of whoever was writing when the disk refused, here the store's
  // snapshot writer.
  EXPECT_EQ(failed.error().kind(), BackupError::Kind::Store);
  EXPECT_TRUE(is_file(pieces_folder(backup_folder()) / "00000002.tmp"));
  // The final name appears only by renaming a complete file, so a broken piece never bears a
  // piece's number.
  EXPECT_FALSE(is_file(piece_path(backup_folder(), 2)));
  // With last_piece still 1, the next pass again arrives at 1 + 1 = 2 and takes up the same name.
  EXPECT_EQ(json::write(backup_state_to_value(state())), before);
  EXPECT_EQ(last_backup_error(a_).value()->reason, failed.error().to_string());
  // The next pass truncates and rewrites the same name.
  EXPECT_EQ(pass(kDay + 2).piece, 2u);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())), (std::vector<std::string>{"00000001", "00000002"}));
}

// Every file under a folder with its bytes, to show that nothing was written.
std::map<std::string, Bytes> files_under(const fs::path& root) {
  std::map<std::string, Bytes> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are left out, so an empty map means that there are no files, not that there are no
    // folders. Paths are relative with forward slashes, which keeps the keys equal across
    // platforms.
    if (entry.is_regular_file())
      out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  }
  return out;
}

class BackupBadInput : public BackupTest {
 protected:
  // The settings the pass and turning on read, as stored.
  std::map<std::string, std::string> settings() {
    std::map<std::string, std::string> out;
    for (std::string_view name : {kFolderSetting, kFolderNameSetting, kStateSetting, kLastErrorSetting}) {
      const auto value = store::local_setting(a_, name).value();
      // Sorted keys make equal values give equal text. "(none)" is not JSON, so a missing setting
      // cannot be mistaken for a stored one.
      out[std::string(name)] = value ? json::write(*value, json::KeyOrder::sorted) : "(none)";
    }
    // The backup key is one of the account's synced settings and is read by another function than
    // the local ones; put() makes the same distinction when writing.
    const auto key = store::setting(a_, kBackupKeySetting).value();
    out[std::string(kBackupKeySetting)] = key ? json::write(*key) : "(none)";
    return out;
  }
  void put(std::string_view name, const std::string& json_text) {
    const json::Value value = json::parse(json_text).value();
    if (name == kBackupKeySetting) {
      ASSERT_TRUE(store::put_setting(a_, name, value));
    } else {
      ASSERT_TRUE(store::put_local_setting(a_, name, value));
    }
  }
  std::string state_with_content_key(const std::string& text) {
    // Starts from the state now stored and swaps just the content key, so nothing else in it can
    // be the cause of a refusal. Call it after a pass, when there is a state worth copying.
    BackupState s = state();
    s.content_key = crypto::SecretBytes(to_bytes(text));
    return json::write(backup_state_to_value(s));
  }

  struct Row {
    const char* name;
    std::string_view setting;
    std::string value;  // JSON
    std::string error;
  };
  static constexpr const char* kDamaged = "the backup head is damaged: ";
  static constexpr const char* kUnwritable = "the backup folder could not be written: ";
};

TEST_F(BackupBadInput, APassOverDamagedSettingsWritesNothingAndRecordsItsText) {
  turn_on();
  pass(kDay);
  add_messages(2);  // a pass that got through would write piece 2
  // Each row breaks one setting in one way. The key with "zz" has the full 64 characters, so its
  // length cannot be the reason; 62 characters of plain hex make 31 bytes and fail on length
  // alone.
  const Row rows[] = {
      {"a state of the wrong type", kStateSetting, R"({"last_piece":"4"})",
       std::string(kDamaged) + "the backup state is damaged: invalid type: string \"4\", expected u64"},
      {"a content key that is not hex", kStateSetting, state_with_content_key("zz" + std::string(62, 'a')),
       std::string(kDamaged) + "the content key is not hex"},
      {"a content key of 31 bytes", kStateSetting, state_with_content_key(std::string(62, 'a')),
       std::string(kDamaged) + "the content key is 31 bytes, not 32"},
      {"a folder that is not text", kFolderSetting, "5",
       std::string(kUnwritable) + "the backup.folder setting is not text"},
      {"a folder name that is not text", kFolderNameSetting, R"(["x"])",
       std::string(kUnwritable) + "the backup.folder_name setting is not text"},
      {"a backup key that is not text", kBackupKeySetting, "5",
       std::string(kDamaged) + "the backup.key setting is not text"},
      {"a backup key that is not hex", kBackupKeySetting, R"("zz")",
       std::string(kDamaged) + "the backup.key setting is not hex"},
  };
  // Taken before the first setting is damaged. Each row puts its own setting back from here, so
  // the damage of one row cannot cause the error of the next.
  const std::map<std::string, std::string> good = settings();
  const std::map<std::string, Bytes> disk = files_under(place_);
  std::int64_t now = kDay + 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(row.setting, row.value);
    std::map<std::string, std::string> before = settings();
    // The clock moves on for each row, so the time in the recorded error proves that this pass
    // wrote it and not the one before.
    auto failed = write_backup(a_, ++now, disk_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), row.error);
    EXPECT_EQ(last_backup_error(a_).value(), (LastBackupError{row.error, now}));
    std::map<std::string, std::string> after = settings();
    // The recorded error is the one setting a refused pass may change, so it is taken out of both
    // sides before they are compared.
    before.erase(std::string(kLastErrorSetting));
    after.erase(std::string(kLastErrorSetting));
    EXPECT_EQ(after, before);
    EXPECT_EQ(files_under(place_), disk);
    put(row.setting, good.at(std::string(row.setting)));
  }
  // Once mended, the pass goes on where it stopped.
  EXPECT_EQ(pass(now + 1).piece, 2u);
  EXPECT_FALSE(last_backup_error(a_).value());
}

TEST_F(BackupBadInput, TurningOnOverDamagedSettingsWritesNothing) {
  // No backup key yet: a refusal must not leave a key whose recovery key nobody saw.
  const Row fresh[] = {
      {"a damaged state", kStateSetting, R"({"last_piece":"4"})",
       std::string(kDamaged) + "the backup state is damaged: invalid type: string \"4\", expected u64"},
      {"a state that is not an object", kStateSetting, "[1]",
       std::string(kDamaged) + "the backup state is damaged: invalid type: integer `1`, expected a string"},
      {"a folder name that is not text", kFolderNameSetting, "5",
       std::string(kUnwritable) + "the backup.folder_name setting is not text"},
  };
  const std::map<std::string, std::string> empty = settings();
  for (const Row& row : fresh) {
    SCOPED_TRACE(row.name);
    put(row.setting, row.value);
    const std::map<std::string, std::string> damaged = settings();
    auto refused = enable_folder_backup(a_, place_, kDay, disk_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), row.error);
    // The recorded error is compared too: unlike a pass, a refused turning on leaves no entry
    // there.
    EXPECT_EQ(settings(), damaged);
    EXPECT_TRUE(files_under(place_).empty());
    // Removed instead of put back, because the setting did not exist before and the "(none)" in
    // its place could not be parsed.
    ASSERT_TRUE(store::remove_local_setting(a_, row.setting));
  }
  // After three refusals no setting remains, the backup key included.
  EXPECT_EQ(settings(), empty);

  // A continued backup: refused before the head is sealed again.
  turn_on();
  pass(kDay);
  // The folder now holds a head and pieces, so turning on takes the continuing path and has to
  // read the content key and the backup key. Values are JSON, which is why the 31-byte key is
  // wrapped in quotes: without them it would not parse.
  const Row continued[] = {
      {"a content key that is not hex", kStateSetting, state_with_content_key("zz" + std::string(62, 'a')),
       std::string(kDamaged) + "the content key is not hex"},
      {"a backup key that is not text", kBackupKeySetting, "5",
       std::string(kDamaged) + "the backup.key setting is not text"},
      {"a backup key of 31 bytes", kBackupKeySetting, '"' + std::string(62, 'a') + '"',
       std::string(kDamaged) + "the backup.key setting is 31 bytes, not 32"},
  };
  const std::map<std::string, std::string> good = settings();
  const std::map<std::string, Bytes> disk = files_under(place_);
  for (const Row& row : continued) {
    SCOPED_TRACE(row.name);
    put(row.setting, row.value);
    const std::map<std::string, std::string> damaged = settings();
    auto refused = enable_folder_backup(a_, place_, kDay + 1, disk_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), row.error);
    EXPECT_EQ(settings(), damaged);
    // Compares bytes and not just names, so a head sealed again under its old name would be
    // noticed.
    EXPECT_EQ(files_under(place_), disk);
    put(row.setting, good.at(std::string(row.setting)));
  }

  // A "backup.folder" that is not text is not read by turning on: it is set anew.
  put(kFolderSetting, "5");
  auto mended = enable_folder_backup(a_, place_, kDay + 2, disk_);
  ASSERT_TRUE(mended) << mended.error().to_string();
  EXPECT_EQ(backup_folder_setting(a_).value(), place_);
  // Mending the folder setting continues the same backup, so the existing key stays and there is
  // nothing to show.
  EXPECT_FALSE(mended->recovery_key);
}

}  // namespace
}  // namespace nolvane::core::backup
