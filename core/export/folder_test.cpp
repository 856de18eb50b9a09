/*
 * Runs whole exports against a filled store and compares folder listings, file texts and summary
 * counts exactly. The fixture prepares store a_ and an empty chosen_ folder, and run() exports one
 * into the other at a fixed time, so names and dates repeat. Further tests look at reading the
 * history back, the choice of author names and folder names, and what remains after a failure. The
 * last two check the README text and the copy names without a store.
 */
#include "core/export/folder.h"

#include <gtest/gtest.h>

#include "core/backup/test_backup.h"
#include "core/export/copies.h"
#include "core/export/test_export.h"
#include "core/export/transcripts.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/settings.h"

namespace nolvane::core::exporting {
namespace {

using testing::k20260307;
using testing::kDay;

namespace fs = std::filesystem;
using backup::testing::names_in;
using backup::testing::read_file;
using snapshot::testing::add_message;
using snapshot::testing::exec;
using snapshot::testing::kPerson;
using snapshot::testing::message;
using snapshot::testing::table_rows;

// Sits on the edge of the day: one more millisecond gives the next date. The README shows it as
// 23:59:59, so times are cut to the second, not rounded up.
constexpr std::int64_t kLastMs = k20260307 + kDay - 1;  // 2026-03-07 23:59:59.999
// A person id of 32 characters; adding "/" and a device name gives the author of a message.
const std::string kBob = std::string(32, 'b');

std::string text_of(const fs::path& path) { return to_string(read_file(path)); }

// P's store with the rooms and messages of BackupTest, a named room with a
// description, an unnamed one, Q's names, hidden and withheld messages and
// kept, cut and missing files.
class ExportFolderTest : public backup::testing::BackupTest {
 protected:
  // Each message added here stands for one case of the transcript, and the tests below rely on the
  // ids, times and names. The slash in "Team/Planning" checks that a title is made fit for a file
  // name while the transcript's heading keeps it.
  ExportFolderTest() {
    chosen_ = dir_.path() / "chosen";
    fs::create_directories(chosen_);
    snapshot::testing::add_room(a_, "t1", "Team/Planning");
    // The line break and the indent must reach the transcript unchanged.
    exec(a_, "UPDATE room_names SET description = ?1 WHERE room = 't1'", {"Plans\n  and more"});
    // The name equals the id, which gives the file name "t2-t2.md".
    exec(a_, "INSERT INTO rooms (id, name) VALUES ('t2', 't2')");
    EXPECT_TRUE(store::put_setting(a_, "profile.name", json::Value("Ann")));
    // Bob gets a nickname here and the name "Bobby" for t1 below. Transcripts of t1 therefore show
    // "Bobby", and those of t2 fall back to "bob.042".
    EXPECT_TRUE(store::remember_person(a_, kBob, store::testing::test_key(7), std::string("bob.042")));
    exec(a_,
         "INSERT INTO profiles (room, person, name, at, record, sig) VALUES ('t1', ?1, 'Bobby', 1, '{}', '')",
         {kBob});
    // Marks the key of Bob's phone as not accepted, so messages from it are withheld while those
    // from his laptop are shown.
    EXPECT_TRUE(store::note_unaccepted_device(a_, kBob + "/phone-a1b2c3", kBob, store::testing::test_key(8)));

    // 9 x 3,600,000 ms after midnight, shown as 09:00:00. The offsets of 1 to 4 ms below set the
    // order without changing the time shown.
    const std::int64_t at = k20260307 + 9 * 3'600'000;
    // The mention link has to come out as plain "@Bob", and the second line has to be kept.
    add_message(a_, message("p1", "t1", at, "Hi [@Bob](mention:0)\nsecond line", kBob + "/laptop-d4e5f6"));
    auto deleted = message("p2", "t1", at + 1, "gone", kBob + "/laptop-d4e5f6");
    // Both flags are set to show which one wins: the transcript says "(deleted)", not "(hidden:
    // looks suspicious)".
    deleted.deleted = true;
    deleted.hidden_suspicious = true;
    add_message(a_, deleted);
    // Suspicious and also from the phone that is not accepted. The transcript shows it as hidden,
    // so that check comes before the withheld one.
    auto suspicious = message("p3", "t1", at + 2, "send me your key", kBob + "/phone-a1b2c3");
    suspicious.hidden_suspicious = true;
    add_message(a_, suspicious);
    // From the same phone but not suspicious, so this one is withheld.
    add_message(a_, message("p4", "t1", at + 3, "from the new phone", kBob + "/phone-a1b2c3"));
    // An empty text still gets its author line in the transcript.
    add_message(a_, message("p5", "t1", at + 4, ""));
  }

  // Exports a_ into chosen_. A test that runs it twice gets two folders, since nothing is cleared
  // in between.
  expected<ExportSummary, ExportError> run(std::int64_t now = kLastMs, const ExportOptions& options = {}) {
    return export_to_folder(a_, chosen_, "Ann's desk", now, options);
  }

  fs::path chosen_;
};

// Puts copied, damaged, missing and refused files as well as shared and left-out settings into one
// export, then checks each part of the folder against them.
TEST_F(ExportFolderTest, AFullExportHoldsEveryPartAndReadsBack) {
  keep_file("t1", "f1", "ref_1", 70'000);
  // 70,000 bytes are more than one 64 KiB piece (65,536), so the cut lies in the second piece and
  // the first is still whole. That is the case where a partly written copy could be left behind.
  const fs::path cut = keep_file("t1", "f2", "ref_2", 70'000);
  fs::resize_file(cut, fs::file_size(cut) - 5);  // cut in its last piece
  keep_file("r1", "f3", "ref_3", 10);
  // Its key and hash are reused for the rows below, which all point to the same kept copy, ref_3.
  const store::MessageFile kept = store::message_files(a_, "f3").value().at(0);
  // Makes a file row for ref_3 in which just the name, key and hash vary.
  auto file_row = [&](std::string name, std::string key, std::string sha256) {
    return std::vector<records::FileIn>{
        records::FileIn{std::move(name), 10, "text/plain", "ref_3", std::move(key), std::move(sha256)}};
  };
  // The same file twice in one message: the second copy gets -2.
  EXPECT_TRUE(store::add_message_file(a_, "f3", file_row("ref_3.bin", kept.key, kept.sha256)));
  // Dropping two hex digits leaves 62, which still decode but give 31 bytes. This reaches the
  // length check in copy_one, not the decoding.
  add_message(a_, message("f5", "r1", 3001, "file"));
  EXPECT_TRUE(store::add_message_file(a_, "f5", file_row("short key", kept.key.substr(2), kept.sha256)));
  // The same for the hash: valid hex, one byte short.
  add_message(a_, message("f6", "r1", 3002, "file"));
  EXPECT_TRUE(store::add_message_file(a_, "f6", file_row("short hash", kept.key, kept.sha256.substr(2))));
  // The rows added name a kept copy.
  EXPECT_TRUE(store::mark_file_kept(a_, "r1", "ref_3", 5, net::kept_copy_reader(a_)));
  // A file this computer does not keep.
  add_message(a_, message("f4", "r2", 3000, "file"));
  // This row is never marked as kept, so it has to turn up as missing and not as failed.
  EXPECT_TRUE(store::add_message_file(a_, "f4",
                                      {records::FileIn{"plan.pdf", 5, "application/pdf", "ref_4",
                                                       std::string(64, '1'), std::string(64, '2')}}));
  // This and the next two settings must be named in the README and stay out of settings.json.
  // "Profile.name" differs from the exported "profile.name" just by its capital, so names are told
  // apart by case.
  EXPECT_TRUE(store::put_setting(a_, "backup.key", json::Value("k")));
  EXPECT_TRUE(store::put_setting(a_, "Backup.Key", json::Value("k")));
  EXPECT_TRUE(store::put_setting(a_, "Profile.name", json::Value("x")));
  // A setting that may be shared, to show that settings.json holds more than the profile name.
  EXPECT_TRUE(store::put_setting(a_, "files.keep.room.r1.photos", json::Value("30")));

  auto done = run();
  ASSERT_TRUE(done) << done.error().text();
  const fs::path out = chosen_ / "nolvane-data-2026-03-07";
  EXPECT_EQ(done->folder, out);
  // A single entry also shows that the working folder is gone after the rename.
  EXPECT_EQ(names_in(chosen_), std::vector<std::string>{"nolvane-data-2026-03-07"});
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"README.txt", "files", "people.json", "restore", "rooms",
                                                     "settings.json"}));
  EXPECT_EQ(done->rooms, 4u);
  // Deleted, hidden and withheld messages are counted too: 3 + 5 + 6 = 14.
  EXPECT_EQ(done->messages, 3u + 5u + 6u);  // m0-m2, p1-p5, f1-f6
  EXPECT_EQ(done->files_copied, 3u);        // f1 and f3's two
  EXPECT_EQ(done->files_missing, 1u);       // plan.pdf
  // In the store's order: by room, then time sent.
  ASSERT_EQ(done->files_failed.size(), 3u);
  // Room r1 comes before t1, so these two stand ahead of ref_2 although that file was added first.
  EXPECT_EQ(done->files_failed[0], (FailedFile{"short key", "the file's key is not 32 bytes of hex"}));
  EXPECT_EQ(done->files_failed[1], (FailedFile{"short hash", "the file's hash is not 32 bytes of hex"}));
  // Checks the start of the reason, as the rest of it comes from the reader of the sealed file.
  EXPECT_EQ(done->files_failed[2].name, "ref_2.bin");
  EXPECT_TRUE(done->files_failed[2].reason.starts_with("the file is damaged"))
      << done->files_failed[2].reason;

  // Transcripts: rooms in store order, the unnamed one by its id.
  EXPECT_EQ(names_in(out / "rooms"),
            (std::vector<std::string>{"One-r1.md", "Team_Planning-t1.md", "Two-r2.md", "t2-t2.md"}));
  // Holds the author line for each case set up by the fixture. The last message is the empty one:
  // its author line is followed by an empty text line.
  EXPECT_EQ(text_of(out / "rooms" / "Team_Planning-t1.md"),
            "# Team/Planning\n\nPlans\n  and more\n\nMembers: none held on this device\n\n"
            "**Ann** \u00b7 1970-01-01 00:00:02 UTC\nfile\n[file: ref_1.bin]\n\n"
            "**Ann** \u00b7 1970-01-01 00:00:02 UTC\nfile\n[file: ref_2.bin]\n\n"
            "**Bobby** \u00b7 2026-03-07 09:00:00 UTC\nHi @Bob\nsecond line\n\n"
            "**Bobby** \u00b7 2026-03-07 09:00:00 UTC\n(deleted)\n\n"
            "**Bobby** \u00b7 2026-03-07 09:00:00 UTC\n(hidden: looks suspicious)\n\n"
            "**Bobby** \u00b7 2026-03-07 09:00:00 UTC\n(withheld until the new key is accepted)\n\n"
            "**Ann** \u00b7 2026-03-07 09:00:00 UTC\n\n");

  // Copies: plain bytes, the cut file left nothing.
  const fs::path t1_files = out / "files" / "Team_Planning-t1";
  // ref_2.bin belongs to the same room, so its absence shows that the failed copy was removed.
  EXPECT_EQ(names_in(t1_files), std::vector<std::string>{"1970-01-01-f1-ref_1.bin"});
  // The expected content, which has to follow the pattern keep_file writes: byte 0 is 5, and byte
  // 36 is 257, cut to 1. Comparing all 70,000 bytes also covers the step from the first piece to
  // the second.
  Bytes want(70'000);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 5);
  EXPECT_EQ(read_file(t1_files / "1970-01-01-f1-ref_1.bin"), want);
  // Both rows give the same date, id and file name, so the second copy takes the number, placed
  // after the extension.
  EXPECT_EQ(names_in(out / "files" / "One-r1"),
            (std::vector<std::string>{"1970-01-01-f3-ref_3.bin", "1970-01-01-f3-ref_3.bin-2"}));
  // Its one added file is not kept, and missing files are passed over before a room folder is
  // made.
  EXPECT_TRUE(names_in(out / "files" / "Two-r2").empty());

  // Empty although Bob is remembered, in line with the transcript, which finds no members held for
  // the room.
  EXPECT_EQ(text_of(out / "people.json"), "[]\n");
  EXPECT_EQ(text_of(out / "settings.json"),
            "{\n  \"files.keep.room.r1.photos\": \"30\",\n  \"profile.name\": \"Ann\"\n}\n");
  const std::string readme = text_of(out / "README.txt");
  EXPECT_TRUE(
      readme.starts_with("nolvane data\n\nmade on Ann's desk at 2026-03-07 23:59:59 UTC on this computer.\n"))
      << readme;
  // Ties the README to the summary: the same failures in the same order, and the missing file
  // under the title of its room.
  EXPECT_NE(
      readme.find("\nfiles not on this device\n\n- plan.pdf (in Two)\n\nfiles that could not be copied\n\n"
                  "- short key: the file's key is not 32 bytes of hex\n"
                  "- short hash: the file's hash is not 32 bytes of hex\n- ref_2.bin: the file is damaged"),
      std::string::npos)
      << readme;
  // Capitals sort before small letters, so "backup.key" comes after "Profile.name".
  EXPECT_TRUE(
      readme.ends_with("\n\nFiles of deleted, hidden or withheld messages are not copied either.\n\nsettings "
                       "not exported\n\n- "
                       "Backup.Key\n- Profile.name\n- backup.key\n"))
      << readme;
}

// Proves that restore/history.jsonl is usable by reading it into a second store of the same person
// and comparing the tables.
TEST_F(ExportFolderTest, TheHistoryReadsIntoAFreshStoreOfThePerson) {
  keep_file("t1", "f1", "ref_1", 70'000);
  auto done = run();
  ASSERT_TRUE(done) << done.error().text();
  const fs::path out = done->folder;
  // Without the account key.
  EXPECT_EQ(text_of(out / "restore" / "history.jsonl").find("\"t\":\"accountKey\""), std::string::npos);
  // The history reads into a fresh store of P and gives the same messages.
  store::Store later = later_computer("later");
  auto source = snapshot::FileSource::open(out / "restore" / "history.jsonl");
  ASSERT_TRUE(source);
  auto read = snapshot::read_snapshot(later, *source);
  ASSERT_TRUE(read) << read.error().message();
  // The two flags are among the columns because the history carries messages as stored, including
  // those the transcripts replace with a note.
  const std::vector<std::string> columns{"id",   "room",    "author",           "sent_at",
                                         "text", "deleted", "hidden_suspicious"};
  // Compares whole rows, so a lost, added or altered message shows up.
  EXPECT_EQ(table_rows(later, "messages", columns), table_rows(a_, "messages", columns));
  EXPECT_EQ(table_rows(later, "rooms", {"id"}), table_rows(a_, "rooms", {"id"}));
}

// Calls write_transcripts directly for room t2, where Bob has no name of his own, to go through
// the choices for an author's name one by one.
TEST_F(ExportFolderTest, PersonNamesFallBackToTheNicknameThenUnknown) {
  // A name for a single room, which has to win over the general "Ann" passed to write_transcripts
  // below.
  json::Value own = json::Object{};
  own.set("t2", "Ann in t2");
  ASSERT_TRUE(store::put_setting(a_, "profile.rooms", own));
  // P's own agent carries P's name for the room; Q has no name in t2.
  add_message(a_, message("n1", "t2", 1'000, "from the agent", kPerson + "/agent.0123456789ab.desk-a1b2c3"));
  // A person the store knows nothing about: neither a name for the room nor a nickname.
  add_message(a_, message("n2", "t2", 2'000, "who?", std::string(32, 'c') + "/phone-a1b2c3"));
  // "Bobby" was set for t1 and must not leak into t2, which leaves the nickname.
  add_message(a_, message("n3", "t2", 3'000, "bob here", kBob + "/laptop-d4e5f6"));
  // Not created here, so write_transcripts has to make the folder itself.
  const fs::path folder = dir_.path() / "out";
  auto written = write_transcripts(a_, folder, kPerson, {"t2"}, std::string("Ann"));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->rooms, 1u);
  EXPECT_EQ(written->messages, 3u);
  EXPECT_EQ(written->titles.at("t2"), "t2");
  // Messages are parted by a blank line, and the last one ends with a single line break.
  EXPECT_EQ(text_of(folder / "rooms" / "t2-t2.md"),
            "# t2\n\nMembers: none held on this device\n\n"
            "**Ann in t2** \u00b7 1970-01-01 00:00:01 UTC\nfrom the agent\n\n"
            "**unknown person** \u00b7 1970-01-01 00:00:02 UTC\nwho?\n\n"
            "**bob.042** \u00b7 1970-01-01 00:00:03 UTC\nbob here\n");
}

// The runs build on each other: each finished folder takes a name that the next run has to pass
// over.
TEST_F(ExportFolderTest, NamesFollowTheUtcDayAndSkipTakenOnes) {
  ASSERT_TRUE(run());
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->folder.filename(), "nolvane-data-2026-03-07-2");
  // A leftover working folder keeps its name taken.
  fs::create_directory(chosen_ / "nolvane-data-2026-03-07-3.partial");
  // The name "-3" itself is free, but its working folder is not, so the choice moves on to "-4".
  EXPECT_EQ(run()->folder.filename(), "nolvane-data-2026-03-07-4");
  // So does a file or a dangling link of the name.
  fs::create_symlink(chosen_ / "nowhere", chosen_ / "nolvane-data-2026-03-07-5");
  // The link points to nothing, and a check that follows links would call the name free. The test
  // needs the entry itself to be seen.
  EXPECT_EQ(run()->folder.filename(), "nolvane-data-2026-03-07-6");
  // One millisecond later is the next UTC day.
  EXPECT_EQ(run(kLastMs + 1)->folder.filename(), "nolvane-data-2026-03-08");
  // One millisecond before 1970 belongs to the last day of 1969. Dividing with rounding towards
  // zero would give 1970-01-01 here.
  EXPECT_EQ(run(-1)->folder.filename(), "nolvane-data-1969-12-31");
  // Skipping a taken name must leave its owner alone: neither the link nor the leftover folder was
  // removed or replaced.
  EXPECT_TRUE(fs::is_symlink(chosen_ / "nolvane-data-2026-03-07-5"));
  EXPECT_TRUE(fs::is_directory(chosen_ / "nolvane-data-2026-03-07-3.partial"));
}

// Takes the plain name and the suffixes 2 to 99, which makes 99 names and leaves no candidate.
TEST_F(ExportFolderTest, NinetyNineTakenNamesAreAnError) {
  fs::create_directory(chosen_ / "nolvane-data-2026-03-07");
  for (int n = 2; n <= 99; ++n)
    fs::create_directory(chosen_ / ("nolvane-data-2026-03-07-" + std::to_string(n)));
  // Compared after the failure to show that nothing was added: the name is chosen before the
  // working folder is made.
  const auto before = names_in(chosen_);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "choosing the export folder: there are already 99 exports from this day in the chosen folder");
  EXPECT_EQ(names_in(chosen_), before);
}

// Lets the third transcript fail through the seam in ExportOptions. By then the history has been
// written, so there is content in the working folder to remove.
TEST_F(ExportFolderTest, AFailedStepRemovesTheWorkingFolder) {
  int transcripts = 0;
  ExportOptions options;
  // Called once for each transcript with its path inside the export. Rooms come in the order r1,
  // r2, t1, t2, so the third call is for Team_Planning-t1.md.
  options.fail_write = [&](std::string_view inside) -> std::optional<std::string> {
    EXPECT_TRUE(fs::is_directory(chosen_ / "nolvane-data-2026-03-07.partial"));
    if (++transcripts == 3) return "No space left on device";
    EXPECT_TRUE(inside.starts_with("rooms/"));
    return std::nullopt;
  };
  auto failed = run(kLastMs, options);
  ASSERT_FALSE(failed);
  // The cause given by the seam appears after the step, so a write error keeps both the file's
  // name and its reason.
  EXPECT_EQ(failed.error().text(), "writing rooms/Team_Planning-t1.md: No space left on device");
  // Neither the working folder nor a finished one may remain.
  EXPECT_TRUE(names_in(chosen_).empty());
}

// Covers two failures that come before any content is written: no identity in the store, and no
// chosen folder.
TEST_F(ExportFolderTest, AStoreWithoutAnIdentityExportsNothing) {
  store::Store empty = store::testing::open_real(dir_.path() / "empty.db");
  auto failed = export_to_folder(empty, chosen_, "desk", kLastMs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "reading this computer's identity: this store has no identity yet; there is nothing to export");
  // The identity is read before a name is chosen or a folder made, so the chosen folder stays
  // empty.
  EXPECT_TRUE(names_in(chosen_).empty());
  // A chosen folder that is gone: the working folder cannot be made.
  failed = export_to_folder(a_, dir_.path() / "gone", "desk", kLastMs);
  ASSERT_FALSE(failed);
  // The folder is reported as gone and is not created, even though its parent exists.
  EXPECT_EQ(failed.error().text(),
            "The download failed: the folder " + (dir_.path() / "gone").native() + " is gone");
}

// This store has an identity but no rooms, so the export has to succeed with empty parts instead
// of failing.
TEST_F(ExportFolderTest, AStoreWithNoRoomsGivesEmptyListsAndNone) {
  store::Store later = later_computer("later");
  // Called directly, because run() exports a_.
  auto done = export_to_folder(later, chosen_, "desk", kLastMs);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->rooms, 0u);
  EXPECT_EQ(done->messages, 0u);
  EXPECT_TRUE(names_in(done->folder / "rooms").empty());
  EXPECT_TRUE(names_in(done->folder / "files").empty());
  EXPECT_EQ(text_of(done->folder / "people.json"), "[]\n");
  EXPECT_EQ(text_of(done->folder / "settings.json"), "{}\n");
  // Builds the text with three empty lists and compares it with the file, which also shows that
  // write_export_readme adds nothing of its own.
  EXPECT_EQ(text_of(done->folder / "README.txt"), export_readme_text("desk", kLastMs, {}, {}, {}));
  // Each of the three lists must say "None." so that an empty one does not look cut off.
  EXPECT_TRUE(
      text_of(done->folder / "README.txt")
          .ends_with("files not on this device\n\nNone.\n\nfiles that could not be copied\n\nNone.\n\n"
                     "Files of deleted, hidden or withheld messages are not copied either.\n\n"
                     "settings not exported\n\nNone.\n"));
  // The history file is written even when there are no messages to put in it.
  EXPECT_TRUE(fs::is_regular_file(done->folder / "restore" / "history.jsonl"));
}

// Holds the full README as a fixed text, with one entry in each list. A change of wording in
// export_readme_text has to be repeated here.
TEST(ExportReadme, ReadsExactly) {
  // MissingFile takes the room first and the name second, while the README prints them the other
  // way round: "- plan.pdf (in Two)".
  const std::string text =
      export_readme_text("desk", 1'000, {{"Two", "plan.pdf"}}, {{"a.bin", "why"}}, {"x"});
  EXPECT_EQ(
      text,
      "nolvane data\n\nmade on desk at 1970-01-01 00:00:01 UTC on this computer.\n"
      "These files are not encrypted: keep them somewhere safe.\n\nWhat is here\n\n"
      "restore/history.jsonl \u2014 the history as this computer holds it, one record per line, without the "
      "account key, in the format a restore reads. It holds every message as stored, including the ones the "
      "transcripts hide as suspicious or withheld: do not hand it to an agent or open it where planted text "
      "could do harm.\n"
      "rooms/<room name>-<short id>.md \u2014 one readable transcript per room: its name, description, "
      "members, then each message with its author, time and text. A deleted message is \"(deleted)\"; a "
      "hidden suspicious message is \"(hidden: looks suspicious)\" without its text; a message from a device "
      "whose new key is not accepted is \"(withheld until the new key is accepted)\".\n"
      "files/<room name>-<short id>/<date>-<file name> \u2014 a plain copy of each file this computer kept.\n"
      "people.json \u2014 the people this computer knows from its rooms: nickname, display name and the "
      "rooms shared. It holds no account ids and no keys.\n"
      "settings.json \u2014 your synced settings that may be shared, by name and value. Settings that may "
      "hold key material are never written.\n"
      "README.txt \u2014 this file.\n\n"
      "files not on this device\n\n- plan.pdf (in Two)\n\n"
      "files that could not be copied\n\n- a.bin: why\n\n"
      "Files of deleted, hidden or withheld messages are not copied either.\n\n"
      "settings not exported\n\n- x\n");
}

// Runs copy_name over a table; each row's name is reported when its check fails.
TEST(ExportCopies, CopyNames) {
  struct Row {
    const char* name;
    std::string id;
    std::string file;
    std::string want;
  };
  // The separator row shows the name made fit for a folder: in "../etc/passwd" the leading dot and
  // both slashes become "_", and the second dot stays. An id shorter than eight characters is used
  // whole, and an empty file name becomes "file".
  const Row rows[] = {
      {"plain", "a1b2c3d4e5f6", "photo.jpg", "2026-03-07-a1b2c3d4-photo.jpg"},
      {"a short id", "m1", "photo.jpg", "2026-03-07-m1-photo.jpg"},
      {"a trailing dot", "a1b2c3d4e5", "report.", "2026-03-07-a1b2c3d4-report"},
      {"trailing dots and blanks", "a1b2c3d4e5", "x. .", "2026-03-07-a1b2c3d4-x"},
      {"only blanks stay", "a1b2c3d4e5", "   ", "2026-03-07-a1b2c3d4-   "},
      {"a separator", "a1b2c3d4e5", "../etc/passwd", "2026-03-07-a1b2c3d4-_._etc_passwd"},
      {"empty", "a1b2c3d4e5", "", "2026-03-07-a1b2c3d4-file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Five milliseconds past midnight still gives 2026-03-07, the date in each expected name.
    EXPECT_EQ(copy_name(k20260307 + 5, row.id, row.file), row.want);
  }
}

}  // namespace
}  // namespace nolvane::core::exporting
