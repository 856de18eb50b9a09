// Answers to this device's asks against a scripted relay: only answered
// events leave the queue, each answer is made ready with a blob token and
// nothing downloaded, and what cannot be taken in is reported, its file ask
// cleared and its history range forgotten so it is asked again.
#include "core/ops/own_answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files/sealed.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/test_support.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using store::testing::exec;

// 64 hex digits stand for 32 bytes, the key length checked at the end of the test.
const std::string kHex(64, 'a');

// Gives the same token for every blob, so only the recorded requests show which blobs were asked
// for.
std::string token_answer(const json::Value&) { return R"("ok":{"token":"t-1","size":5})"; }

// The folder is declared before the relay because members are built in order and destroyed in
// reverse: the store opened in it has to go first.
struct Answers : ::testing::Test {
  TempDir dir;
  ScriptedClient relay{
      open_store(dir, "e", person_id('e') + "/desk"), {{"blobGet", token_answer}}, rooms::testing::now_ms()};

  // Writes the rows directly, giving the device a message that names a file without any room
  // traffic. The message row comes first, since the file row refers to its id.
  void message_file(const std::string& message, const std::string& room, const std::string& name,
                    std::int64_t size, const std::string& ref) {
    exec(relay.store().connection(),
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
         "'person', 1, '')",
         {message, room});
    exec(
        relay.store().connection(),
        "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES (?1, ?2, ?3, "
        "'text/plain', ?4, ?5, ?6)",
        {message, name, size, ref, kHex, kHex});
  }
  // Seals with the relay client's own store, the same one take_history later uses to open the
  // record.
  Bytes sealed_key(const json::Value& record) { return *store::seal_person_data(relay.store(), record); }
};

TEST_F(Answers, TakesOnlyAnsweredEventsAndReportsWhatCannotBeTakenIn) {
  // The record leaves out "to" on purpose, so the test can see that a missing place stays empty.
  json::Value record;
  record.set("key", kHex);
  record.set("sha256", kHex);
  record.set("size", 1000);
  record.set("from", 2);
  json::Value no_size;
  no_size.set("key", kHex);
  no_size.set("sha256", kHex);
  message_file("m1", "r", "a.txt", 100'000, "ref-a");
  ASSERT_TRUE(store::ask_for_file(relay.store(), "r", "ref-a", 1));
  // No message names ref-gone, so it has an ask but nothing to match in the held files.
  ASSERT_TRUE(store::ask_for_file(relay.store(), "r", "ref-gone", 1));
  // Marks the ranges 0 to 5, 10 to 15, 20 to 25 and 30 to 35 as asked, one for each history answer
  // queued below.
  for (std::uint64_t from : {0, 10, 20, 30}) relay.client().asked_gaps.insert({"h", from, from + 5});

  // A reference to the client's own queue: take_answers assigns the kept events back into the same
  // object, so the checks after the call see the result through it.
  EventQueue& queue = relay.client().events();
  queue.push_back(event::Draft{"d1", 1});
  // Has a key but no blob, so it fails at the first check.
  queue.push_back(event::Answered{AskHistory{30, 35}, {}, std::nullopt, sealed_key(record), "a1", "h"});
  queue.push_back(event::Work{});
  // Has a blob but no key.
  queue.push_back(event::Answered{AskHistory{10, 15}, {}, std::string("blob-2"), std::nullopt, "a2", "h"});
  // Its sealed record opens and holds both hashes, so it fails only at the missing size.
  queue.push_back(
      event::Answered{AskHistory{20, 25}, {}, std::string("blob-3"), sealed_key(no_size), "a3", "h"});
  // The one complete history answer, queued after the three bad ones to show that they do not stop
  // the pass.
  queue.push_back(
      event::Answered{AskHistory{0, 5}, {}, std::string("blob-1"), sealed_key(record), "a4", "h"});
  // One file can be made ready and the other cannot, so this answer both queues a download and
  // reports an error.
  queue.push_back(event::Answered{
      AskFiles{{"ref-a", "ref-gone"}}, {{"ref-a", "blob-a"}, {"ref-gone", "blob-g"}}, {}, {}, "a5", "r"});
  queue.push_back(event::Error{"last"});

  SyncReport report;
  take_answers(relay.client(), report);

  const std::string prefix = "the answer to the ask about room ";
  const std::string u = "the server sent something unexpected: ";
  // The lines follow the order of the queue, not of the ranges. The files answer adds a single
  // line that names only the file that failed.
  EXPECT_EQ(
      report.ask_errors,
      (std::vector<std::string>{
          prefix + "h could not be taken in: " + u + "a history answer has no blob",
          prefix + "h could not be taken in: " + u + "a history answer has no key",
          prefix + "h could not be taken in: " + u + "the history's key has no size",
          prefix + "r could not be taken in: ref-gone: this device no longer holds the message that named "
                   "this file",
      }));
  // Every other event stays, in its order.
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<event::Draft>(queue[0]));
  EXPECT_TRUE(std::holds_alternative<event::Work>(queue[1]));
  EXPECT_EQ(std::get<event::Error>(queue[2]).text, "last");
  // Failed history ranges are asked again; the one whose answer came stays asked.
  EXPECT_EQ(relay.client().asked_gaps,
            (std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>>{{"h", 0, 5}}));
  // The failed file's ask is cleared; the queued one's waits for its download.
  EXPECT_EQ(*store::file_asks(relay.store()),
            (std::vector<std::pair<std::string, std::string>>{{"r", "ref-a"}}));

  std::vector<std::string> blobs;
  for (const json::Value& request : relay.requests_of("blobGet"))
    blobs.push_back(*request.find("blob")->if_string());
  // blob-2, blob-3 and blob-g are absent because those answers fail before a token is requested.
  EXPECT_EQ(blobs, (std::vector<std::string>{"blob-1", "blob-a"}));

  auto& ready = relay.client().received_answers;
  ASSERT_EQ(ready.size(), 2u);
  const ReceivedAnswer& history = ready[0];
  EXPECT_FALSE(history.files);
  EXPECT_EQ(history.token, "t-1");
  EXPECT_EQ(history.plain_size, 1000u);
  EXPECT_EQ(history.from, 2u);
  // What the answer covers and what was asked are kept apart: "to" is empty here although the ask
  // ended at 5.
  EXPECT_EQ(history.to, std::nullopt);
  EXPECT_EQ(history.asked_from, 0u);
  EXPECT_EQ(history.asked_to, 5u);
  EXPECT_EQ(history.key.view().size(), 32u);
  EXPECT_TRUE(history.path.filename().string().starts_with("nolvane-blob-"));
  // Only the history answer has a temporary file; the other download goes to its part file.
  EXPECT_EQ(relay.client().received_answer_temp_files, std::vector<std::filesystem::path>{history.path});
  // Made, empty and private: the download writes into it.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(history.path, ec), 0u);
  EXPECT_EQ(std::filesystem::status(history.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A ready answer keeps its temporary file for the later download, so the test removes it by
  // hand.
  std::filesystem::remove(history.path, ec);

  const ReceivedAnswer& file = ready[1];
  EXPECT_TRUE(file.files);
  EXPECT_EQ(file.name, "a.txt");
  EXPECT_EQ(file.file_ref, "ref-a");
  // 100,000 plain bytes are two sealed pieces.
  EXPECT_EQ(file.expected_size, 100'032u);
  EXPECT_EQ(file.expected_size, files::sealed_length(100'000));
  EXPECT_EQ(file.sha256_text, kHex);
  EXPECT_EQ(file.part_path.string(), file.kept_path.string() + ".part");
  EXPECT_TRUE(std::filesystem::is_directory(file.kept_path.parent_path()));
  // Only the folder is made ahead of time; the part file does not exist until something is
  // downloaded.
  EXPECT_FALSE(std::filesystem::exists(file.part_path));
  EXPECT_TRUE(file.address.ends_with("/blobs/" + person_id('e') + "/blob-a")) << file.address;
}

}  // namespace
}  // namespace nolvane::core::net
