/*
 * Tests sealing a person's history into a temporary file and reading it back in another store of
 * the same person, the plain export, and the taking in of a history answer. The fixture fills
 * store a_ with two rooms and 120 messages and leaves a2_ without rooms, so what a2_ holds
 * afterwards came through a file. The refusal tests compare exact errors and then check that a2_,
 * its scratch file and its attached databases are as before. TMPDIR points into the fixture's own
 * folder for the length of each test, so a leftover sealed file can be found by listing one
 * folder.
 */
#include "core/snapshot/sealed_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/files/paths.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/sync_position.h"

namespace nolvane::core::snapshot {
namespace {

using namespace testing;
using net::NetError;

// Points the system's temporary folder at a folder of the test's own, so
// that leftover files can be counted without other programs' files.
class TempFolderOverride {
 public:
  explicit TempFolderOverride(const std::filesystem::path& folder) {
    // Copied into a string at once, since the pointer getenv gives may not survive the setenv
    // below. An unset variable leaves old_ empty, which the destructor must tell from a variable
    // set to "".
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempFolderOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Matches on both ends of the name, because the id between them differs for every file. The names
// come in directory order, which is not sorted, so a test expecting more than one would have to
// sort them first.
std::vector<std::string> sealed_temps(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("nolvane-sealed-") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Member order matters here. The stores are declared after dir_, so they close before the folder
// goes away. tmpdir_ comes after temps_, whose path it reads, and is destroyed first, putting the
// environment back while everything else still exists.
class SealedHistory : public ::testing::Test {
 protected:
  SealedHistory()
      : a_(rooms::testing::open_store(dir_, "a", kPerson + "/dev1")),
        a2_(other_device(dir_, a_, "a2")),
        temps_(dir_.path() / "tmp") {
    std::filesystem::create_directory(temps_);
    add_room(a_, "r1", "One");
    add_room(a_, "r2", "Two");
    // Enough lines for several sealed pieces, so a failure can come after
    // many lines were staged.
    for (int i = 0; i < 120; ++i) {
      // Odd numbers go to r1 and even ones to r2, so m001 is in r1, m000 in r2, and each room gets
      // 60 messages. The number is also sent_at, which keeps the order by time the same as the
      // order of insertion.
      add_message(a_,
                  message(fmt::format("m{:03}", i), i % 2 ? "r1" : "r2", i, std::string(1200, 'a' + i % 26)));
    }
  }

  // Covers three kinds of leftover: changed rows, compared with their rowids so that a row deleted
  // and put back under another rowid shows too; the scratch file on disk; and a stage database
  // still attached to the connection.
  void expect_nothing_read(const std::string& before) {
    EXPECT_EQ(table_digest(a2_, true), before);
    EXPECT_FALSE(std::filesystem::exists(snapshot_scratch_path(a2_)));
    EXPECT_EQ(count(a2_, "SELECT count(*) FROM pragma_database_list WHERE name = 'snapshot_stage'"), 0);
  }

  TempDir dir_;
  store::Store a_;
  store::Store a2_;
  std::filesystem::path temps_;
  TempFolderOverride tmpdir_{temps_};
};

// The room is sealed twice to show that each call gets a file of its own, even for the same
// history. Only r1 is asked for, so the reader must end up with one room and its 60 messages and
// nothing of r2.
TEST_F(SealedHistory, ARoomSealedToATempFileReadsBackWithItsKeyHashAndSize) {
  auto sealed = seal_file_to_temp(a_, false, std::vector<std::string>{"r1"});
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  auto second = seal_file_to_temp(a_, false, std::vector<std::string>{"r1"});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(sealed->path, second->path);
  EXPECT_EQ(sealed->path.parent_path(), temps_);
  EXPECT_EQ(std::filesystem::file_size(sealed->path), sealed->sealed_size);
  EXPECT_EQ(std::filesystem::status(sealed->path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(files::hash_file(sealed->path).value(), sealed->sha256);
  // The 60 messages carry 72,000 characters of text alone, which takes the file past one piece.
  // Without that the test would not cover the joining of pieces.
  EXPECT_GT(sealed->sealed_size, files::kSealedPieceSize);
  EXPECT_EQ(sealed->sealed_size, files::sealed_length(sealed->size));

  auto read = open_history_file(a2_, sealed->path, sealed->key.view(), sealed->sha256, sealed->sealed_size);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->rooms_added, 1u);
  EXPECT_EQ(read->messages_added, 60u);
  EXPECT_EQ(table_rows(a2_, "messages", {"id", "room", "text"}),
            table_rows(a_, "messages WHERE room = 'r1'", {"id", "room", "text"}));
}

// The plain export is the same snapshot as the writer's from the start.
TEST_F(SealedHistory, TheExportIsTheWholeHistoryInAPlainFile) {
  const std::filesystem::path path = dir_.path() / "history.jsonl";
  auto file = FileSink::create(path);
  ASSERT_TRUE(file);
  auto records = write_snapshot_for_export(a_, *file, false, std::nullopt);
  ASSERT_TRUE(records) << records.error().message();
  // Closed before the file is read back below, so that the comparison sees the finished file.
  ASSERT_TRUE(file->close());
  // The own pin, two rooms and the messages.
  EXPECT_EQ(*records, 123u);
  std::string plain;
  MemorySink sink(plain);
  ASSERT_TRUE(write_snapshot(a_, sink, false, std::nullopt, {}));
  const Bytes bytes = store::testing::file_bytes(path);
  // Only the header's time of making may differ.
  const std::string exported(bytes.begin(), bytes.end());
  ASSERT_EQ(exported.substr(0, 9), "{\"made\":1");
  // Compares from the first line feed on, which leaves out the header line. EXPECT_TRUE rather
  // than EXPECT_EQ keeps a failure from printing two texts of more than 144,000 characters each.
  EXPECT_TRUE(exported.substr(exported.find('\n')) == plain.substr(plain.find('\n')));
}

TEST_F(SealedHistory, AFailedSealLeavesNoFile) {
  // A sealed sink that takes the first piece and fails the second.
  class FailingSink final : public files::ByteSink {
   public:
    expected<void, std::string> write(BytesView bytes) override {
      // The count goes up before the test, so the first write passes and the second and later ones
      // fail. The history is long enough to need a second write, which puts the failure in the
      // middle of the snapshot.
      if (++writes_ > 1) return unexpected(std::string("no space left on device"));
      (void)bytes;
      return {};
    }

   private:
    int writes_ = 0;
  };
  auto writer = files::SealedWriter::create(std::make_unique<FailingSink>());
  ASSERT_TRUE(writer);
  auto written = write_full_sealed_snapshot(a_, *writer, false, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error().message(),
      "store: writing the snapshot failed: the file could not be read or written: writing a sealed piece "
      "failed: no space left on device");

  // A store without an identity makes write_snapshot fail before its header line, so this covers
  // the other end: a seal that fails with nothing written. The empty listing afterwards shows that
  // no temporary file stayed behind.
  store::Store nobody = store::testing::open_real(dir_.path() / "nobody.db");
  auto sealed = seal_file_to_temp(nobody, false, std::nullopt);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), NetError::Kind::Store);
  EXPECT_EQ(sealed.error().to_string(), "store: this store has no identity yet; there is nothing to write");
  EXPECT_EQ(sealed_temps(temps_), std::vector<std::string>{});
}

TEST_F(SealedHistory, ADamagedOrMisnamedFileIsRefusedAndStagesNothing) {
  auto sealed = seal_file_to_temp(a_, false, std::nullopt);
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  const Bytes whole = store::testing::file_bytes(sealed->path);
  const std::filesystem::path cut = dir_.path() / "cut.sealed";
  {
    auto out = files::FileSink::create(cut);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write(BytesView(whole).first(whole.size() - 100)));
    ASSERT_TRUE(out->close());
  }
  Bytes wrong_hash = sealed->sha256;
  // One flipped bit is enough, and it keeps the length at what a digest should have, so the
  // refusal comes from the comparison and not from a check of the size. The same goes for the last
  // byte of the 32-byte key below.
  wrong_hash[0] ^= 1;
  Bytes wrong_key = sealed->key.reveal();
  wrong_key[31] ^= 1;
  const Bytes key = sealed->key.reveal();

  struct Row {
    const char* name;
    std::filesystem::path path;
    Bytes key, sha256;
    std::uint64_t sealed_size;
    NetError error;
  };
  // Each row changes one thing and leaves the rest right, so the error names that one check.
  // Taking 16 from the sealed size leaves a possible size whose plain length is also 16 less,
  // hence the two plain lengths in the text. The missing file is named without its folder.
  const Row rows[] = {
      // Every piece opens and its lines are staged; the digest fails at the end.
      {"wrong hash", sealed->path, key, wrong_hash, sealed->sealed_size,
       NetError::file_invalid("the file does not match its hash")},
      {"wrong key", sealed->path, wrong_key, sealed->sha256, sealed->sealed_size,
       NetError::file_invalid("the file is damaged: piece 0 did not open: the file was changed, reordered or "
                              "sealed with another key")},
      {"cut off", cut, key, sealed->sha256, sealed->sealed_size,
       NetError::file_invalid(
           "the file is damaged: the last piece did not open: the file was cut off, changed "
           "or sealed with another key")},
      {"a size one piece too short", sealed->path, key, sealed->sha256, sealed->sealed_size - 16,
       NetError::file_invalid(fmt::format("the file is {} bytes, not the {} the message named", sealed->size,
                                          sealed->size - 16))},
      // No plain length seals to 65,553 bytes.
      {"no sealed file's size", sealed->path, key, sealed->sha256, 65'553,
       NetError::file_invalid("the file is damaged: 65553 bytes is not the size of any sealed file")},
      {"missing", dir_.path() / "absent.sealed", key, sealed->sha256, sealed->sealed_size,
       NetError::connection_failed("opening absent.sealed failed: No such file or directory")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken afresh for each row, so a row that did change the store fails by itself and does not
    // make the later ones fail with it.
    const std::string before = table_digest(a2_, true);
    auto read = open_history_file(a2_, row.path, row.key, row.sha256, row.sealed_size);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.error) << read.error().to_string();
    expect_nothing_read(before);
  }
}

TEST_F(SealedHistory, AHistoryAnswerNeedsPathKeyAndHashThenClosesTheOverlap) {
  auto sealed = seal_file_to_temp(a_, false, std::vector<std::string>{"r1"});
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  // Builds an answer with any of the three parts left out. The key goes in through copy(), so the
  // sealed file's own key stays usable for the next call.
  auto answer = [&](bool path, bool key, bool hash) {
    HistoryAnswer a;
    a.room = "r1";
    if (path) a.path = sealed->path;
    if (key) a.key = sealed->key.copy();
    if (hash) a.sha256 = sealed->sha256;
    a.sealed_size = sealed->sealed_size;
    a.asked = {10, 50};
    a.answered = {20, 80};
    return a;
  };
  struct Row {
    const char* name;
    bool path, key, hash;
    const char* error;
  };
  // The first row lacks everything and still expects the path's error, and the second lacks only
  // the path, which together pin down that the path is checked first.
  const Row rows[] = {
      {"nothing", false, false, false, "a history answer has no path"},
      {"no path", false, true, true, "a history answer has no path"},
      {"path and hash, no key", true, false, true, "a history answer has no key"},
      {"no hash", true, true, false, "a history answer has no hash"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto taken = parse_history_answer(a2_, answer(row.path, row.key, row.hash));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), NetError::unexpected(row.error));
  }
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM messages"), 0);

  // The room is new here; the gaps are the ones the sync pass noted for it.
  exec(a2_, "INSERT INTO rooms (id, name) VALUES ('r1', 'One')");
  exec(a2_, "INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES ('r1', 100, 0)");
  ASSERT_TRUE(store::add_gap(a2_, "r1", 0, 100, 1));
  auto taken = parse_history_answer(a2_, answer(true, true, true));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(count(a2_, "SELECT count(*) FROM messages WHERE room = 'r1'"), 60);
  // Asked [10, 50) and answered [20, 80) overlap in [20, 50): the larger start and the smaller
  // end. Taken out of the gap [0, 100), that leaves [0, 20) and [50, 100). Places 10 to 19 were
  // asked for but not answered, and 50 to 79 answered but not asked for, so both stay open.
  EXPECT_EQ(store::room_gaps(a2_, "r1").value(), (std::vector<store::Gap>{{0, 20}, {50, 100}}));
}

}  // namespace
}  // namespace nolvane::core::snapshot
