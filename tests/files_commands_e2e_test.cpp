// The message-file commands through the dispatcher against a real
// nolvane-relay: A posts files in a room, B's device runs the commands over
// the test shell's recording dialogs with its client in the app state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/checks/file_lookup.h"
#include "app/commands/files_commands.h"
#include "app/loop/exchange.h"
#include "app/testing/shell_harness.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/test_support.h"
#include "core/sync/device_files.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using app::testing::object_of;
namespace fs = std::filesystem;

// A literal passed here becomes a view that ends at its first NUL, so test contents given as
// literals must hold none. The PNG signature used below has none.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every regular file under `folder` whose name is `name`, or every one.
std::vector<fs::path> files_named(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> found;
  // With an error code, a folder that does not exist gives an iterator already at its end, so the
  // answer is an empty list and not an exception.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().filename() == name) found.push_back(entry.path());
  return found;
}

std::vector<fs::path> download_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  // A folder that cannot be opened counts as one without downloads, as in files_named.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with("nolvane-download-")) found.push_back(entry.path());
  return found;
}

// A writes and B runs the commands. Order matters within a test: post and keep_files work on b_
// directly, so they come before hand_over or hand_over_through, which move B's client out of b_
// into the app state. From then on B is reached through client() and store().
class FileCommandsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    // relay_flags is virtual and SetUp runs on the finished object, so a derived fixture's flags
    // are already in force when the relay starts.
    relay_ = std::make_unique<net::live::RelayProcess>(binary, relay_flags());
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(dir_.path() / "b");
    fs::create_directories(runtime_);
    // The old value is copied before setenv replaces it, since the pointer from getenv may not
    // outlive that call. An unset variable leaves old_runtime_ empty, which TearDown tells apart
    // from one set to an empty string.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    a_ = new_person_device(server_, dir_.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    roles_.owner = a_.person_id();
    // A owns the room and opens it before adding B, so B's later reads find a room it is a member
    // of.
    open_room(a_, kRoom, roles_);
    add_to_room(a_, b_, kRoom, "add-b", roles_);
  }

  // The environment belongs to the whole test process, so the change is undone here. Where there
  // was no value the variable is removed, because an empty value is not the same as none.
  void TearDown() override {
    if (old_runtime_)
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

  virtual std::vector<std::string> relay_flags() const { return {}; }

  // A uploads and posts the files as message `id`; B reads it.
  void post(std::string_view id, const std::vector<std::pair<std::string, Bytes>>& files,
            std::string_view type = "application/octet-stream") {
    std::vector<records::FileIn> ins;
    for (const auto& [name, bytes] : files) {
      // Each file goes through the same source.bin. This works because an upload is finished, and
      // its reference kept in `ins`, before the next round overwrites the file.
      const fs::path source = dir_.path() / "source.bin";
      write_file(source, bytes);
      auto in = net::upload_room_file(*a_.client, kRoom, source, name, type);
      if (!in) throw std::runtime_error("upload: " + in.error().to_string());
      ins.push_back(*in);
    }
    // The order of `files` is the order in the message, so the index a command is given counts
    // from 0 through the vector passed to post.
    records::MessageContent content;
    content.value = records::MessageContent::Post{std::string(id), "here", std::nullopt,
                                                  std::move(ins),  {},     std::nullopt};
    if (auto queued = outbox::enqueue_message(a_.store(), kRoom, content, now_of(a_)); !queued)
      throw std::runtime_error("enqueue: " + queued.error().message());
    // Queueing alone only writes to A's store. The flush brings the message to the relay, and B's
    // read then puts it in B's store, where the commands look files up. Swapping the last two
    // would leave B without the message.
    flush_outbox(a_, kRoom);
    read_room(b_, kRoom);
  }

  void keep_files(files::KeepTime rule) {
    // Both kinds get the rule, so a test need not care whether its file counts as a photo.
    for (const auto kind : {files::FileKind::Photo, files::FileKind::Other})
      if (!files::set_keep_time(b_.store(), kind, rule)) throw std::runtime_error("set_keep_time");
  }

  // B's client goes into the app state; the commands use it from there.
  void hand_over() { core().device.emplace(std::move(*b_.client)); }
  // The same, with B's client remade to speak through a proxy at `address`.
  void hand_over_through(const std::string& address) {
    // The store is taken out of the old client and given to the new one, so B keeps its identity,
    // rooms and messages and only the address changes. The assertions here leave just this
    // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto moved = RelayClient::create(std::move(*b_.client).into_store(), address);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->connect());
    core().device.emplace(std::move(*moved));
  }
  app::CoreState& core() { return shell_.state->core()->state; }
  RelayClient& client() { return *core().device; }
  Store& store() { return *net::store_of(client(), "the test").value(); }

  // Two failures are kept apart: no answer within 60 seconds throws, while an error the command
  // itself gives comes back in the result for the test to compare.
  app::CommandResult call(std::string_view name, std::string_view message, std::uint32_t index = 0,
                          std::string_view room = kRoom) {
    auto result = shell_.call(
        name, object_of({{"room", std::string(room)}, {"message", std::string(message)}, {"index", index}}),
        std::chrono::seconds(60));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }

  // The first member says whether the dialog was cancelled, so false goes with a chosen entry and
  // true with an empty list.
  static platform::DialogChoice chosen(std::string entry) { return {false, {std::move(entry)}}; }

  // The order of these members counts. runtime_ is initialised from dir_, so dir_ comes first; and
  // as destruction runs backwards, the shell with B's client goes before the relay and before the
  // folder that holds the stores.
  core::store::testing::TempDir dir_;
  const fs::path runtime_ = dir_.path() / "runtime";
  std::optional<std::string> old_runtime_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
  app::testing::ShellHarness shell_;
};

// The table runs one message through the outcomes. The three "saved" rows show which forms of a
// place are taken: a plain path, a file URL, whose %20 becomes a blank in the written name, and a
// file URL with the host localhost.
TEST_F(FileCommandsLive, SaveFileAnswersEachDialogOutcome) {
  const Bytes bytes = crypto::random_bytes_or_throw(5'000, "file");
  post("p1", {{"report.bin", bytes}});
  post("p2", {{"other.bin", bytes_of("x")}});
  hand_over();
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);

  struct Row {
    const char* name;
    // The two refused lookups, index 1 of a message with one file and a room the message is not
    // in, have no answer queued: they must fail before a dialog is opened.
    std::optional<platform::DialogChoice> answer;  // none: no dialog is expected
    std::string message;
    std::uint32_t index;
    std::string room;
    std::string result;  // "saved", "cancelled" or the error text
    fs::path written;
  };
  const Row rows[] = {
      {"a path", chosen((out / "a.bin").string()), "p1", 0, std::string(kRoom), "saved", out / "a.bin"},
      {"a file URL", chosen("file://" + (out / "with%20blank.bin").string()), "p1", 0, std::string(kRoom),
       "saved", out / "with blank.bin"},
      {"a localhost file URL", chosen("file://localhost" + (out / "c.bin").string()), "p1", 0,
       std::string(kRoom), "saved", out / "c.bin"},
      {"cancelled", platform::DialogChoice{true, {}}, "p1", 0, std::string(kRoom), "cancelled", {}},
      {"a URL that is not a file",
       chosen("sftp://host/x.bin"),
       "p1",
       0,
       std::string(kRoom),
       "the chosen place could not be used: sftp://host/x.bin is not a file on this computer",
       {}},
      {"an index past the last file",
       std::nullopt,
       "p1",
       1,
       std::string(kRoom),
       "that file is no longer available",
       {}},
      {"a message of another room",
       std::nullopt,
       "p1",
       0,
       "elsewhere",
       "that message is not in this room",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken for each row, because the harness's list grows through the whole loop. The difference
    // must be 1 for a row with an answer and 0 for one without.
    const auto dialogs_before = shell_.dialogs.opened().size();
    if (row.answer) shell_.dialogs.queue(row.answer);
    auto result = call("save_file", row.message, row.index, row.room);
    if (row.result == "saved" || row.result == "cancelled") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(json::write(*result), json::write(json::Value(row.result)));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.result);
    }
    EXPECT_EQ(shell_.dialogs.opened().size(), dialogs_before + (row.answer ? 1 : 0));
    if (!row.written.empty()) {
      EXPECT_EQ(read_file(row.written), bytes);
    }
  }
  // The first entry stems from the first row and shows that the dialog was opened for the command
  // under the file's own name.
  EXPECT_EQ(shell_.dialogs.opened().front(), "save_file report.bin");
  // The plain file is only where it was put.
  EXPECT_TRUE(files_named(dir_.path() / "b", "report.bin").empty());
}

// save_file is started with dispatch and not with call, since call would block until the dialog is
// answered and the test could do nothing in between.
TEST_F(FileCommandsLive, ADialogClosingWithoutAnAnswerLeavesTheLockFree) {
  post("p1", {{"report.bin", bytes_of("hello")}});
  hand_over();
  // The dialog stays open while another command takes the lock.
  std::promise<app::CommandResult> answer;
  auto answered = answer.get_future();
  app::dispatch(*shell_.handle, "save_file",
                object_of({{"room", std::string(kRoom)}, {"message", "p1"}, {"index", 0}}),
                [&answer](app::CommandResult r) { answer.set_value(std::move(r)); });
  while (shell_.dialogs.opened().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A refusal is enough here: md_file can only answer if it got its turn while the dialog was
  // open. Had save_file held the lock, call would have thrown after its 60 seconds.
  auto other = call("md_file", "p1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "that is not a markdown file");
  // An empty answer stands for a dialog that went away with neither a choice nor a cancel, which
  // save_file must report as an error and not as "cancelled".
  ASSERT_TRUE(shell_.dialogs.answer_open(std::nullopt));
  auto result = answered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the save dialog closed unexpectedly");
}

// The file is fetched under a Forever rule first, then the relay is killed, so the bytes that
// save_file writes can only come from the copy B kept.
TEST_F(FileCommandsLive, SaveFileFromAKeptCopyWithTheRelayStopped) {
  const Bytes bytes = crypto::random_bytes_or_throw(70'000, "file");
  post("p1", {{"kept.bin", bytes}});
  keep_files(files::KeepTime::Forever);
  hand_over();
  auto fetched = call("fetch_file", "p1");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  relay_->kill_hard();
  shell_.dialogs.queue(chosen((dir_.path() / "saved.bin").string()));
  auto saved = call("save_file", "p1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(dir_.path() / "saved.bin"), bytes);
  // The kept copy stays sealed.
  const std::string ref = store::message_files(store(), "p1").value()[0].file_ref;
  const fs::path kept = files::kept_file_path(store(), kRoom, ref).value();
  // The bytes on disk must differ from the plain ones, although the save above gave the plain ones
  // back: opening the copy for a save does not replace it.
  EXPECT_NE(read_file(kept), bytes);
}

// The file has 4 MiB (4,194,304 bytes) and the proxy cuts the line after 2 MiB. The second save
// may bring less than 3 MiB through the proxy; a download from the start would need at least 4 MiB
// and fail the last check.
TEST_F(FileCommandsLive, ASaveCutAtHalfResumes) {
  const Bytes bytes = crypto::random_bytes_or_throw(4u << 20, "file");
  post("p1", {{"big.bin", bytes}});
  keep_files(files::KeepTime::Days0);
  net::live::TcpProxy proxy(relay_->port());
  ASSERT_NO_FATAL_FAILURE(hand_over_through(proxy.address()));

  const fs::path dest = dir_.path() / "big.bin";
  proxy.cut_to_client_after(2u << 20);
  shell_.dialogs.queue(chosen(dest.string()));
  auto cut = call("save_file", "p1");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("the file could not be downloaded: ")) << cut.error();
  // The part that did arrive must not show up under the chosen name, where it could be taken for
  // the whole file.
  EXPECT_FALSE(fs::exists(dest));

  // The proxy's counter includes the first attempt, so the second is measured as a difference.
  const auto before = proxy.sent_to_client();
  shell_.dialogs.queue(chosen(dest.string()));
  auto resumed = call("save_file", "p1");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_LT(proxy.sent_to_client() - before, static_cast<std::int64_t>(3u << 20)) << "only the rest was sent";
}

TEST_F(FileCommandsLive, AskOtherDevicesRecordsOnlyWhatTheRelayTook) {
  post("p1", {{"lost.bin", bytes_of("gone")}});
  hand_over();
  auto asked = call("ask_other_devices", "p1");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(json::write(*asked), "\"asked\"");
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  const std::string ref = store::message_files(store(), "p1").value()[0].file_ref;
  EXPECT_TRUE(store::file_asked_at(store(), kRoom, ref).value());

  // The record of the first ask is removed so that the check after the second can tell something:
  // left in place, it would look as if the failed ask had been recorded.
  ASSERT_TRUE(store::clear_file_ask(store(), kRoom, ref));
  relay_->kill_hard();
  client().mark_dead();
  auto refused = call("ask_other_devices", "p1");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(store::file_asked_at(store(), kRoom, ref).value()) << "the failed ask was left recorded";
  // Still the one event of the first ask: a refused ask changes nothing and announces nothing.
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
}

TEST_F(FileCommandsLive, FetchFileRefusesAFileOnItsWayAndTwoAtOnceAskOnce) {
  post("p1", {{"queued.bin", bytes_of("queued")}});
  post("p2", {{"twice.bin", crypto::random_bytes_or_throw(300'000, "file")}});
  keep_files(files::KeepTime::Forever);
  hand_over();
  // The device files pass queues both for the exchange.
  EXPECT_TRUE(net::fetch_device_files(client()).empty());
  // Both files wait in pending_moves now, and that alone makes fetch_file refuse p1, though no
  // byte of it is on its way yet.
  ASSERT_EQ(client().pending_moves.size(), 2u);
  auto on_its_way = call("fetch_file", "p1");
  ASSERT_FALSE(on_its_way);
  EXPECT_EQ(on_its_way.error(), "queued.bin is being fetched already; it is kept as soon as it is here");
  // p2 was queued by the same pass. Without emptying the list both fetches below would be refused
  // like p1.
  client().pending_moves.clear();

  // The second is kept already, or told the first is fetching it.
  const std::uint64_t requests = client().next_id();
  auto first = std::async(std::launch::async, [&] { return call("fetch_file", "p2"); });
  auto second = std::async(std::launch::async, [&] { return call("fetch_file", "p2"); });
  // The outcome depends on timing. If the later call comes during the download it gets the error
  // and saved ends at 1; if it comes afterwards it finds the kept copy and saved ends at 2. Both
  // are right, so only the lower bound is checked.
  int saved = 0;
  for (auto* result : {&first, &second}) {
    auto answer = result->get();
    if (!answer) {
      EXPECT_EQ(answer.error(), "twice.bin is being fetched already; it is kept as soon as it is here");
      continue;
    }
    EXPECT_EQ(json::write(*answer), "\"saved\"");
    ++saved;
  }
  EXPECT_GE(saved, 1);
  EXPECT_EQ(client().next_id() - requests, 1u) << "one fileGet";
  const std::string ref = store::message_files(store(), "p2").value()[0].file_ref;
  EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
      store::file_keep_state(store(), kRoom, ref).value().value));
}

// Here the refusal is tested with the download under way in the exchange, where the test before
// had it waiting in the queue.
TEST_F(FileCommandsLive, FetchFileRefusesAFileTheExchangeIsDownloading) {
  post("p1", {{"held.bin", crypto::random_bytes_or_throw(300'000, "file")}});
  keep_files(files::KeepTime::Forever);
  net::live::TcpProxy proxy(relay_->port());
  ASSERT_NO_FATAL_FAILURE(hand_over_through(proxy.address()));
  EXPECT_TRUE(net::fetch_device_files(client()).empty());
  ASSERT_EQ(client().pending_moves.size(), 1u);

  // The exchange takes the download and the proxy holds its bytes.
  proxy.hold_to_client(true);
  // The exchange cannot finish while the proxy holds its bytes, so it runs on a thread of its own.
  auto exchange = std::async(std::launch::async, [this] { app::exchange_with_own_devices(*shell_.handle); });
  // The wait ends as soon as the proxy holds something. The 20 seconds only bound a run in which
  // the download never starts, which the assertion then reports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!proxy.holding() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(proxy.holding()) << "the exchange's download never reached the proxy";
  auto under_way = call("fetch_file", "p1");
  ASSERT_FALSE(under_way);
  EXPECT_EQ(under_way.error(), "held.bin is being fetched already; it is kept as soon as it is here");
  // The bytes are let go before get(), which would otherwise wait for an exchange that cannot end.
  proxy.hold_to_client(false);
  exchange.get();

  auto timeline =
      shell_.call("messages", object_of({{"room", std::string(kRoom)}}), std::chrono::seconds(60));
  ASSERT_TRUE(timeline && *timeline);
  // Stays empty if p1 is not in the timeline, so a missing message fails the comparison as well as
  // a wrong state.
  std::optional<std::string> state;
  for (const json::Value& row : *(*timeline)->if_array())
    if (*row.find("id")->if_string() == "p1")
      state = *row.find("files")->if_array()->front().find("state")->if_string();
  EXPECT_EQ(state, "kept");
}

// A download that the line holds back holds no other command up: `rooms`
// answers at once, and a second fetch of the file is told it is on its way.
TEST_F(FileCommandsLive, AHeldDownloadLeavesTheOtherCommandsFree) {
  post("p1", {{"slow.bin", crypto::random_bytes_or_throw(300'000, "file")}});
  post("p2", {{"slow.png", bytes_of("\x89PNG\r\n\x1a\na picture on a slow line")}}, "image/png");
  keep_files(files::KeepTime::Forever);
  net::live::TcpProxy proxy(relay_->port());
  ASSERT_NO_FATAL_FAILURE(hand_over_through(proxy.address()));

  struct Row {
    const char* command;
    const char* message;
    const char* name;
  };
  // Both commands that download are tried, and the second request is a fetch_file in each row, so
  // a picture being loaded for display must block a fetch of the same file too.
  const Row rows[] = {{"fetch_file", "p1", "slow.bin"}, {"photo_data", "p2", "slow.png"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // Only the file's own connection is held; the relay's socket passes.
    proxy.hold_to_client(true);
    auto held = std::async(std::launch::async, [&] { return call(row.command, row.message); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!proxy.holding() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(proxy.holding()) << "the download never reached the proxy";
    // The harness is called directly with 5 seconds, not through call: a command stuck behind the
    // download then gives an empty result to check, in place of an exception after a minute.
    auto rooms = shell_.call("rooms", json::Object{}, std::chrono::seconds(5));
    auto again = shell_.call(
        "fetch_file", object_of({{"room", std::string(kRoom)}, {"message", row.message}, {"index", 0}}),
        std::chrono::seconds(5));
    // Released before the checks, because a failed ASSERT leaves the loop body and the destructor
    // of `held` waits for its thread, which needs the held bytes to finish.
    proxy.hold_to_client(false);
    EXPECT_TRUE(rooms && *rooms) << "rooms waited for the download";
    ASSERT_TRUE(again) << "a second fetch waited for the download";
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error(),
              std::string(row.name) + " is being fetched already; it is kept as soon as it is here");
    auto answer = held.get();
    ASSERT_TRUE(answer) << answer.error();
    const std::string ref = store::message_files(store(), row.message).value()[0].file_ref;
    EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
        store::file_keep_state(store(), kRoom, ref).value().value));
  }
}

// A picture whose message is deleted while it downloads is neither shown
// nor cached, whether it is fetched directly or kept first.
TEST_F(FileCommandsLive, APictureDeletedDuringItsDownloadIsNeitherShownNorCached) {
  post("p1", {{"direct.png", bytes_of("\x89PNG\r\n\x1a\nfetched directly")}}, "image/png");
  post("p2", {{"kept.png", bytes_of("\x89PNG\r\n\x1a\nkept first")}}, "image/png");
  net::live::TcpProxy proxy(relay_->port());
  ASSERT_NO_FATAL_FAILURE(hand_over_through(proxy.address()));

  struct Row {
    const char* name;
    const char* message;
    std::optional<files::KeepTime> rule;
  };
  // The order of the rows matters: the rule set for the second stays in the store, so the row
  // without a rule has to run first.
  const Row rows[] = {{"no keep rule", "p1", std::nullopt}, {"kept forever", "p2", files::KeepTime::Forever}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.rule) {
      // The store is in the app state by now and shared with the commands' threads, so it is
      // changed under the lock. The braces give the lock back before photo_data is started.
      app::CoreLock lock = app::lock_app_state(*shell_.state->core());
      ASSERT_TRUE(files::set_keep_time(store(), files::FileKind::Photo, *row.rule));
    }
    proxy.hold_to_client(true);
    auto held = std::async(std::launch::async, [&] { return call("photo_data", row.message); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!proxy.holding() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(proxy.holding()) << "the download never reached the proxy";
    {
      // Getting this lock is part of the test: the download is under way at this moment and must
      // not be holding it. The deletion is complete before the bytes are released, so the command
      // meets a deleted message when it returns from the download.
      app::CoreLock lock = app::lock_app_state(*shell_.state->core());
      ASSERT_TRUE(store::delete_message_content(store(), row.message));
    }
    proxy.hold_to_client(false);
    auto answer = held.get();
    ASSERT_FALSE(answer) << "the deleted picture was shown";
    EXPECT_EQ(answer.error(), "that message was deleted");
    // The picture cache belongs to the window state, which has a mutex apart from the core lock.
    // It must be empty after each row, so neither way of loading may have added an entry.
    std::lock_guard window(shell_.state->window_mutex);
    EXPECT_TRUE(shell_.state->window.pictures.entries.empty());
  }
}

// A file saved where the person chose stays saved when its message is
// deleted while it downloads.
TEST_F(FileCommandsLive, AFileDeletedDuringItsSaveStaysSaved) {
  // The same race as for pictures, with the opposite result: the deletion lands while the bytes
  // are held, yet save_file answers "saved" and the whole file is at the chosen place.
  const Bytes bytes = bytes_of("saved all the same");
  post("p1", {{"list.txt", bytes}});
  net::live::TcpProxy proxy(relay_->port());
  ASSERT_NO_FATAL_FAILURE(hand_over_through(proxy.address()));
  const fs::path place = dir_.path() / "saved.txt";
  shell_.dialogs.queue(chosen(place.string()));
  proxy.hold_to_client(true);
  auto held = std::async(std::launch::async, [&] { return call("save_file", "p1"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!proxy.holding() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(proxy.holding()) << "the download never reached the proxy";
  {
    app::CoreLock lock = app::lock_app_state(*shell_.state->core());
    ASSERT_TRUE(store::delete_message_content(store(), "p1"));
  }
  proxy.hold_to_client(false);
  auto answer = held.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::write(*answer), json::write(json::Value("saved")));
  EXPECT_EQ(read_file(place), bytes);
}

TEST_F(FileCommandsLive, PhotoDataRefusesAPictureOverTheLimitBeforeAnyRequest) {
  // One byte over the limit, the smallest size that must be refused. The content is all zeros and
  // no picture at all, so the error about the size also shows that the content was not looked at
  // first.
  post("p1", {{"huge.png", Bytes(static_cast<std::size_t>(app::commands::kPictureSizeLimit) + 1, 0)}},
       "image/png");
  post("p2", {{"small.png", bytes_of("\x89PNG\r\n\x1a\nsmall")}}, "image/png");
  RewriteProxy proxy(relay_->port());
  ASSERT_NO_FATAL_FAILURE(hand_over_through(proxy.address()));

  auto refused = call("photo_data", "p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "huge.png: file larger than 20 MB");
  // Checked before p2 is asked for, and the count of 1 further down covers both calls, so p1
  // cannot have caused a request later either.
  EXPECT_TRUE(proxy.requests_of("fileGet").empty());
  EXPECT_TRUE(download_folders(runtime_).empty());
  // The proxy sees the fileGet of a picture within the limit.
  auto shown = call("photo_data", "p2");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(proxy.requests_of("fileGet").size(), 1u);
}

TEST_F(FileCommandsLive, PhotoDataAskedTwiceFetchesOnceAndLeavesNoFolder) {
  // A PNG signature is enough for the picture kind of the name and type.
  const Bytes png = bytes_of("\x89PNG\r\n\x1a\nrest of the picture");
  post("p1", {{"cat.png", png}}, "image/png");
  post("p2", {{"phone.heic", bytes_of("not cleaned")}});
  hand_over();
  // Two rounds may raise the id by only 1: the first downloads the picture and the second is
  // answered from the window's cache.
  const std::uint64_t requests = client().next_id();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto data = call("photo_data", "p1");
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data->if_string(), "data:image/png;base64," + app::checks::to_base64(png));
  }
  EXPECT_EQ(client().next_id() - requests, 1u) << "one fileGet";
  // The post gave this file the default type application/octet-stream, and with the name
  // phone.heic that does not make it a picture.
  auto heic = call("photo_data", "p2");
  ASSERT_FALSE(heic);
  EXPECT_EQ(heic.error(), "that is not a picture");
  EXPECT_TRUE(download_folders(runtime_).empty());
  EXPECT_TRUE(files_named(dir_.path() / "b", "cat.png").empty());

  // A failed fetch leaves no folder either.
  shell_.state->window.pictures = {};
  relay_->kill_hard();
  client().mark_dead();
  auto failed = call("photo_data", "p1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(download_folders(runtime_).empty());
}

TEST_F(FileCommandsLive, MdFileGivesTextAndRefusesTheRestBeforeAnyRequest) {
  post("p1", {{"notes.md", bytes_of("# Title\r\n\xef\xbb\xbfkept as it is")}});
  post("p2", {{"notes.txt", bytes_of("plain")}});
  post("p3", {{"bad.md", bytes_of("caf\xe9")}});
  // The limit is 2 MiB, which is 2,097,152 bytes, and it is inclusive: p5 has exactly that and is
  // given out, while p4 has one byte more and is refused.
  post("p4", {{"huge.md", Bytes(2'097'153, 'a')}});
  post("p5", {{"limit.md", Bytes(2'097'152, 'a')}});
  hand_over();
  struct Row {
    const char* message;
    std::string result;  // the text, or the error after "!"
    bool requests;
  };
  // The last column follows from what can be known beforehand. Name and size are in the message,
  // so p2 and p4 are refused without a request. That p3 is not UTF-8 (0xE9 opens a three-byte
  // sequence and nothing follows) shows only once it is downloaded. p1 must keep its CRLF and the
  // byte order mark in mid-text.
  const Row rows[] = {
      {"p1", "# Title\r\n\xef\xbb\xbfkept as it is", true},
      {"p2", "!that is not a markdown file", false},
      {"p3", "!bad.md is not UTF-8 text", true},
      {"p4", "!huge.md: the markdown file is larger than 2 MB", false},
      {"p5", std::string(2'097'152, 'a'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // An id that has not moved after the call means that the command sent nothing.
    const std::uint64_t before = client().next_id();
    auto result = call("md_file", row.message);
    if (row.result.starts_with("!")) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.result.substr(1));
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result->if_string(), row.result);
    }
    EXPECT_EQ(client().next_id() != before, row.requests);
    EXPECT_TRUE(download_folders(runtime_).empty());
  }
}

// The relay forgets files after 3 s here.
class FileCommandsForgottenLive : public FileCommandsLive {
 protected:
  std::vector<std::string> relay_flags() const override { return {"--file-keep-ms", "3000"}; }
};

TEST_F(FileCommandsForgottenLive, SavingAFileTheRelayExpiredSaysSo) {
  post("p1", {{"old.bin", bytes_of("old")}});
  hand_over();
  // The wait starts after the upload, so the file is at least 3.5 seconds old when it is asked
  // for, half a second past the relay's 3,000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(3'500));
  shell_.dialogs.queue(chosen((dir_.path() / "old.bin").string()));
  auto result = call("save_file", "p1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the server no longer has it");
  // The place was chosen, but a failed download must not leave an empty or partial file there.
  EXPECT_FALSE(fs::exists(dir_.path() / "old.bin"));
}

}  // namespace
}  // namespace nolvane::e2e
