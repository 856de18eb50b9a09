// export_my_data over a store of P's first computer behind a client that
// never connects, with the folder dialog answered by the test.
#include "app/commands/export_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/support/guards.h"
#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;
using platform::DialogChoice;

// 2026-03-07 23:59:59.999 UTC.
constexpr std::int64_t kNow = 20'520LL * 86'400'000 - 1;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class ExportCommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(chosen_);
    open_device(
        core::rooms::testing::open_store(shell_.dir, "a", core::snapshot::testing::kPerson + "/desk-a1b2c3"));
    core::snapshot::testing::add_room(store(), "r1", "One");
    core::snapshot::testing::add_message(store(),
                                         core::snapshot::testing::message("m1", "r1", 1000, "hello"));
  }

  void open_device(core::store::Store store) {
    core().device.reset();
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(store)), "http://127.0.0.1:9");
    ASSERT_TRUE(client) << client.error().to_string();
    core().device.emplace(std::move(*client));
  }

  CoreState& core() { return shell_.state->core()->state; }
  core::store::Store& store() { return *core::net::store_of(*core().device, "the test").value(); }

  std::string call() {
    auto result = shell_.call("export_my_data", json::Object{}, std::chrono::seconds(60));
    if (!result) return "no answer";
    return *result ? result->value().text() : "error: " + result->error();
  }
  std::string export_into(const fs::path& folder) {
    shell_.dialogs.queue(DialogChoice{false, {folder.string()}});
    return call();
  }

  ManualClock clock_{kNow};
  app::testing::ShellHarness shell_{{}, AppStateOptions{.clock = &clock_}};
  fs::path chosen_ = shell_.dir.path() / "chosen";
};

TEST_F(ExportCommandTest, ExportsIntoTheChosenFolderAndAnswersInOrder) {
  const fs::path out = chosen_ / "nolvane-data-2026-03-07";
  EXPECT_EQ(export_into(chosen_),
            R"({"folder":")" + out.string() +
                R"(","rooms":1,"messages":1,"filesCopied":0,"filesMissing":0,"filesFailed":[]})");
  EXPECT_EQ(shell_.dialogs.opened(), std::vector<std::string>{"pick_folder"});
  // The computer's label, without the "-" and six hex digits of its device part.
  std::ifstream readme(out / "README.txt");
  std::string first, second, third;
  std::getline(readme, first);
  std::getline(readme, second);
  std::getline(readme, third);
  EXPECT_EQ(third, "made on desk at 2026-03-07 23:59:59 UTC on this computer.");
  // The next one that day takes the next name.
  const std::string again = export_into(chosen_);
  EXPECT_NE(again.find("nolvane-data-2026-03-07-2\""), std::string::npos) << again;
}

TEST_F(ExportCommandTest, DialogOutcomesAndRefusalsWriteNothing) {
  struct Row {
    const char* name;
    std::function<void(ExportCommandTest&)> arrange;
    std::optional<DialogChoice> answer;  // queued when the dialog is to be shown
    bool dialog_shown;
    std::string want;
  };
  const DialogChoice folder{false, {chosen_.string()}};
  // In this order: the state each row leaves is the next one's.
  const Row rows[] = {
      {"cancelled", [](ExportCommandTest&) {}, DialogChoice{true, {}}, true, R"({"cancelled":true})"},
      {"the dialog went away", [](ExportCommandTest&) {}, std::nullopt, true,
       "error: the folder picker closed unexpectedly"},
      {"other long work", [](ExportCommandTest& t) { t.core().busy = true; }, folder, true,
       "error: busy; try again in a moment"},
      {"a clock before 1970",
       [](ExportCommandTest& t) {
         t.core().busy = false;
         t.clock_.set_ms(-1);
       },
       folder, true, "error: the clock is before 1970: second time provided was later than self"},
      // The dialog is still shown: the label comes from this run's device part.
      {"no store",
       [](ExportCommandTest& t) {
         t.clock_.set_ms(kNow);
         t.core().device.reset();
       },
       folder, true, "error: the local store is not open"},
      {"a backup running before the dialog", [](ExportCommandTest& t) { t.core().backup_running = true; },
       std::nullopt, false, "error: a backup is running; try again in a moment"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*this);
    const std::size_t shown = shell_.dialogs.opened().size();
    if (row.dialog_shown) shell_.dialogs.queue(row.answer);
    EXPECT_EQ(call(), row.want);
    EXPECT_EQ(shell_.dialogs.opened().size(), shown + (row.dialog_shown ? 1 : 0));
    EXPECT_TRUE(names_in(chosen_).empty());
  }
}

// The dialog waits without the lock: the test takes it meanwhile, and a
// backup that starts then stops the export.
TEST_F(ExportCommandTest, ABackupStartedDuringTheDialogStopsTheExport) {
  auto answer = std::async(std::launch::async, [&] { return call(); });
  for (int i = 0; i < 500 && shell_.dialogs.opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(shell_.dialogs.opened(), std::vector<std::string>{"pick_folder"});
  lock_app_state(*shell_.state->core())->backup_running = true;
  ASSERT_TRUE(shell_.dialogs.answer_open(DialogChoice{false, {chosen_.string()}}));
  EXPECT_EQ(answer.get(), "error: a backup is running; try again in a moment");
  EXPECT_TRUE(names_in(chosen_).empty());
}

TEST_F(ExportCommandTest, ExportFailuresReachTheScreenAndKeepTheirDisk) {
  // A store without an identity: the export's own text, nothing written.
  open_device(core::store::testing::open_real(shell_.dir.path() / "bare.db"));
  EXPECT_EQ(
      export_into(chosen_),
      "error: reading this computer's identity: this store has no identity yet; there is nothing to export");
  EXPECT_TRUE(names_in(chosen_).empty());

  // A chosen folder whose name is not UTF-8: the export stays on disk.
  open_device(core::rooms::testing::open_store(shell_.dir, "b", core::snapshot::testing::kPerson + "/desk"));
  const fs::path odd = chosen_ / "bad\xff";
  fs::create_directories(odd);
  EXPECT_EQ(export_into(odd), "error: " + export_folder_name_error());
  EXPECT_EQ(names_in(odd), std::vector<std::string>{"nolvane-data-2026-03-07"});
}

}  // namespace
}  // namespace nolvane::app::commands
