/*
 * Checks the keep-time rules on plain numbers first, then the planners, the recheck, the report
 * and the sweep against a test store. ThinningTest sets up rooms and device keep times and offers
 * helpers that insert a message with a file and reduce a plan to its references. SweepTest builds
 * on it with real files whose write times are set by hand. Ages are all counted back from one
 * fixed moment, which lets the tests hit limits to the exact millisecond.
 */
#include "core/files/thinning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/json.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"

namespace nolvane::core::files {
namespace {

namespace fs = std::filesystem;
using store::StoreError;
using store::testing::exec;
using store::testing::kTestNowMs;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kNow = kTestNowMs;
constexpr std::int64_t kWeek = 7 * kDayMs;

TEST(ThinningRules, DueRuleAndSizes) {
  struct Row {
    const char* name;
    KeepTime time;
    std::int64_t now;
    std::int64_t sent_at;
    bool due;
  };
  // The rows sit right on the limits: seven days is 604,800,000 ms, which stays, and one
  // millisecond more is due. In the last two, now - sent_at leaves the 64-bit range, upwards for
  // the smallest sent time and downwards for the largest, so the sign of sent_at decides.
  const Row rows[] = {
      {"a week and a millisecond", KeepTime::Days7, kNow, kNow - kWeek - 1, true},
      {"exactly a week", KeepTime::Days7, kNow, kNow - kWeek, false},
      {"zero, sent in the future", KeepTime::Days0, kNow, kNow + kDayMs, true},
      {"forever, sent in 1970", KeepTime::Forever, kNow, 0, false},
      {"365 days and a millisecond", KeepTime::Days365, kNow, kNow - 365 * kDayMs - 1, true},
      {"90 days exactly", KeepTime::Days90, kNow, kNow - 90 * kDayMs, false},
      {"an age past the range, sent before 1970", KeepTime::Days30, kNow,
       std::numeric_limits<std::int64_t>::min(), true},
      {"an age below the range, sent far ahead", KeepTime::Days30, -kNow,
       std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keep_time_is_due(row.time, row.now, row.sent_at), row.due);
  }
  // Sealing adds 16 bytes for each started piece of 65,536, and at least one piece: 65,536 gives
  // 65,552, while one byte more opens a second piece and gives 65,537 + 32 = 65,569. A negative
  // size gives the same as an empty file.
  EXPECT_EQ(kept_copy_bytes(0), 16u);
  EXPECT_EQ(kept_copy_bytes(65'536), 65'552u);
  EXPECT_EQ(kept_copy_bytes(65'537), 65'569u);
  EXPECT_EQ(kept_copy_bytes(-5), 16u);
  // The first sum reaches the limit exactly without overflowing; the next two would wrap to small
  // numbers if they were not held there.
  EXPECT_EQ(add_saturating(kMax - 1, 1), kMax);
  EXPECT_EQ(add_saturating(kMax - 1, 2), kMax);
  EXPECT_EQ(add_saturating(kMax, kMax), kMax);
  EXPECT_TRUE(is_other_file("application/pdf"));
  EXPECT_FALSE(is_other_file("image/png"));
}

class ThinningTest : public store::testing::FakeStoreTest {
 protected:
  void SetUp() override {
    FakeStoreTest::SetUp();
    for (const char* room : {"R", "S", "quiet"})
      exec(conn(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room});
    // With both device times at Forever nothing is due until a test changes a keep time, so each
    // test shows the effect of its own settings.
    ASSERT_TRUE(set_keep_time(*store_, FileKind::Photo, KeepTime::Forever));
    ASSERT_TRUE(set_keep_time(*store_, FileKind::Other, KeepTime::Forever));
  }

  // A message with one file; kept unless told otherwise.
  void file(const std::string& id, const std::string& room, std::int64_t sent_at, const std::string& mime,
            std::int64_t size, bool kept = true, bool deleted = false) {
    // One id serves as message id and file name, and "ref-" + id as the file reference, which is
    // how the tests name expected results.
    exec(
        conn(),
        "INSERT INTO messages (id, room, author, author_kind, sent_at, text, deleted) VALUES (?1, ?2, 'p/d', "
        "'person', ?3, '', ?4)",
        {id, room, sent_at, deleted ? 1 : 0});
    // A null kept_at makes the row a copy that is not kept. Key and hash are fillers that no test
    // here checks.
    exec(conn(),
         "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, kept_at) VALUES "
         "(?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
         {id, size, mime, "ref-" + id, std::string(64, 'a'), std::string(64, 'b'),
          kept ? std::optional<std::int64_t>(1) : std::nullopt});
  }

  // On an error the test is marked as failed and goes on with an empty plan instead of reading a
  // missing value.
  ThinningPlan plan() {
    auto made = make_thinning_plan(*store_, kNow);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : ThinningPlan{};
  }

  // An error fails the test and also reads as "not due".
  bool due(const std::string& room, const std::string& ref) {
    auto answer = keep_time_of_kept_file(*store_, kNow, room, ref);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer && *answer;
  }

  // Keeps the order of the plan, so comparing the result checks the order of removals as well as
  // their choice.
  static std::vector<std::string> refs(const ThinningPlan& p) {
    std::vector<std::string> out;
    for (const PlannedRemoval& r : p.removals) out.push_back(r.file_ref);
    return out;
  }
};

TEST_F(ThinningTest, PlanFollowsRoomThenDeviceKeepTimes) {
  // One day past the 30 days set below; s-photo-new at 29 days falls just short of them.
  const std::int64_t old = kNow - 31 * kDayMs;
  file("r-photo-old", "R", old, "image/png", 0);
  file("r-doc-old", "R", old + 1, "application/pdf", 65'536);
  file("s-photo-old", "S", old, "image/jpeg", 65'537);
  file("s-photo-new", "S", kNow - 29 * kDayMs, "image/jpeg", 10);
  file("s-doc-old", "S", old + 1, "text/plain", 1);
  file("s-deleted", "S", old + 2, "image/png", 10, true, true);
  file("s-not-kept", "S", old + 3, "image/png", 10, false);
  ASSERT_TRUE(set_keep_time(*store_, FileKind::Photo, KeepTime::Days30));
  ASSERT_TRUE(set_room_keep_time(*store_, "R", FileKind::Photo, KeepTime::Forever));

  ThinningPlan p = plan();
  // R's photo is held by the room's own Forever, the documents by the device's Forever, and the
  // deleted and not kept rows do not count. That leaves one photo of 65,537 bytes, 65,569 when
  // sealed.
  EXPECT_EQ(refs(p), (std::vector<std::string>{"ref-s-photo-old"}));
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.bytes, 65'569u);

  // Zero for other files: every kept one goes, however new; the totals keep
  // the order in which the pairs first appear.
  ASSERT_TRUE(set_keep_time(*store_, FileKind::Other, KeepTime::Days0));
  // Now the room's own time is the stricter one, so R's photo goes although the device still
  // allows 30 days.
  ASSERT_TRUE(set_room_keep_time(*store_, "R", FileKind::Photo, KeepTime::Days0));
  p = plan();
  EXPECT_EQ(refs(p), (std::vector<std::string>{"ref-r-photo-old", "ref-r-doc-old", "ref-s-photo-old",
                                               "ref-s-doc-old"}));
  // Plain sizes 0, 65,536, 65,537 and 1 become 16, 65,552, 65,569 and 17, together 131,154. The
  // new photo in S stays under the device's 30 days.
  EXPECT_EQ(p.totals, (std::vector<RoomKindTotal>{{"R", FileKind::Photo, 1, 16},
                                                  {"R", FileKind::Other, 1, 65'552},
                                                  {"S", FileKind::Photo, 1, 65'569},
                                                  {"S", FileKind::Other, 1, 17}}));
  EXPECT_EQ(p.count, 4u);
  EXPECT_EQ(p.bytes, 16u + 65'552u + 65'569u + 17u);
  EXPECT_EQ(p.removals[1], (PlannedRemoval{"R", "r-doc-old", "ref-r-doc-old", 65'552, FileKind::Other}));
}

TEST_F(ThinningTest, ByteSumsStopAtTheLimit) {
  // Two plain sizes of 2^63 - 1 add up to 2^64 - 2, which still fits; the bytes added by sealing
  // push the sum past the limit.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  file("a", "R", kNow, "image/png", huge);
  file("b", "R", kNow, "image/png", huge);
  // Both messages were sent at kNow, so only a keep time of zero makes them due.
  ASSERT_TRUE(set_keep_time(*store_, FileKind::Photo, KeepTime::Days0));
  const ThinningPlan p = plan();
  EXPECT_EQ(p.bytes, kMax);
  ASSERT_EQ(p.totals.size(), 1u);
  EXPECT_EQ(p.totals[0].bytes, kMax);
  auto report = build_storage_report(*store_);
  ASSERT_TRUE(report) << report.error().message();
  // R was inserted first, so it is the first entry of the report.
  EXPECT_EQ((*report)[0].photo_bytes, kMax);
}

TEST_F(ThinningTest, MissingDeviceKeepTime) {
  file("doc", "R", kNow - 100 * kDayMs, "application/pdf", 5);
  // Removes the stored setting itself, which undoes the Forever from SetUp for other files.
  ASSERT_TRUE(store::remove_local_setting(*store_, "files.keep.files"));

  // Covered by the room's own keep time: the device's is never read.
  ASSERT_TRUE(set_room_keep_time(*store_, "R", FileKind::Other, KeepTime::Days7));
  // The document is 100 days old against the room's 7, so the plan succeeds without the missing
  // device setting.
  EXPECT_EQ(refs(plan()), (std::vector<std::string>{"ref-doc"}));

  ASSERT_TRUE(clear_room_keep_time(*store_, "R", FileKind::Other));
  auto made = make_thinning_plan(*store_, kNow);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "store: the keep time for other files on this device is not set");
  // The preview gets its device times as arguments, so the missing setting does not matter; 100
  // days is past the given 90.
  auto previewed = build_storage_plan(*store_, kNow, KeepTime::Forever, KeepTime::Days90, std::nullopt);
  ASSERT_TRUE(previewed) << previewed.error().message();
  EXPECT_EQ(refs(*previewed), (std::vector<std::string>{"ref-doc"}));
  // The recheck treats a missing keep time as not due.
  EXPECT_FALSE(due("R", "ref-doc"));
}

TEST_F(ThinningTest, StoragePlanUnderProposals) {
  // Eight days lies between Days7 and Days30, so switching between those two changes whether a
  // file is due.
  const std::int64_t old = kNow - 8 * kDayMs;
  file("r-photo", "R", old, "image/png", 1);
  file("r-doc", "R", old, "application/pdf", 1);
  file("s-photo", "S", old, "image/png", 1);
  ASSERT_TRUE(set_room_keep_time(*store_, "S", FileKind::Photo, KeepTime::Days7));

  struct Row {
    const char* name;
    KeepTime photos;
    KeepTime files;
    std::optional<KeepProposal> proposal;
    std::vector<std::string> refs;
  };
  // S has a stored Days7 for photos, so ref-s-photo appears in each case except where S's own
  // proposal of Days30 replaces it. In the third case R's photo goes at zero days while its
  // document follows the given Forever; in the fourth it is the other way round, with the document
  // due after seven days.
  const Row rows[] = {
      {"device forever: S follows its own",
       KeepTime::Forever,
       KeepTime::Forever,
       std::nullopt,
       {"ref-s-photo"}},
      {"device seven days",
       KeepTime::Days7,
       KeepTime::Days7,
       std::nullopt,
       {"ref-r-photo", "ref-r-doc", "ref-s-photo"}},
      {"R proposes photos only",
       KeepTime::Forever,
       KeepTime::Forever,
       KeepProposal{"R", KeepTime::Days0, std::nullopt},
       {"ref-r-photo", "ref-s-photo"}},
      {"R's absent kind follows the given device's",
       KeepTime::Forever,
       KeepTime::Days7,
       KeepProposal{"R", KeepTime::Forever, std::nullopt},
       {"ref-r-doc", "ref-s-photo"}},
      {"S's proposal replaces its stored one",
       KeepTime::Forever,
       KeepTime::Forever,
       KeepProposal{"S", KeepTime::Days30, std::nullopt},
       {}},
      {"a room no file belongs to",
       KeepTime::Forever,
       KeepTime::Forever,
       KeepProposal{"nobody", KeepTime::Days0, KeepTime::Days0},
       {"ref-s-photo"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = build_storage_plan(*store_, kNow, row.photos, row.files, row.proposal);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(refs(*p), row.refs);
  }
  // Nothing was written.
  auto stored = room_keep_time(*store_, "R", FileKind::Photo);
  ASSERT_TRUE(stored) << stored.error().message();
  // The outer value is the successful read, the inner one the keep time: R still has none of its
  // own after the proposals for it.
  EXPECT_FALSE(*stored);
}

TEST_F(ThinningTest, RecheckReadsTheKeepTimeInForceNow) {
  file("photo", "R", kNow - 8 * kDayMs, "image/png", 1);
  file("gone", "R", kNow - 8 * kDayMs, "image/png", 1, true, true);
  ASSERT_TRUE(set_keep_time(*store_, FileKind::Photo, KeepTime::Days7));
  EXPECT_TRUE(due("R", "ref-photo"));
  // Three ways to find no copy that counts: the message is deleted, the reference is unknown, or
  // it belongs to another room.
  EXPECT_FALSE(due("R", "ref-gone"));
  EXPECT_FALSE(due("R", "no-such-ref"));
  EXPECT_FALSE(due("S", "ref-photo"));
  // The same file with the same age is no longer due, because the room's keep time is read again
  // and comes before the device's 7 days.
  ASSERT_TRUE(set_room_keep_time(*store_, "R", FileKind::Photo, KeepTime::Forever));
  EXPECT_FALSE(due("R", "ref-photo"));
  // A number where text is expected must give an error; falling back to the device's 7 days would
  // let the photo be removed.
  ASSERT_TRUE(store::put_local_setting(*store_, "files.keep.room.R.photos", json::Value(std::int64_t{30})));
  auto damaged = keep_time_of_kept_file(*store_, kNow, "R", "ref-photo");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "store: the keep time files.keep.room.R.photos is not stored as text");
}

TEST_F(ThinningTest, StorageReportFigures) {
  file("photo", "R", kNow, "image/png", 65'536);
  file("doc", "R", kNow, "application/pdf", 0);
  file("deleted", "R", kNow, "image/png", 100, true, true);
  file("not-kept", "R", kNow, "image/png", 100, false);
  // This room has a message but no row in the rooms table, so it must not show up in the report or
  // add to another room.
  file("elsewhere", "unlisted", kNow, "image/png", 100);
  exec(conn(), "UPDATE messages SET text = 'hello' WHERE id = 'photo'");
  ASSERT_TRUE(set_room_keep_time(*store_, "R", FileKind::Photo, KeepTime::Days30));

  auto report = build_storage_report(*store_);
  ASSERT_TRUE(report) << report.error().message();
  // R has 5 bytes of text from "hello", 65,536 + 16 bytes of photos and 16 for the empty document;
  // the deleted and not kept files add nothing. Other keep times are empty although the device has
  // Forever, since only a room's own are reported.
  EXPECT_EQ(*report, (std::vector<RoomSpace>{{"R", KeepTime::Days30, std::nullopt, 5, 65'552, 16},
                                             {"S", std::nullopt, std::nullopt, 0, 0, 0},
                                             {"quiet", std::nullopt, std::nullopt, 0, 0, 0}}));
}

class SweepTest : public ThinningTest {
 protected:
  fs::path folder() { return store_->kept_files_folder(); }
  fs::path copy_of(const std::string& room, const std::string& message) {
    return *kept_file_path(*store_, room, "ref-" + message);
  }
  // A positive age lies in the past, a negative one in the future. The stream is a temporary and
  // closes at the end of its statement, so the write cannot replace the time set afterwards.
  void put(const fs::path& path, std::int64_t age_ms = 0) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    const auto at =
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(kNow - age_ms));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
  }
};

TEST_F(SweepTest, RemovesOnlyStrayFilesInRoomFolders) {
  // Runs before any file is put, so the folder does not exist yet; that counts as nothing to
  // remove and not as an error.
  auto none = sweep_kept_files_folder(*store_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);  // no kept-files folder

  file("live", "R", kNow, "image/png", 1);
  file("cleared", "R", kNow, "image/png", 1, false);
  file("deleted", "S", kNow, "image/png", 1, true, true);
  const std::int64_t hours2 = 2 * 3'600'000;
  struct Row {
    const char* name;
    fs::path path;
    std::int64_t age;
    bool stays;
  };
  // The "cleared" copy is not marked as kept but stays, since its message is live. A download of
  // exactly 86,400,000 ms is no longer young, and one dated two hours ahead is not treated as
  // young either. The loose file is old and unnamed but stays, as only files inside room folders
  // are looked at.
  const Row rows[] = {
      {"a copy named by a live message", copy_of("R", "live"), 0, true},
      {"a copy whose mark was cleared", copy_of("R", "cleared"), 0, true},
      {"a copy of a deleted message's file", copy_of("S", "deleted"), 0, false},
      {"a young download", folder() / "R" / "abc.part", hours2, true},
      {"a young upload", folder() / "S" / "nolvane-upload-0123.part", hours2, true},
      {"an old download", folder() / "R" / "old.part", 2 * kDayMs, false},
      {"a download exactly a day old", folder() / "R" / "day.part", kDayMs, false},
      {"a download from the future", folder() / "R" / "ahead.part", -hours2, false},
      {"a stray file in a room folder", folder() / "S" / "stray", 0, false},
      {"a stray file directly in the folder", folder() / "loose", 2 * kDayMs, true},
  };
  for (const Row& row : rows) put(row.path, row.age);
  // Neither an empty room folder nor a folder inside a room folder may be removed.
  fs::create_directories(folder() / "empty-room");
  fs::create_directories(folder() / "R" / "nested");

  auto swept = sweep_kept_files_folder(*store_);
  ASSERT_TRUE(swept) << swept.error().message();
  std::uint64_t gone = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(row.path), row.stays);
    if (!row.stays) ++gone;
  }
  // The expected count comes from the table, five rows here, so the returned number is checked
  // against what really vanished.
  EXPECT_EQ(*swept, gone);
  EXPECT_TRUE(fs::is_directory(folder() / "empty-room"));
  EXPECT_TRUE(fs::is_directory(folder() / "R" / "nested"));
}

TEST_F(SweepTest, NeverFollowsALink) {
  file("live", "R", kNow, "image/png", 1);
  const fs::path outside = dir_.path() / "outside";
  put(outside / "stray");
  put(outside / "target");
  const fs::path named = copy_of("R", "live");
  // Also creates the kept-files folder and R inside it, which the links below need.
  put(named);
  // A link where a room folder would be, and links inside a real room folder.
  fs::create_directory_symlink(outside, folder() / "S");
  const fs::path stray_link = folder() / "R" / "stray-link";
  const fs::path dangling = folder() / "R" / "dangling";
  const fs::path folder_link = folder() / "R" / "folder-link";
  // The only link the sweep removes: it leads to a regular file, and its own name belongs to no
  // message.
  fs::create_symlink(outside / "target", stray_link);
  fs::create_symlink(outside / "missing", dangling);
  fs::create_directory_symlink(outside, folder_link);

  auto swept = sweep_kept_files_folder(*store_);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 1u);  // the stray link alone
  EXPECT_TRUE(fs::exists(outside / "stray"));
  EXPECT_TRUE(fs::exists(outside / "target"));
  EXPECT_TRUE(fs::is_symlink(folder() / "S"));
  // symlink_status looks at the link itself. fs::exists would follow it and report a dangling link
  // as missing even while it is still there.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(stray_link)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dangling)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_link)));
  EXPECT_TRUE(fs::exists(named));
}

}  // namespace
}  // namespace nolvane::core::files
