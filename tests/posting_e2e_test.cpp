// The posting commands through the dispatcher against a real nolvane-relay:
// A1's client sits in the test shell's app state and posts into a room with
// B1 and one of A's agents; B1 reads what arrived with its own sync passes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands/attachments.h"
#include "app/commands/posting.h"
#include "app/commands/room_messages.h"
#include "app/errors/error_path.h"
#include "app/testing/shell_harness.h"
#include "core/files/keep_times.h"
#include "core/files/picture_clean.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using namespace std::chrono_literals;
using app::testing::object_of;
namespace fs = std::filesystem;

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes picture(std::string_view name) {
  const Bytes bytes = file_bytes(fs::path(NOLVANE_SOURCE_DIR) / "tests/fixtures/pictures" / name);
  if (bytes.empty()) throw std::runtime_error(fmt::format("missing fixture {}", name));
  return bytes;
}

// The smallest header the picture detector takes for a BMP, then pixels.
Bytes bmp() {
  return concat(Bytes{'B', 'M', 30, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0}, Bytes(12, 0x7f));
}

bool holds(BytesView hay, BytesView needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

json::Value no_mentions() { return json::Value(json::Array{}); }

json::Value handles(std::initializer_list<const char*> texts) {
  json::Array out;
  for (const char* text : texts) out.push_back(json::Value(text));
  return json::Value(std::move(out));
}

class PostingLive : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_unique<ThreeDevices>();
    agent_ = new_agent(t_->server(), t_->folder() / "a1", "agent", a1(), kAgent, "desk-a1b2c3");
    publish_key_packages(agent_, 1);
    t_->passes({&a1(), &b1()});
    t_->open_room(a1(), kPorch, "Porch");
    t_->add(a1(), kPorch, {&b1(), &agent_});
    t_->pass_until({&b1()}, [&] { return t_->joined(b1(), kPorch); }, "B1's join");
    files_ = t_->folder() / "picked";
    fs::create_directories(files_);
  }

  Member& a1() { return t_->a1_; }
  Member& b1() { return t_->b1_; }

  // A1's client goes into the app state, connected.
  void hand_over() {
    core().device.emplace(std::move(*a1().client));
    core().connection_up = true;
  }
  app::CoreState& core() { return shell_.state->core()->state; }
  RelayClient& client() { return *core().device; }
  Store& a_store() { return *net::store_of(client(), "the test").value(); }

  app::CommandResult call(std::string_view name, const json::Value& args) {
    auto result = shell_.call(name, args, std::chrono::seconds(120));
    if (!result) throw std::runtime_error(std::string(name) + " did not answer");
    return std::move(*result);
  }
  // Each waits for the room's sender to end, so that the test may use A1's
  // store without the state lock afterwards. A send takes the files pending
  // now, as Enter does.
  app::CommandResult send(std::string_view text, json::Value mentions = no_mentions()) {
    return send_files(text, pending_ids(), std::move(mentions));
  }
  app::CommandResult send_files(std::string_view text, const std::vector<std::string>& ids,
                                json::Value mentions = no_mentions()) {
    json::Array files;
    for (const std::string& id : ids) files.emplace_back(id);
    auto result = call("send_with_attachments", object_of({{"room", std::string(kPorch)},
                                                           {"text", std::string(text)},
                                                           {"mentions", mentions},
                                                           {"files", json::Value(std::move(files))}}));
    wait_for_senders();
    return result;
  }
  app::CommandResult post(std::string_view text, json::Value mentions = no_mentions()) {
    auto result = post_unwaited(text, std::move(mentions));
    wait_for_senders();
    return result;
  }
  app::CommandResult post_unwaited(std::string_view text, json::Value mentions = no_mentions()) {
    return call(
        "post",
        object_of({{"room", std::string(kPorch)}, {"text", std::string(text)}, {"mentions", mentions}}));
  }
  void wait_for_senders() {
    for (int look = 0; look < 6000; ++look) {
      if (app::lock_app_state(*shell_.state->core())->rooms_sending.empty()) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the room's sender did not end");
  }

  // Writes the files and puts them in the room's pending list in order.
  void pend(const std::vector<std::pair<std::string, Bytes>>& files) {
    auto refused = pend_refused(files);
    if (!refused.empty()) throw std::runtime_error("pending: " + refused.front());
  }
  // The same, giving the refusals of the addition.
  std::vector<std::string> pend_refused(const std::vector<std::pair<std::string, Bytes>>& files) {
    std::vector<fs::path> paths;
    for (const auto& [name, bytes] : files) {
      paths.push_back(files_ / name);
      write_file(paths.back(), bytes);
    }
    std::lock_guard window(shell_.state->window_mutex);
    return app::add_pending_attachments(shell_.state->window, kPorch, paths, app::detect_picture_kind).errors;
  }
  std::vector<std::string> pending_ids() {
    std::lock_guard window(shell_.state->window_mutex);
    std::vector<std::string> ids;
    for (const auto& entry : shell_.state->window.pending[std::string(kPorch)]) ids.push_back(entry.id);
    return ids;
  }
  std::vector<std::string> pending_names() {
    std::lock_guard window(shell_.state->window_mutex);
    std::vector<std::string> names;
    for (const auto& entry : shell_.state->window.pending[std::string(kPorch)]) names.push_back(entry.name);
    return names;
  }

  // The regular files in A1's kept-files folder of the room.
  std::vector<fs::path> kept_copies() {
    const fs::path folder = files::kept_file_path(a_store(), kPorch, "x").value().parent_path();
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.is_regular_file()) found.push_back(entry.path());
    return found;
  }

  std::vector<app::rows::MessageView> timeline(Store& store) {
    auto rows = app::commands::room_message_rows(store, kPorch);
    if (!rows) throw std::runtime_error("timeline: " + rows.error());
    std::vector<app::rows::MessageView> posts;
    for (auto& row : *rows)
      if (row.kind == "message") posts.push_back(std::move(row));
    return posts;
  }

  // B1 reads the room; its posts by A.
  std::vector<app::rows::MessageView> at_b() {
    t_->pass(b1());
    return timeline(b1().store());
  }

  std::unique_ptr<ThreeDevices> t_;
  Member agent_;
  fs::path files_;  // the picked files, outside every device's folder
  app::testing::ShellHarness shell_;
};

TEST_F(PostingLive, AMentionOfBAndOfAnOwnAgentArrivesOnceWithMeForB) {
  hand_over();
  auto posted = post("hello @bob and @helper", handles({"bob.042", "agent:0123456789ab"}));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(json::write(*posted), "null");
  // Once queued, once the room took it, and once the room was read.
  EXPECT_EQ(shell_.events.payloads("changed").size(), 3u);
  EXPECT_TRUE(shell_.events.payloads("attachments").empty());

  const auto posts = at_b();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].text, "hello @bob and @helper");
  ASSERT_EQ(posts[0].mentions.size(), 2u);
  EXPECT_EQ(posts[0].mentions[0].index, 0u);
  EXPECT_TRUE(posts[0].mentions[0].me);
  EXPECT_EQ(posts[0].mentions[1].index, 1u);
  EXPECT_FALSE(posts[0].mentions[1].me);
  EXPECT_EQ(timeline(a_store()).at(0).delivery, "sent");
}

TEST_F(PostingLive, AMentionThatDoesNotResolvePostsNothing) {
  hand_over();
  struct Row {
    const char* name;
    json::Value mentions;
    std::string error;
  };
  const Row rows[] = {
      {"no such member", handles({"bob.042", "nobody.1"}), "no member is named nobody.1"},
      {"an agent handle of the wrong form", handles({"agent:XYZ"}), "that agent's handle is not valid"},
      {"an agent that is not in the room", handles({"agent:0123456789ac"}), "that agent is not in this room"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = post("hi", row.mentions);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), row.error);
  }
  EXPECT_TRUE(timeline(a_store()).empty());
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
}

TEST_F(PostingLive, FilesArriveCleanedAndTypedAndLeaveThePendingList) {
  hand_over();
  const Bytes jpeg = picture("jpeg_exif_orientation6.jpg");
  const Bytes clean_jpeg = picture("jpeg_exif_orientation6.clean.jpg");
  const Bytes markdown = to_bytes("# Notes\n");
  const Bytes not_png = to_bytes("plain text, whatever the name says");
  pend({{"IMG_6.JPG", jpeg}, {"notes.MD", markdown}, {"x.png", not_png}, {"scan.bmp", bmp()}});
  // The BMP goes once it is marked.
  {
    std::lock_guard window(shell_.state->window_mutex);
    auto& list = shell_.state->window.pending[std::string(kPorch)];
    app::confirm_pending_attachment_as_file(shell_.state->window, kPorch, list.back().id);
  }
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  shell_.handle->picture_kind = [&](BytesView b) {
    if (std::this_thread::get_id() == caller) ++on_caller;
    return app::detect_picture_kind(b);
  };
  auto sent = send("  \u00a0four files\n");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(on_caller.load(), 0) << "files were looked at on the calling thread";

  // changed, then attachments with the room's remaining (empty) list.
  std::vector<std::string> order;
  for (const auto& event : shell_.events.events())
    if (event.event == "changed" || event.event == "attachments") order.push_back(event.event);
  // The room's sender tells its own changes after.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
            (std::vector<std::string>{"changed", "attachments"}));
  EXPECT_EQ(shell_.events.payloads("attachments").at(0), R"({"room":"porch","pending":[]})");
  EXPECT_TRUE(pending_names().empty());

  const auto posts = at_b();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].text, "four files");
  const auto stored = store::message_files(b1().store(), posts[0].id).value();
  struct Row {
    const char* name;
    const char* type;
    Bytes bytes;
  };
  const Row rows[] = {{"IMG_6.JPG", "image/jpeg", clean_jpeg},
                      {"notes.MD", "text/markdown", markdown},
                      {"x.png", "application/octet-stream", not_png},
                      {"scan.bmp", "application/octet-stream", bmp()}};
  ASSERT_EQ(stored.size(), std::size(rows));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(stored[i].name, rows[i].name);
    EXPECT_EQ(stored[i].mime, rows[i].type);
    EXPECT_EQ(stored[i].size, static_cast<std::int64_t>(rows[i].bytes.size()));
    const fs::path out = t_->folder() / fmt::format("got-{}", i);
    ASSERT_TRUE(net::fetch_room_file(*b1().client, kPorch, out, stored[i]));
    EXPECT_EQ(file_bytes(out), rows[i].bytes);
  }
  // APP0, then the 36-byte orientation block, then the picture's own segments.
  const auto orientation = files::exif_orientation_block(6);
  ASSERT_GT(clean_jpeg.size(), 20u + orientation.size());
  EXPECT_EQ(Bytes(clean_jpeg.begin() + 20, clean_jpeg.begin() + 20 + 36),
            Bytes(orientation.begin(), orientation.end()));

  // Nothing of the picture, plain or cleaned, lies anywhere under A1's folder.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(t_->folder() / "a1", ec)) {
    if (!entry.is_regular_file()) continue;
    const Bytes content = file_bytes(entry.path());
    EXPECT_FALSE(holds(content, Bytes(clean_jpeg.begin() + 40, clean_jpeg.end() - 2))) << entry.path();
  }
}

// Posts queued behind a post whose file waits are sealed once, in order,
// when the file is up: sealed at Enter too, the generations of the first
// sealing would never be sent, and past the ratchet's reach a receiver
// could not read the room any more.
TEST_F(PostingLive, PostsBehindAPostWithAFileAreSealedOnceWhenItsFileIsUp) {
  hand_over();
  constexpr int kBehind = 5;
  struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Stopped() { ::kill(pid, SIGCONT); }
  };
  {
    Stopped stopped(t_->relay().pid());
    pend({{"one.txt", to_bytes("first file")}});
    json::Array files;
    for (const std::string& id : pending_ids()) files.emplace_back(id);
    auto sent = call("send_with_attachments", object_of({{"room", std::string(kPorch)},
                                                         {"text", std::string("with a file")},
                                                         {"mentions", no_mentions()},
                                                         {"files", json::Value(std::move(files))}}));
    ASSERT_TRUE(sent) << sent.error();
    for (int i = 0; i < kBehind; ++i) {
      auto posted = post_unwaited(fmt::format("behind {}", i));
      ASSERT_TRUE(posted) << posted.error();
    }
    app::CoreLock lock = app::lock_app_state(*shell_.state->core());
    const auto rows = store::waiting_outbox_rows(a_store(), kPorch).value();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kBehind + 1));
    for (const auto& row : rows) EXPECT_TRUE(row.bytes.empty()) << "sealed at Enter: " << row.local_id;
  }
  wait_for_senders();
  for (const auto& m : timeline(a_store())) EXPECT_EQ(m.delivery, "sent") << m.text;
  const auto posts = at_b();
  ASSERT_EQ(posts.size(), static_cast<std::size_t>(kBehind + 1));
  EXPECT_EQ(posts.front().text, "with a file");
  for (int i = 0; i < kBehind; ++i) EXPECT_EQ(posts[i + 1].text, fmt::format("behind {}", i));
}

TEST_F(PostingLive, AFailedFileLeavesThePendingListAndNoKeptCopies) {
  hand_over();
  pend({{"a.txt", to_bytes("one")},
        {"b.txt", to_bytes("two")},
        {"c.txt", to_bytes("three")},
        {"d.txt", to_bytes("four")},
        {"e.txt", to_bytes("five")}});
  const std::vector<std::string> five = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  // The third file goes while the first is being sent.
  std::once_flag once;
  shell_.handle->picture_kind = [&](BytesView b) {
    std::call_once(once, [&] { fs::remove(files_ / "c.txt"); });
    return app::detect_picture_kind(b);
  };
  auto failed = send("five");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "c.txt could not be read: No such file or directory");
  EXPECT_EQ(pending_names(), five);
  EXPECT_TRUE(kept_copies().empty());
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
  EXPECT_TRUE(shell_.events.payloads("attachments").empty());

  // An unmarked BMP among them fails the same way, after the files before it went up.
  shell_.handle->picture_kind = app::detect_picture_kind;
  write_file(files_ / "c.txt", bmp());
  auto unmarked = send("five");
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error(), "c.txt is a BMP picture nolvane cannot clean yet; send it as a file first");
  EXPECT_EQ(pending_names(), five);
  EXPECT_TRUE(kept_copies().empty());
  EXPECT_TRUE(timeline(a_store()).empty());
}

// A relay that refuses a file, or then the post, fails the post after it
// was taken: "Not sent" with the refusal, its kept copies gone, nothing at B.
TEST_F(PostingLive, ARefusalOfAFileOrOfItsPostFailsThePostAndForgetsItsCopies) {
  const struct Row {
    const char* op;
    const char* reason;
  } rows[] = {{"fileStart", "a.txt could not be sent: the server refused: the file is too large"},
              {"send", "the file is too large"}};
  RewriteProxy proxy(t_->relay().port());
  std::string refused_op;
  std::mutex refused_mutex;
  proxy.set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    std::lock_guard hold(refused_mutex);
    if (request_op(request) != refused_op) return std::nullopt;
    if (refused_op == "fileStart") return refusal_of(answer, "the file is too large");
    // A room's refusal of an entry.
    json::Value refused;
    refused.set("t", "re");
    refused.set("id", *answer.find("id"));
    refused.set("refused", "the file is too large");
    return json::write(refused);
  });
  // A refused entry never reaches the room, or reading it would settle the post.
  proxy.set_request_rule([&](const json::Value& request) -> std::optional<std::string> {
    std::lock_guard hold(refused_mutex);
    if (refused_op != "send" || request_op(request) != "send") return std::nullopt;
    json::Value elsewhere = request;
    elsewhere.set("room", "nowhere");
    return json::write(elsewhere);
  });
  t_->speak_through(a1(), proxy.address());
  hand_over();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    {
      std::lock_guard hold(refused_mutex);
      refused_op = row.op;
    }
    pend({{"a.txt", to_bytes("one")}, {"b.txt", to_bytes("two")}});
    auto sent = send(row.op);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(pending_names().empty());
    const auto failed = outbox::failed_outbox_messages(a_store(), kPorch).value();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].failed_reason, row.reason);
    EXPECT_EQ(timeline(a_store()).back().delivery, "failed");
    EXPECT_TRUE(kept_copies().empty());
    EXPECT_TRUE(at_b().empty());
    ASSERT_TRUE(
        call("forget_failed_post", object_of({{"room", std::string(kPorch)}, {"id", failed[0].local_id}})));
  }
}

TEST_F(PostingLive, AFileDroppedDuringASendStaysPending) {
  hand_over();
  pend({{"a.txt", to_bytes("one")}, {"b.txt", to_bytes("two")}});
  write_file(files_ / "late.txt", to_bytes("late"));
  std::once_flag once;
  shell_.handle->picture_kind = [&](BytesView b) {
    std::call_once(once, [&] {
      std::lock_guard window(shell_.state->window_mutex);
      (void)app::add_pending_attachments(shell_.state->window, kPorch, {files_ / "late.txt"},
                                         app::detect_picture_kind);
    });
    return app::detect_picture_kind(b);
  };
  // Only white space: the files go with an empty text.
  auto sent = send(" \t ");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(pending_names(), std::vector<std::string>{"late.txt"});
  const auto payload = json::parse(shell_.events.payloads("attachments").at(0)).value();
  const auto* list = payload.find("pending")->if_array();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(*(*list)[0].find("name")->if_string(), "late.txt");
  const auto posts = at_b();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].text, "");
  EXPECT_EQ(posts[0].files.size(), 2u);
}

// The limits are told when files are attached; a file that grew past the
// size limit or went away since is refused at the post, before any upload.
TEST_F(PostingLive, CountAndSizeLimits) {
  hand_over();
  std::vector<std::pair<std::string, Bytes>> many;
  for (int i = 0; i < 33; ++i) many.emplace_back(fmt::format("f{}.txt", i), to_bytes("x"));
  EXPECT_EQ(pend_refused(many), std::vector<std::string>{"at most 32 files can be sent in one message"});
  EXPECT_TRUE(pending_names().empty());
  EXPECT_EQ(pend_refused({{"over.bin", Bytes(app::commands::kMaxPostFileBytes + 1, 0x41)}}),
            std::vector<std::string>{"over.bin: file larger than 20 MB"});
  EXPECT_TRUE(pending_names().empty());

  // A file that grew, went away or cannot be opened since it was attached
  // is refused for the person to mend, before anything of the message goes
  // and before any connect (the relay is stopped); it stays pending. The
  // lease of another holder keeps a present regular file from opening.
  std::signal(SIGIO, SIG_IGN);  // the lease's break is told to its holder, this process
  int leased = -1;
  struct Changed {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> refused;
  };
  const Changed changes[] = {
      {"grown",
       [&] { fs::resize_file(files_ / "grown.bin", app::commands::kMaxPostFileBytes + 1); },
       {"grown.bin: file larger than 20 MB"}},
      {"gone",
       [&] { fs::remove(files_ / "grown.bin"); },
       {"grown.bin could not be read: No such file or directory"}},
      {"held by another",
       [&] {
         leased = ::open((files_ / "grown.bin").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::fcntl(leased, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
       },
       {"grown.bin could not be read: Resource temporarily unavailable"}},
  };
  for (const auto& row : changes) {
    SCOPED_TRACE(row.name);
    pend({{"fine.txt", to_bytes("fine")}, {"grown.bin", to_bytes("small")}});
    row.change();
    core().connection_up = false;
    ::kill(t_->relay().pid(), SIGSTOP);
    auto over = send("words");
    ::kill(t_->relay().pid(), SIGCONT);
    core().connection_up = true;
    if (leased >= 0) ::close(std::exchange(leased, -1));
    ASSERT_TRUE(over) << over.error();
    const json::Value answer = over->value();
    std::vector<std::string> refused;
    for (const auto& text : *answer.find("refused")->if_array()) refused.push_back(*text.if_string());
    EXPECT_EQ(refused, row.refused);
    EXPECT_EQ(answer.find("pending")->if_array()->size(), 2u);
    EXPECT_EQ(pending_names(), (std::vector<std::string>{"fine.txt", "grown.bin"}));
    EXPECT_TRUE(kept_copies().empty());
    EXPECT_TRUE(timeline(a_store()).empty());
    std::lock_guard window(shell_.state->window_mutex);
    shell_.state->window.pending.clear();
  }
  pend({{"limit.bin", Bytes(app::commands::kMaxPostFileBytes, 0x41)}});
  auto limit = send("");
  ASSERT_TRUE(limit) << limit.error();
  const auto posts = at_b();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].files.size(), 1u);
  EXPECT_EQ(posts[0].files[0].size, app::commands::kMaxPostFileBytes);
}

// A name a recipient would refuse goes out with those characters replaced,
// from the file under its own name; a message takes only the files it names.
TEST_F(PostingLive, ANameIsSentInAFormRecipientsTakeAndEachMessageItsOwnFiles) {
  hand_over();
  pend({{"back\\slash\tand\nline.txt", to_bytes("odd")}});
  const std::vector<std::string> at_first_enter;  // nothing was attached yet
  auto first = send_files("1", at_first_enter);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(pending_names(), std::vector<std::string>{"back_slash_and_line.txt"});
  auto second = send("2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(pending_names().empty());
  const auto posts = at_b();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].text, "1");
  EXPECT_TRUE(posts[0].files.empty());
  EXPECT_EQ(posts[1].text, "2");
  ASSERT_EQ(posts[1].files.size(), 1u);
  EXPECT_EQ(posts[1].files[0].name, "back_slash_and_line.txt");
  EXPECT_EQ(posts[1].files[0].size, 3u);
}

TEST_F(PostingLive, WithTheRelayHoldingEveryAnswerAPostSucceedsAndGoesOutOnce) {
  net::live::TcpProxy proxy(t_->relay().port());
  proxy.match({"/connect"});
  net::ClientOptions options;
  options.limits.answer = std::chrono::milliseconds(1'500);
  t_->speak_through(a1(), proxy.address(), options);
  hand_over();

  proxy.hold_to_client(true);
  auto posted = post("held back");
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  auto mine = timeline(a_store());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].delivery, "waiting");

  proxy.hold_to_client(false);
  // The next pass settles it; a dead connection costs one failed pass.
  for (int round = 0; round < 3 && timeline(a_store()).at(0).delivery != "sent"; ++round)
    (void)call("sync", json::Value(json::Object{}));
  EXPECT_EQ(timeline(a_store()).at(0).delivery, "sent");
  const auto posts = at_b();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].text, "held back");
}

// A relay that holds its answers holds no post: each is answered once it is
// queued, the page reads the room meanwhile, and the room's sender sends
// them one at a time, in order, once the relay answers.
TEST_F(PostingLive, ThreePostsWhileTheRelayHoldsItsAnswersAreTakenAtOnceAndArriveOnceInOrder) {
  net::live::TcpProxy proxy(t_->relay().port());
  proxy.match({"/connect"});
  net::ClientOptions options;
  // Longer than a command is waited for here: a post that waited for the
  // relay's answer would not answer in this test.
  options.limits.answer = std::chrono::minutes(10);
  t_->speak_through(a1(), proxy.address(), options);
  hand_over();
  const std::uint64_t from = store::next_seq(b1().store(), kPorch).value();
  using Posts = std::vector<std::pair<std::string, std::string>>;
  // The room as the page reads it, under the state lock: (text, delivery).
  auto page = [&] {
    auto rows = call("messages", object_of({{"room", std::string(kPorch)},
                                            {"from", json::Value(nullptr)},
                                            {"older", json::Value(nullptr)}}));
    if (!rows) throw std::runtime_error("messages: " + rows.error());
    Posts posts;
    for (const json::Value& row : *rows->if_array()) {
      if (*row.find("kind")->if_string() != "message") continue;
      posts.emplace_back(*row.find("text")->if_string(), *row.find("delivery")->if_string());
    }
    return posts;
  };

  proxy.hold_to_client(true);
  for (const char* text : {"one", "two", "three"}) {
    auto posted = post_unwaited(text);
    ASSERT_TRUE(posted) << text << ": " << posted.error();
  }
  EXPECT_EQ(shell_.events.payloads("changed").size(), 3u);
  EXPECT_EQ(page(), (Posts{{"one", "waiting"}, {"two", "waiting"}, {"three", "waiting"}}));

  proxy.hold_to_client(false);
  const Posts sent = {{"one", "sent"}, {"two", "sent"}, {"three", "sent"}};
  for (int look = 0; look < 3000 && page() != sent; ++look) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(page(), sent);

  // At the relay each once, in the order of the posts.
  std::vector<std::uint64_t> places;
  for (const net::RoomEntry& entry : read_page(b1(), kPorch, static_cast<std::int64_t>(from)).entries)
    if (entry.from == a1().identity) places.push_back(entry.seq);
  EXPECT_EQ(places.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& row : at_b()) texts.push_back(row.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(PostingLive, ForgetFailedPostRemovesOnlyAFailedPostWithEveryTrace) {
  hand_over();
  ASSERT_TRUE(post("sent already"));
  const std::string sent_id = timeline(a_store()).at(0).id;
  ASSERT_TRUE(outbox::enqueue_post(a_store(), kPorch, "f1", "pumpernickel refused", {},
                                   store::now_ms(a_store()).value()));
  // Its answer never came in 30 days: the flush fails it without sending it.
  ASSERT_TRUE(a_store().connection().execute(
      "UPDATE outbox SET created_at = created_at - ?1 WHERE local_id = 'f1'", {net::kAnswerWaitMs + 1}));
  ASSERT_TRUE(net::flush_and_confirm_room(client(), kPorch));
  ASSERT_EQ(store::message_delivery(a_store(), "f1").value(), std::optional(store::Delivery::Failed));
  // Queued after the flush, so it waits.
  ASSERT_TRUE(
      outbox::enqueue_post(a_store(), kPorch, "w1", "still waiting", {}, store::now_ms(a_store()).value()));
  ASSERT_EQ(store::message_delivery(a_store(), "w1").value(), std::optional(store::Delivery::Waiting));

  auto search = [&] {
    auto hits = call("search", object_of({{"query", "pumpernickel"}, {"room", std::string(kPorch)}}));
    if (!hits) throw std::runtime_error("search: " + hits.error());
    return hits->if_array()->size();
  };
  ASSERT_EQ(search(), 1u);

  struct Row {
    const char* name;
    std::string id;
    std::string error;  // empty: removed
  };
  const Row rows[] = {
      {"waiting", "w1", "w1 was not refused (its delivery is waiting); only a failed post can be removed"},
      {"sent", sent_id,
       sent_id + " was not refused (its delivery is sent); only a failed post can be removed"},
      {"not in the room", "nope", "nope is not a message in room porch; nothing was removed"},
      {"failed", "f1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto changed = shell_.events.payloads("changed").size();
    auto result = call("forget_failed_post", object_of({{"room", std::string(kPorch)}, {"id", row.id}}));
    if (!row.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), app::ui_error(row.error));
      EXPECT_EQ(shell_.events.payloads("changed").size(), changed);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(shell_.events.payloads("changed").size(), changed + 1);
  }
  // A deletion mark stays, for the snapshots to carry.
  auto marked = a_store().connection().query_one<std::int64_t>(
      "SELECT count(*) FROM messages WHERE id = 'f1' AND deleted = 1 AND text = ''", {},
      [](const store::Row& r) { return r.integer(0); });
  EXPECT_EQ(marked.value(), 1);
  EXPECT_EQ(store::message_delivery(a_store(), "w1").value(), std::optional(store::Delivery::Waiting));
  EXPECT_EQ(store::message_delivery(a_store(), sent_id).value(), std::optional(store::Delivery::Sent));
  EXPECT_EQ(search(), 0u);
  auto outbox_rows =
      a_store().connection().query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE local_id = 'f1'", {},
                                                     [](const store::Row& r) { return r.integer(0); });
  EXPECT_EQ(outbox_rows.value(), 0);
}

// A post that stops on a broken rule was not taken: the page gives back every
// post behind it, so the host takes none of its chain.
TEST_F(PostingLive, APostThatStopsOnABrokenRuleEndsItsChain) {
  hand_over();
  pend({{"IMG_6.JPG", picture("jpeg_exif_orientation6.jpg")}});
  shell_.handle->picture_kind = [](BytesView) -> std::optional<std::string> {
    throw std::logic_error("broken");
  };
  auto in_chain = [&](std::string_view text, const std::vector<std::string>& ids) {
    json::Array files;
    for (const std::string& id : ids) files.emplace_back(id);
    return call("send_with_attachments", object_of({{"room", std::string(kPorch)},
                                                    {"text", std::string(text)},
                                                    {"mentions", no_mentions()},
                                                    {"files", json::Value(std::move(files))},
                                                    {"chain", std::string("c1")}}));
  };
  ASSERT_FALSE(in_chain("one", pending_ids()));
  auto second = in_chain("two", {});
  wait_for_senders();
  ASSERT_FALSE(second) << "taken behind a post that was not";
  EXPECT_EQ(second.error(), app::kEarlierPostNotSent);
  EXPECT_TRUE(at_b().empty());
}

}  // namespace
}  // namespace nolvane::e2e
