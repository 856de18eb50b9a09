/*
 * Checks the pieces of message rows, from plain functions over tables of inputs to file rows read
 * from a real store and disk. The fixture makes one room with one message, and its helpers add
 * files to that message and mark them kept, with or without a copy on disk. The file tests then
 * compare both the rows returned and the marks left in the store, since reading a row can change a
 * mark.
 */
#include "app/rows/message_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "app/rows/test_store.h"
#include "core/files/keep_times.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"

namespace nolvane::app::rows {
namespace {

using core::store::testing::kTestNowMs;
using testing::kBo;
using testing::kMe;

TEST(AttachmentKind, Words) {
  struct Row {
    const char* name;
    const char* file;
    const char* mime;
    const char* kind;
  };
  // The rows pin which rule wins: a picture type beats the ".md" ending, and text/markdown makes
  // "md" even of a name without the ending. The dot is required, so "amd" is a plain file, and a
  // picture type outside the four, such as image/heic, is one too.
  const Row rows[] = {
      {"upper-case .MD with octet-stream", "NOTES.MD", "application/octet-stream", "md"},
      {".md with image/png is a photo", "plan.md", "image/png", "photo"},
      {"exactly .md", ".md", "application/octet-stream", "md"},
      {"md without a dot", "md", "application/octet-stream", "file"},
      {"md without a dot as text/markdown", "md", "text/markdown", "md"},
      {"a picture type in upper case is no photo", "cat.png", "IMAGE/PNG", "file"},  // compared exactly
      {"jpeg", "a", "image/jpeg", "photo"},
      {"webp", "a", "image/webp", "photo"},
      {"gif", "a", "image/gif", "photo"},
      {"another picture type", "a.heic", "image/heic", "file"},
      {"mixed-case ending", "a.mD", "", "md"},
      {"ending without the dot", "amd", "", "file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(attachment_kind(row.file, row.mime), row.kind);
  }
}

TEST(GoneFileState, SevenDayRule) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* name;
    std::optional<std::int64_t> asked;
    std::int64_t now;
    FileState state;
  };
  // The second and third rows sit on either side of the limit: an age of exactly kAskWaitMs is
  // None, one millisecond less is Asked. In the last two the true age does not fit the type.
  // Wrapped around, kMax minus kMin would be -1 and read as Asked, so the expected None shows that
  // the age stops at the limit.
  const Row rows[] = {
      {"never asked", std::nullopt, 1000, FileState::Gone},
      {"asked exactly seven days ago", 1000, 1000 + kAskWaitMs, FileState::None},
      {"asked a millisecond later", 1001, 1000 + kAskWaitMs, FileState::Asked},
      {"asked just now", 1000, 1000, FileState::Asked},
      {"asked in the future", 5000, 1000, FileState::Asked},
      {"age past the largest number saturates", kMin, kMax, FileState::None},
      {"age below the smallest number saturates", kMax, kMin, FileState::Asked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gone_file_state(row.asked, row.now), row.state);
  }
}

class MessageFileRowsTest : public testing::RowsStoreTest {
 public:
  void SetUp() override {
    RowsStoreTest::SetUp();
    identity(kMe + "/laptop");
    room("room1", owned_by(kMe));
    message("room1", "m1", kBo + "/pad", 10);
  }
  // Stores the file on message "m1" and returns the matching struct, so a test can pass to
  // message_file_rows what the store holds. The size is always 12, which the expected rows rely
  // on.
  core::store::MessageFile file(std::string name, std::string ref, std::string mime = "text/plain") {
    core::records::FileIn in{name, 12, mime, ref, std::string(64, '0'), std::string(64, '1')};
    auto done = core::store::add_message_file(store(), "m1", {in});
    EXPECT_TRUE(done);
    return core::store::MessageFile{name, 12, mime, ref, in.key, in.sha256};
  }
  // With `with_copy` false the store says kept while the disk has nothing, which is the case that
  // must clear the mark.
  void kept(std::string_view ref, bool with_copy) {
    auto done = core::store::mark_file_kept(store(), "room1", ref, 5, [](auto...) {
      return core::store::KeptCopyRead{core::store::KeptCopyRead::Missing{}};
    });
    ASSERT_TRUE(done) << done.error().message();
    if (!with_copy) return;
    auto path = core::files::kept_file_path(store(), "room1", ref);
    ASSERT_TRUE(path);
    // Opening the stream does not create directories, so they are made first. The content is
    // arbitrary, as the row code asks only whether the path exists.
    std::filesystem::create_directories(path->parent_path());
    std::ofstream(*path) << "sealed";
  }
  // Reads the state from the store again, so it shows what a call left behind and not what its row
  // said.
  bool marked_kept(std::string_view ref) {
    auto state = core::store::file_keep_state(store(), "room1", ref);
    EXPECT_TRUE(state);
    return std::holds_alternative<core::store::KeepState::Kept>(state->value);
  }
};

TEST_F(MessageFileRowsTest, FileStates) {
  struct Row {
    const char* name;
    const char* ref;
    std::function<void(MessageFileRowsTest&)> setup;
    FileState state;
    // Whether the store must still hold the kept mark after the call. It is true only for the file
    // whose copy exists.
    bool still_kept;
  };
  // The ask times are counted back from kTestNowMs, the time the store's clock must give for the
  // two limit cases to come out as they do: the full wait gives None, one millisecond less gives
  // Asked.
  const Row rows[] = {
      {"kept with its copy", "ref-kept", [](auto& t) { t.kept("ref-kept", true); }, FileState::Kept, true},
      {"kept with the copy deleted", "ref-lost", [](auto& t) { t.kept("ref-lost", false); },
       FileState::Missing, false},
      {"gone, never asked", "ref-gone",
       [](auto& t) { ASSERT_TRUE(core::store::mark_file_gone(t.store(), "room1", "ref-gone")); },
       FileState::Gone, false},
      {"gone, asked exactly seven days ago", "ref-old",
       [](auto& t) {
         ASSERT_TRUE(core::store::mark_file_gone(t.store(), "room1", "ref-old"));
         ASSERT_TRUE(core::store::ask_for_file(t.store(), "room1", "ref-old", kTestNowMs - kAskWaitMs));
       },
       FileState::None, false},
      {"gone, asked a millisecond later", "ref-new",
       [](auto& t) {
         ASSERT_TRUE(core::store::mark_file_gone(t.store(), "room1", "ref-new"));
         ASSERT_TRUE(core::store::ask_for_file(t.store(), "room1", "ref-new", kTestNowMs - kAskWaitMs + 1));
       },
       FileState::Asked, false},
      {"neither kept nor gone", "ref-plain", [](auto&) {}, FileState::Missing, false},
  };
  std::vector<core::store::MessageFile> files;
  for (const Row& row : rows) {
    // The ".md" added to the name is why each row expects kind "md" although the stored type is
    // text/plain. The file is recorded before its setup marks it.
    files.push_back(file(std::string(row.name) + ".md", row.ref));
    row.setup(*this);
  }
  // A file of the message that has no stored record at all.
  files.push_back(core::store::MessageFile{"photo.png", 3, "image/png", "ref-unknown", "", ""});
  // All the files go through one call, so the states also have to come out right when the maps are
  // shared and one entry is replaced halfway.
  auto got = message_file_rows(store(), "room1", files);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), files.size());
  // Runs over `rows` and not `files`, which has one more entry at its end. That one has no stored
  // record and is checked after the loop.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ((*got)[i], (MessageFileView{i, files[i].name, 12, "md", rows[i].state}));
    // For "ref-lost" this is the proof that the mark was cleared in the store, and not only shown
    // as missing.
    EXPECT_EQ(marked_kept(rows[i].ref), rows[i].still_kept);
  }
  EXPECT_EQ(got->back(), (MessageFileView{files.size() - 1, "photo.png", 3, "photo", FileState::Missing}));
  // The cleared mark holds: the next call does not look at the disk for it.
  auto again = message_file_rows(store(), "room1", {files[1]});
  // `files[1]` is the file whose copy was missing. This call builds new maps, so its answer comes
  // from the store as the first call left it.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[0].state, FileState::Missing);
}

TEST_F(MessageFileRowsTest, NoFilesReadsNothing) {
  // With the table gone a read of the keep states fails, as the next test shows, so success here
  // means that no such read was made.
  run("DROP TABLE message_files");
  auto got = message_file_rows(store(), "room1", {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST_F(MessageFileRowsTest, AFailedReadGivesNoRows) {
  // The file has to be added before the table is dropped, because file() writes to the store.
  const auto f = file("a.txt", "ref-a");
  run("DROP TABLE message_files");
  auto got = message_file_rows(store(), "room1", {f});
  ASSERT_FALSE(got);
  // The text names the file whose state was asked for, here the first and only one. The end of it
  // comes from the store and is not compared.
  EXPECT_TRUE(got.error().starts_with("where keeping the file a.txt stands could not be read: "))
      << got.error();
}

TEST(NameNotes, RowAndText) {
  EXPECT_EQ(name_change_check_error("Bo", "the signature does not match"),
            "A name change from Bo could not be checked: the signature does not match");
  // Comparing the whole JSON also pins the fields that name_note_row leaves alone: an empty
  // author, false flags and empty lists.
  EXPECT_EQ(
      to_json(name_note_row(0, "note", 42)),
      R"({"id":"name-0","kind":"name","author":"","text":"note","at":42,"mine":false,)"
      R"("ownDevice":false,"hiddenNewKey":false,"hiddenSuspicious":false,"files":[],"mentions":[],"delivery":"sent"})");
}

TEST(RoomRepairedNotice, Texts) {
  // Only Bo has a name here, so an identity of kMe falls back to "unknown person".
  const std::map<std::string, std::string> names = {{kBo, "Bo"}};
  struct Row {
    const char* name;
    std::vector<std::string> left_out;
    const char* text;
  };
  // One identity takes "was" and two take "were". An identity without a slash has no person part
  // to look up, so it appears as it is, without "'s".
  const Row rows[] = {
      {"nobody", {}, "Room repaired"},
      {"one device", {kBo + "/pad"}, "Room repaired; Bo's pad was left out"},
      {"a named and an unnamed person",
       {kBo + "/pad", kMe + "/laptop"},
       "Room repaired; Bo's pad, unknown person's laptop were left out"},
      {"no slash is used as it is", {"odd"}, "Room repaired; odd was left out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(room_repaired_notice(row.left_out, names), row.text);
  }
}

}  // namespace
}  // namespace nolvane::app::rows
