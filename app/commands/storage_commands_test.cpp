// The thinning and the storage commands over a store of rows written here,
// behind a client that never connects: all three commands are local.
#include "app/commands/storage_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/backup/thin_kept_files.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/files/keep_times.h"
#include "core/files/thinning.h"
#include "core/net/store_adapter.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;
using app::testing::object_of;
using core::files::FileKind;
using core::files::kDayMs;
using core::files::KeepTime;
using core::store::testing::exec;
using core::store::testing::kTestNowMs;

// Runs the thinning and the commands over a store on a clock the test sets, with rooms R and S and
// both device keep times at forever, so no file is due until a test changes a time. The device
// times must be set here: the report and the plan fail without them.
class StorageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In place of the store start-up opened, one on the test's clock.
    core().device.reset();
    fs::create_directories(shell_.state->profile() / "own");
    auto opened = core::store::Store::open(shell_.state->profile() / "own" / "store.db",
                                           core::store::testing::test_key(), false, clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(*opened)), "http://127.0.0.1:9",
                                       core::net::ClientOptions{.clock = &clock_});
    ASSERT_TRUE(client) << client.error().to_string();
    core().device.emplace(std::move(*client));
    for (const char* room : {"R", "S"}) exec(conn(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room});
    ASSERT_TRUE(core::files::set_keep_time(store(), FileKind::Photo, KeepTime::Forever));
    ASSERT_TRUE(core::files::set_keep_time(store(), FileKind::Other, KeepTime::Forever));
  }

  CoreState& core() { return shell_.state->core()->state; }
  // Takes no lock and goes through the core's own client, so a hook may call it with the lock
  // held, but not while the device is lent out.
  core::store::Store& store() { return *core::net::store_of(*core().device, "the test").value(); }
  core::store::Connection& conn() { return store().connection(); }

  // A kept file of `size` bytes sent `age` ms ago, with its copy on disk.
  fs::path kept(const std::string& id, const std::string& room, std::int64_t age, const std::string& mime,
                std::int64_t size = 1) {
    exec(conn(),
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
         "'person', ?3, "
         "'')",
         {id, room, kTestNowMs - age});
    // The id serves as message id, file name and file reference alike, so one word finds the row
    // and the copy. The set kept_at is the mark that a copy is held here.
    exec(conn(),
         "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, kept_at) VALUES "
         "(?1, ?1, ?2, ?3, ?1, ?4, ?5, 1)",
         {id, size, mime, std::string(64, 'a'), std::string(64, 'b')});
    const fs::path path = *core::files::kept_file_path(store(), room, id);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "sealed";
    return path;
  }
  bool marked(const std::string& id) {
    return core::store::testing::count(conn(),
                                       "SELECT count(*) FROM message_files WHERE file_ref = ?1 AND "
                                       "kept_at IS NOT NULL",
                                       {id}) == 1;
  }
  // Folds the three outcomes into one string, no answer, the body's text or the error behind
  // "error: ", so a test compares text only.
  std::string call(std::string_view name, const json::Value& args) {
    auto result = shell_.call(name, args);
    if (!result) return "no answer";
    return *result ? result->value().text() : "error: " + result->error();
  }
  // No room becomes a JSON null and means the device; an empty text for a time means that none is
  // given.
  static json::Value keep_args(std::optional<std::string> room, std::string photos, std::string files) {
    return object_of({{"room", room ? json::Value(*room) : json::Value()},
                      {"photos", std::move(photos)},
                      {"files", std::move(files)}});
  }

  ManualClock clock_{kTestNowMs};
  app::testing::ShellHarness shell_;
};

// Four kept files cover the cases of one run: a copy that goes, one already gone, one that cannot
// be removed and one of the other kind, whose time stays forever. A stray file without a row is
// swept as well.
TEST_F(StorageCommandsTest, ThinningCountsGoneCopiesAndSkipsStuckOnes) {
  const fs::path removed = kept("removed", "R", 0, "image/png", 65'536);
  const fs::path missing = kept("missing", "R", 0, "image/png", 0);
  fs::remove(missing);
  const fs::path stuck = kept("stuck", "S", 0, "image/png");
  fs::remove(stuck);
  fs::create_directories(stuck / "inside");  // a folder with content cannot be removed as a file
  const fs::path doc = kept("doc", "S", 0, "application/pdf");
  const fs::path stray = store().kept_files_folder() / "S" / "stray";
  std::ofstream(stray) << "x";
  ASSERT_TRUE(core::files::set_keep_time(store(), FileKind::Photo, KeepTime::Days0));

  auto thinned = thin_kept_files(*shell_.state->core());
  ASSERT_TRUE(thinned) << thinned.error();
  // Two files count, the removed one and the missing one; each counts 16 bytes above its row's
  // size, so 65536 and 0 give 65552 and 16. The stuck one is left out and keeps its mark, so its
  // row still says that something is there.
  EXPECT_EQ(*thinned, (ThinResult{2, 65'552 + 16}));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_FALSE(marked("removed"));
  EXPECT_FALSE(marked("missing"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(marked("stuck"));
  EXPECT_TRUE(fs::exists(doc));
  EXPECT_TRUE(marked("doc"));
  EXPECT_FALSE(fs::exists(stray));

  // An empty plan still sweeps.
  std::ofstream(stray) << "x";
  thinned = thin_kept_files(*shell_.state->core());
  ASSERT_TRUE(thinned) << thinned.error();
  EXPECT_EQ(*thinned, ThinResult{});
  EXPECT_FALSE(fs::exists(stray));
}

// All four photos are 8 days old against a limit of 7, so all are due when the plan is made. The
// first hook then exempts room R and the second lends the device away after two removals: r1 is
// spared by a fresh look at its keep time, s1 and s2 stay removed, and s3 is never reached.
TEST_F(StorageCommandsTest, ThinningRechecksAndStopsWhenTheStoreIsLent) {
  const fs::path r1 = kept("r1", "R", 8 * kDayMs, "image/png");
  const fs::path s1 = kept("s1", "S", 8 * kDayMs, "image/png");
  const fs::path s2 = kept("s2", "S", 8 * kDayMs, "image/png");
  const fs::path s3 = kept("s3", "S", 8 * kDayMs, "image/png");
  ASSERT_TRUE(core::files::set_keep_time(store(), FileKind::Photo, KeepTime::Days7));

  std::optional<LentDevice> lent;
  ThinHooks hooks;
  hooks.after_plan = [&] {
    // Taking the lock here works only because the thinning does not hold it while it calls the
    // hook.
    CoreLock lock = lock_app_state(*shell_.state->core());
    ASSERT_TRUE(core::files::set_room_keep_time(store(), "R", FileKind::Photo, KeepTime::Forever));
  };
  hooks.after_removal = [&](std::uint64_t removed) {
    if (removed != 2) return;
    auto device =
        LentDevice::lend(shell_.state->core(), lock_app_state(*shell_.state->core()), LongJob::Backup);
    ASSERT_TRUE(device) << device.error();
    // Moved out of the hook, since a loan that ended with it would give the device back before the
    // next removal.
    lent.emplace(std::move(*device));
  };
  auto thinned = thin_kept_files(*shell_.state->core(), hooks);
  ASSERT_FALSE(thinned);
  EXPECT_EQ(thinned.error(), kBackupRunning);
  // The device has to be back before marked() reads the store through it.
  lent.reset();
  EXPECT_TRUE(fs::exists(r1));
  EXPECT_TRUE(marked("r1"));
  EXPECT_FALSE(fs::exists(s1));
  EXPECT_FALSE(marked("s1"));
  EXPECT_FALSE(fs::exists(s2));
  EXPECT_FALSE(marked("s2"));
  EXPECT_TRUE(fs::exists(s3));
  EXPECT_TRUE(marked("s3"));
}

TEST_F(StorageCommandsTest, BadArgumentsWriteNothing) {
  kept("photo", "R", 0, "image/png");
  const std::string refused = " is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days";
  struct Row {
    const char* name;
    json::Value args;
    std::string answer;
  };
  // The first five rows fail while the arguments are parsed. The last three carry acceptable keep
  // times and are refused by the store for the room id, "a.b" on clearing a time and the other two
  // on setting one.
  const Row rows[] = {
      {"five", keep_args(std::nullopt, "5", "0"), "error: store: 5" + refused},
      {"minus seven", keep_args(std::nullopt, "0", "-7"), "error: store: -7" + refused},
      {"thirty and a blank", keep_args("R", "30 ", ""), "error: store: 30 " + refused},
      {"fourteen", keep_args("R", "", "14"), "error: store: 14" + refused},
      {"empty for the device", keep_args(std::nullopt, "0", ""),
       "error: a keep time is needed for the device"},
      {"a slash in the room", keep_args("a/b", "0", "0"),
       "error: store: a/b is not a room id; refusing to keep files for it"},
      {"a dot in the room", keep_args("a.b", "", ""),
       "error: store: a.b is not a room id; refusing to keep files for it"},
      {"a blank in the room", keep_args("a b", "0", ""),
       "error: store: a b is not a room id; refusing to keep files for it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call("apply_keep", row.args), row.answer);
  }
  EXPECT_EQ(call("storage_plan", keep_args(std::nullopt, "5", "0")), rows[0].answer);
  // The row "minus seven" had a valid photo time of 0; it was not written, because both times are
  // parsed before either is stored.
  EXPECT_EQ(core::files::keep_time_setting(store(), FileKind::Photo),
            (expected<std::optional<KeepTime>, core::store::StoreError>(KeepTime::Forever)));
  // With photos at 0 days this one would be due at once, so the mark shows that no thinning took
  // place.
  EXPECT_TRUE(marked("photo"));

  // A stored keep time that is a number.
  ASSERT_TRUE(
      core::store::put_local_setting(store(), "files.keep.room.R.files", json::Value(std::int64_t{30})));
  EXPECT_EQ(
      call("storage_report", json::Object{}),
      "error: the storage figures could not be read: store: the keep time files.keep.room.R.files is not "
      "stored as text");
  ASSERT_TRUE(core::store::put_local_setting(store(), "files.keep.photos", json::Value(std::int64_t{7})));
  // The broken room setting is still there, but the device times are read first, so their error
  // comes out.
  EXPECT_EQ(call("storage_report", json::Object{}),
            "error: store: the keep time files.keep.photos is not stored as text");
  EXPECT_EQ(call("storage_plan", keep_args("R", "", "")),
            "error: store: the keep time files.keep.photos is not stored as text");
}

TEST_F(StorageCommandsTest, LentStoreEndsEveryCommandAtOnce) {
  for (const LongJob job : {LongJob::Backup, LongJob::Other}) {
    auto lent = LentDevice::lend(shell_.state->core(), lock_app_state(*shell_.state->core()), job);
    ASSERT_TRUE(lent) << lent.error();
    const std::string text = "error: " + std::string(job == LongJob::Backup ? kBackupRunning : kBusy);
    if (job == LongJob::Backup) {
      EXPECT_EQ(call("storage_report", json::Object{}), text);
    } else {
      // The page's read goes through the store's reader.
      EXPECT_FALSE(call("storage_report", json::Object{}).starts_with("error: "));
    }
    // These two need the store itself, the plan too although it writes nothing.
    EXPECT_EQ(call("storage_plan", keep_args(std::nullopt, "0", "0")), text);
    EXPECT_EQ(call("apply_keep", keep_args(std::nullopt, "0", "0")), text);
  }
}

TEST_F(StorageCommandsTest, MissingDeviceKeepTimes) {
  kept("photo", "R", 0, "image/png");
  // Only the time for other files goes, so the check for photos passes and the second one answers.
  ASSERT_TRUE(core::store::remove_local_setting(store(), "files.keep.files"));
  EXPECT_EQ(
      call("storage_report", json::Object{}),
      "error: the keep times of this device are not set; reopen the app or set them on the storage screen");
  EXPECT_EQ(call("storage_plan", keep_args(std::nullopt, "0", "0")),
            "error: the keep time for other files on this device is not set");
  ASSERT_TRUE(core::store::remove_local_setting(store(), "files.keep.photos"));
  // Both are missing now and photos are asked for first, even though the proposal brings its own
  // photo time for R.
  EXPECT_EQ(call("storage_plan", keep_args("R", "0", "")),
            "error: the keep time for photos on this device is not set");
  // The thinning's plan needs the device's keep time for photos here.
  EXPECT_EQ(call("apply_keep", keep_args("R", "", "0")),
            "error: the thinning plan could not be made: store: the keep time for photos on this device is "
            "not set");
}

}  // namespace
}  // namespace nolvane::app::commands
