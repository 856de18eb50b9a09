// Answering the person's other devices against a scripted relay: which asks
// are taken from the queue and which events stay, the answers of a files
// ask and of a history ask, all or nothing per ask, kept copies that cannot
// be read, asks queued again only after a lost connection, and no temporary
// file left behind by a failure.
#include "core/ops/ask_answers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/test_support.h"
#include "core/records/message.h"
#include "core/rooms/test_rooms.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "crypto/hash.h"

namespace nolvane::core::net {
namespace {

namespace fs = std::filesystem;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kD1;
using testing::kNow;
using testing::kP;

// The history test counts rows with this name written out in its SQL text, so a change here has to
// be made there too.
constexpr std::string_view kAskRoom = "kitchen";
// What a request meets when the relay closes with scripted::kCloseConnection.
const std::string kClosed = "the server closed the connection (1001): going away";

// Gives an equal event for equal arguments, so a test can build the ask a second time and compare
// it with what lies in the queue after send_transfer.
event::Asked files_ask(std::string id, std::vector<std::string> refs,
                       std::string room = std::string(kAskRoom)) {
  return event::Asked{AskFiles{std::move(refs)}, std::move(id), kP + "/laptop", std::move(room)};
}
// The range is half-open, [from, to). The AskHistory held in the event is what makes
// send_transfer's visit choose answer_history over answer_files.
event::Asked history_ask(std::string id, std::uint64_t from, std::uint64_t to,
                         std::string room = std::string(kAskRoom)) {
  return event::Asked{AskHistory{from, to}, std::move(id), kP + "/laptop", std::move(room)};
}

// Points the system's temporary folder at a folder of the test's own.
class TempFolder {
 public:
  // The variable belongs to the whole process, so its old value is kept for the destructor. It is
  // copied into a string before setenv runs, since the pointer getenv gave may not outlive that
  // call.
  explicit TempFolder(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  // Tells a variable that was set to empty text from one that was not set: the first comes back as
  // empty text, the second is removed again.
  ~TempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Lists the folder itself without going into subfolders, in no particular order. The tests
  // therefore compare it with at most one path, or look at the count alone.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path());
    return out;
  }

 private:
  fs::path folder_;
  // Without a value when TMPDIR was not set before the test.
  std::optional<std::string> old_;
};

// Each test calls start() before it uses client(), store() or kept(), as relay_ is null until
// then. A test with a table calls it once per row, which gives that row a new store and client
// while dir_, temps_ and whatever lies in them carry over.
class SendTransferTest : public ::testing::Test {
 protected:
  // A device of P holding the kitchen: read up to place 300 with places
  // 120 to 130 skipped, three messages, and kept copies of r1 and r3.
  void start(std::string_view identity = kD1) {
    // Counting up gives each call a store name of its own, d1, then d2, so nothing a former row
    // dropped or marked is met again.
    store::Store s = open_store(dir_, "d" + std::to_string(++stores_), identity);
    // Read while the store is still at hand here, as it moves into the scripted client below. The
    // history test opens a second device's store with this key.
    account_ = store::account_key_pair(s)->reveal();
    ASSERT_TRUE(s.connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kAskRoom}));
    // The next place to read bounds what this device can vouch for: an ask for [200, 500) is
    // answered with [200, 300).
    ASSERT_TRUE(store::set_next_seq(s, kAskRoom, 300));
    // A skipped stretch cuts a range short as well. [10, 500) becomes [10, 120), and a range that
    // starts at 125, inside the stretch, becomes the empty [125, 125).
    ASSERT_TRUE(store::add_gap(s, kAskRoom, 120, 130, kNow));
    ASSERT_TRUE(s.make_kept_files_folder());
    for (int i = 1; i <= 3; ++i) {
      const std::string ref = "r" + std::to_string(i);
      // Copy i is 1000 * i bytes of the value i, so r1 and r3 differ in both length and hash and
      // an answer that mixed them up would show.
      const Bytes copy(1000 * i, static_cast<std::uint8_t>(i));
      store::StoredMessage m;
      m.id = "m" + std::to_string(i);
      m.room = kAskRoom;
      m.author = kD1;
      m.sent_at = kNow + i;
      m.text = "message " + std::to_string(i);
      ASSERT_TRUE(store::insert_message(s, m));
      // The message names 900 * i bytes while the copy on disk has 1000 * i. An upload size of
      // 1000 for r1 thus shows that the size came from the file as it lies, not from the message's
      // record.
      ASSERT_TRUE(store::add_message_file(
          s, m.id,
          {records::FileIn{"f.bin", static_cast<std::uint64_t>(900 * i), "application/octet-stream", ref,
                           std::string(64, 'a'), hex_encode(crypto::sha256(copy))}}));
      // r2 keeps its message and file record but gets neither a copy nor a mark, which makes it a
      // known file this device does not keep. r9, which a row asks for, has no record at all.
      if (i == 2) continue;
      const fs::path path = *files::kept_file_path(s, kAskRoom, ref);
      fs::create_directories(path.parent_path());
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the copy is marked as kept.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
      // A file in the folder is not enough: answer_files goes by file_keep_state first, and
      // without this mark r1 and r3 would be passed over like r2.
      ASSERT_TRUE(store::mark_file_kept(s, kAskRoom, ref, kNow, [](auto...) {
        return store::KeptCopyRead{store::KeptCopyRead::Missing{}};
      }));
      copies_[ref] = copy;
    }
    // Blob numbers begin at 1 again for each row, and a failure set for the row before is cleared.
    // A test must therefore set blob_failure_at_ after start(), not before it.
    blobs_ = 0;
    blob_failure_at_ = 0;
    relay_ = std::make_unique<ScriptedClient>(std::move(s), std::map<std::string, ScriptedClient::Handler>{},
                                              kNow);
    // Answers the n-th blobStart with blob-n and tok-n, or with blob_failure_ when n is
    // blob_failure_at_. The count is raised before the comparison, so n is at least 1 and a
    // blob_failure_at_ of 0 means that no request fails.
    relay_->set_handler("blobStart", [this](const json::Value&) -> std::string {
      const int n = ++blobs_;
      if (n == blob_failure_at_) return blob_failure_;
      return R"("ok":{"id":"blob-)" + std::to_string(n) + R"(","token":"tok-)" + std::to_string(n) + R"("})";
    });
  }
  RelayClient& client() { return relay_->client(); }
  store::Store& store() { return relay_->store(); }
  fs::path kept(std::string_view ref) { return *files::kept_file_path(store(), kAskRoom, ref); }
  // The address an upload should carry for the n-th blob started since start(): the server, the
  // person's id and the blob's id.
  std::string blob_address(int n) {
    return client().server() + "/blobs/" + kP + "/blob-" + std::to_string(n);
  }

  TempDir dir_;
  // Declared after dir_ because it is built from dir_'s path. Being destroyed before dir_, it also
  // restores TMPDIR while dir_ still exists.
  TempFolder temps_{dir_.path() / "tmp"};
  std::unique_ptr<ScriptedClient> relay_;
  Bytes account_;
  std::map<std::string, Bytes> copies_;
  int stores_ = 0;
  std::atomic<int> blobs_ = 0;
  // Counts requests from 1 over all asks since start(), not per ask.
  int blob_failure_at_ = 0;
  std::string blob_failure_;
};

TEST_F(SendTransferTest, AFilesAskOffersTheKeptCopiesAsTheyLieOrNothing) {
  // One ask put to a new device, with what must come out of it. An empty problem stands for no
  // problem text, and blobs_started also counts the request that failed, so a row can have two
  // blobs started and no answer.
  struct Row {
    const char* name;
    std::vector<std::string> refs;
    const char* vanished;  // a kept copy gone from the folder
    int blob_failure_at;
    std::string blob_failure;
    std::vector<std::string> answered;
    std::string problem;
    bool queued_again;  // the ask waits for the next call
    std::size_t blobs_started;
  };
  // Answers are numbered by the blobs started, not by the place in the ask. For r1, r2, r3 the
  // copy of r3 gets blob-2, and for r3, r1 with r3 gone the copy of r1 gets blob-1, because all
  // copies are hashed before the first blob is started.
  const Row rows[] = {
      {"two of three kept: two answers", {"r1", "r2", "r3"}, nullptr, 0, "", {"r1", "r3"}, "", false, 2},
      {"nothing kept: no answer and no text", {"r2", "r9"}, nullptr, 0, "", {}, "", false, 0},
      {"a ref asked twice is offered once", {"r1", "r1"}, nullptr, 0, "", {"r1"}, "", false, 1},
      // Recorded as kept but gone: not kept any more, the rest is answered.
      {"a vanished copy is forgotten and skipped", {"r1", "r3"}, "r3", 0, "", {"r1"}, "", false, 1},
      {"a vanished first copy starts no blob for it", {"r3", "r1"}, "r3", 0, "", {"r1"}, "", false, 1},
      // It would be refused again on every call.
      {"a refused blob fails the whole ask for good",
       {"r1", "r3"},
       nullptr,
       2,
       R"("err":"the blob is too large")",
       {},
       "the server refused: the blob is too large",
       false,
       2},
      {"a lost connection fails the whole ask until the next call",
       {"r1", "r3"},
       nullptr,
       2,
       scripted::kCloseConnection,
       {},
       kClosed,
       true,
       2},
      // Malformed blobStart answers.
      {"a blob without an id",
       {"r1"},
       nullptr,
       1,
       R"("ok":{"token":"t"})",
       {},
       "the server sent something unexpected: an answer has no text id",
       false,
       1},
      {"a blob without a token",
       {"r1"},
       nullptr,
       1,
       R"("ok":{"id":"b"})",
       {},
       "the server sent something unexpected: an answer has no text token",
       false,
       1},
      {"a blob id unfit for an address",
       {"r1"},
       nullptr,
       1,
       R"("ok":{"id":"../b","token":"t"})",
       {},
       "the server sent something unexpected: the blob id ../b is not an id",
       false,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    blob_failure_at_ = row.blob_failure_at;
    blob_failure_ = row.blob_failure;
    // Only the file goes; the mark stays, so file_keep_state still says kept and the loss comes to
    // light when answer_files tries to hash the copy.
    if (row.vanished) fs::remove(kept(row.vanished));
    client().events().push_back(files_ask("ask-1", row.refs));

    const auto problems = send_transfer(client());
    if (row.problem.empty()) {
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      EXPECT_EQ(problems, std::vector<std::string>{row.problem});
    }
    if (row.queued_again) {
      ASSERT_EQ(client().events().size(), 1u);
      // The ask returns whole, with its refs: preparing it only reads it, so the next call can
      // start from the beginning.
      EXPECT_EQ(client().events().front(), RelayEvent(files_ask("ask-1", row.refs)));
    } else {
      EXPECT_TRUE(client().events().empty());
    }
    // The mark must be cleared in the store as well, or the same copy would be tried again on the
    // next ask.
    if (row.vanished) {
      const auto state = store::file_keep_state(store(), kAskRoom, row.vanished);
      ASSERT_TRUE(state);
      EXPECT_FALSE(std::holds_alternative<store::KeepState::Kept>(state->value));
    }
    EXPECT_EQ(relay_->requests_of("blobStart").size(), row.blobs_started);
    ASSERT_EQ(client().answer_uploads.size(), row.answered.size());
    for (std::size_t i = 0; i < row.answered.size(); ++i) {
      const AnswerUpload& up = client().answer_uploads[i];
      const std::string& ref = row.answered[i];
      SCOPED_TRACE(ref);
      EXPECT_EQ(up.ask, "ask-1");
      EXPECT_EQ(up.room, kAskRoom);
      EXPECT_EQ(up.blob, "blob-" + std::to_string(i + 1));
      EXPECT_EQ(up.address, blob_address(static_cast<int>(i) + 1));
      EXPECT_EQ(up.token, "tok-" + std::to_string(i + 1));
      EXPECT_EQ(up.path, kept(ref));
      EXPECT_EQ(up.file_ref, ref);
      // A kept copy is offered unchanged, so there is no new key to hand over; only a history
      // answer carries a key record.
      EXPECT_EQ(up.key, std::nullopt);
      EXPECT_TRUE(up.files);
      // Unchanged: the hash the file's message names.
      EXPECT_EQ(up.size, copies_.at(ref).size());
      EXPECT_EQ(up.sha256, crypto::sha256(copies_.at(ref)));
      EXPECT_EQ(store::testing::file_bytes(up.path), copies_.at(ref));
    }
    // Each blob was started for what its answer offers.
    const auto started = relay_->requests_of("blobStart");
    // The requests line up with the answers because a skipped ref starts no blob. In the failing
    // rows answered is empty, so the requests made there are not looked at here.
    for (std::size_t i = 0; i < row.answered.size(); ++i) {
      EXPECT_EQ(*started[i].find("kind")->if_string(), "transfer");
      EXPECT_EQ(*started[i].find("sha256")->if_string(),
                hex_encode(crypto::sha256(copies_.at(row.answered[i]))));
      EXPECT_EQ(*started[i].find("size")->if_unsigned(), copies_.at(row.answered[i]).size());
    }
    // The uploads point at the kept copies themselves, which must not be listed as temporary
    // files.
    EXPECT_TRUE(client().answer_temp_files.empty());
  }
}

TEST_F(SendTransferTest, AHistoryAskSealsTheWholeRoomWithAKeyRecordForTheRangeThisDeviceVouchesFor) {
  struct Row {
    const char* name;
    std::uint64_t from, to;
    std::string room;
    // No value means that no answer is given at all, while a pair of equal numbers is an answer
    // that vouches for an empty range.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> answered;
  };
  const Row rows[] = {
      {"cut at the skipped range after from", 10, 500, std::string(kAskRoom), std::pair{10u, 120u}},
      {"from inside a skipped range: empty, still answered", 125, 500, std::string(kAskRoom),
       std::pair{125u, 125u}},
      {"cut at the next place to read", 200, 500, std::string(kAskRoom), std::pair{200u, 300u}},
      {"within what was read", 0, 100, std::string(kAskRoom), std::pair{0u, 100u}},
      {"a room this device does not have: nothing", 0, 100, "garden", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    client().events().push_back(history_ask("ask-7", row.from, row.to, row.room));
    EXPECT_EQ(send_transfer(client()), std::vector<std::string>{});
    EXPECT_TRUE(client().events().empty());
    // The room is looked up before the range is read or anything is sealed, so an unknown room
    // leaves no upload, no blob and no file behind.
    if (!row.answered) {
      EXPECT_TRUE(client().answer_uploads.empty());
      EXPECT_TRUE(client().answer_temp_files.empty());
      EXPECT_TRUE(relay_->requests_of("blobStart").empty());
      EXPECT_TRUE(temps_.files().empty());
      continue;
    }
    ASSERT_EQ(client().answer_uploads.size(), 1u);
    const AnswerUpload& up = client().answer_uploads[0];
    EXPECT_EQ(up.ask, "ask-7");
    EXPECT_EQ(up.room, kAskRoom);
    EXPECT_EQ(up.blob, "blob-1");
    EXPECT_EQ(up.address, blob_address(1));
    EXPECT_EQ(up.file_ref, std::nullopt);
    EXPECT_FALSE(up.files);
    // One path in three places: the upload reads it, the client's list has taken it over from the
    // TempFile guard, and it is the only file in the folder.
    EXPECT_EQ(client().answer_temp_files, std::vector<fs::path>{up.path});
    EXPECT_EQ(temps_.files(), std::vector<fs::path>{up.path});
    // Size and hash are those of the sealed file, since these are the bytes the blob will hold.
    EXPECT_EQ(up.size, fs::file_size(up.path));
    EXPECT_EQ(up.sha256, *files::hash_file(up.path));

    ASSERT_TRUE(up.key);
    auto opened = store::open_person_data(store(), *up.key);
    ASSERT_TRUE(opened) << opened.error().message();
    auto record = read_history_key(opened->data());
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(std::pair(record->from, record->to), *row.answered);
    // The record's hash is of the sealed bytes and equals the upload's, but its size is the plain
    // one, so it has to go through sealed_length before it can match.
    EXPECT_EQ(record->sha256, up.sha256);
    EXPECT_EQ(files::sealed_length(record->size), up.size);

    // Another device of P opens it: every message of the room, whatever the range.
    store::Store other = open_store(dir_, "other" + std::to_string(stores_), kP + "/laptop", account_);
    // The key and hash come from the opened record, as they would on the asking device. Even the
    // row answered with [125, 125) must bring all three messages, since the range limits what is
    // vouched for and not what is sealed.
    auto read = snapshot::open_history_file(other, up.path, record->key.view(), record->sha256, up.size);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(rooms::testing::count_rows(other, "SELECT count(*) FROM messages WHERE room = 'kitchen'"), 3);
    // The rows share one temporary folder. A file left here would make the next row's listing show
    // two paths.
    files::remove_file_if_present(up.path);
  }
}

TEST_F(SendTransferTest, AHistoryAskThatFailsLeavesNoTemporaryFileAndWaitsOnlyForALostConnection) {
  start();
  // The blob is asked for after the snapshot was sealed to disk, so a failure at this point is one
  // where the guard has a file to remove.
  blob_failure_at_ = 1;
  blob_failure_ = R"("err":"the blob is too large")";
  client().events().push_back(history_ask("ask-7", 0, 100));
  EXPECT_EQ(send_transfer(client()), std::vector<std::string>{"the server refused: the blob is too large"});
  EXPECT_TRUE(client().answer_uploads.empty());
  EXPECT_TRUE(client().answer_temp_files.empty());
  EXPECT_TRUE(temps_.files().empty());
  // Refused, it is not tried again.
  EXPECT_TRUE(client().events().empty());

  // start() is not called again, so the count goes on: the refused ask used request 1, this one
  // meets the closed connection at request 2, and the try after connecting again is request 3,
  // which is accepted.
  blob_failure_at_ = 2;
  blob_failure_ = scripted::kCloseConnection;
  client().events().push_back(history_ask("ask-7", 0, 100));
  EXPECT_EQ(send_transfer(client()), std::vector<std::string>{kClosed});
  EXPECT_TRUE(temps_.files().empty());
  ASSERT_EQ(client().events().size(), 1u);

  // The next call, connected again, prepares it.
  ASSERT_TRUE(client().connect());
  EXPECT_EQ(send_transfer(client()), std::vector<std::string>{});
  EXPECT_EQ(client().answer_uploads.size(), 1u);
  // One file, not two: the snapshot of the lost try was removed with its failure, and the ask was
  // sealed anew.
  EXPECT_EQ(temps_.files().size(), 1u);
  EXPECT_TRUE(client().events().empty());
}

TEST_F(SendTransferTest, OnlyAskedEventsAreTakenAndAFailedAskGoesBehindTheOthers) {
  start();
  const RelayEvent before = event::New{"garden", 4};
  const RelayEvent between = event::Error{"something"};
  const RelayEvent after = event::Settings{9};
  // Stays valid across send_transfer, which assigns the remaining events to this same queue object
  // instead of replacing it.
  EventQueue& queue = client().events();
  queue.push_back(before);
  queue.push_back(files_ask("ask-1", {"r1"}));
  queue.push_back(between);
  queue.push_back(history_ask("ask-2", 0, 100));
  // The relay sends open asks again after ready.
  queue.push_back(files_ask("ask-1", {"r1"}));
  queue.push_back(after);
  // Request 1 is for r1 of ask-1. The second ask-1 is passed over by its id before any request is
  // made, so the total stays at two.
  blob_failure_at_ = 2;  // ask-2's
  blob_failure_ = scripted::kCloseConnection;

  EXPECT_EQ(send_transfer(client()), std::vector<std::string>{kClosed});
  // All or nothing holds for each ask alone: the answer to ask-1 stays prepared although the
  // connection was lost during ask-2.
  ASSERT_EQ(client().answer_uploads.size(), 1u);
  EXPECT_EQ(client().answer_uploads[0].ask, "ask-1");
  EXPECT_EQ(relay_->requests_of("blobStart").size(), 2u);
  // The other events keep their order, and ask-2, which stood before the last of them, now stands
  // behind it. The repeated ask-1 is gone.
  EXPECT_EQ(std::vector<RelayEvent>(queue.begin(), queue.end()),
            (std::vector<RelayEvent>{before, between, after, history_ask("ask-2", 0, 100)}));
}

TEST_F(SendTransferTest, AnAgentsClientLeavesItsAsksQueued) {
  start(kP + "/agent.0123456789ab.desk");
  client().events().push_back(files_ask("ask-1", {"r1"}));
  client().events().push_back(history_ask("ask-2", 0, 100));
  EXPECT_EQ(send_transfer(client()), std::vector<std::string>{});
  // Both asks could be answered from this store, so it is the identity alone that stops them;
  // send_transfer returns before it touches the queue.
  EXPECT_EQ(client().events().size(), 2u);
  EXPECT_TRUE(client().answer_uploads.empty());
  EXPECT_TRUE(relay_->requests_of("blobStart").empty());
}

TEST(HistoryKey, ReadsBackWhatItWritesAndRefusesABadRecord) {
  const HistoryKey record{crypto::SecretBytes(Bytes(32, 0x11)), Bytes(32, 0x22), 77, 10, 120};
  const json::Value written = history_key_json(record);
  // Compares the whole text, so the order of the members is fixed along with their values. The 32
  // bytes of 0x11 come out as 64 times the digit 1.
  EXPECT_EQ(json::write(written), R"({"key":")" + std::string(64, '1') + R"(","sha256":")" +
                                      std::string(32, '2') + std::string(32, '2') +
                                      R"(","size":77,"from":10,"to":120})");
  auto read = read_history_key(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key.reveal(), Bytes(32, 0x11));
  EXPECT_EQ(read->sha256, Bytes(32, 0x22));
  EXPECT_EQ(std::tuple(read->size, read->from, read->to), std::tuple(77u, 10u, 120u));

  struct Row {
    const char* name;
    const char* member;
    json::Value value;
    std::string error;
  };
  // Each row spoils a single member of a good record, so the error can only come from that one. A
  // key of 62 digits is one byte short, and a to of 9 lies below the from of 10; a to equal to
  // from would pass as an empty range.
  const Row rows[] = {
      {"a short key", "key", json::Value(std::string(62, '1')),
       "the server sent something unexpected: the history's key is not 64 hex characters"},
      {"a hash that is no text", "sha256", json::Value(5),
       "the server sent something unexpected: the history's sha256 is not 64 hex characters"},
      {"a negative size", "size", json::Value(-1),
       "the server sent something unexpected: an answer has no whole number size"},
      {"no from", "from", json::Value(nullptr),
       "the server sent something unexpected: an answer has no whole number from"},
      {"a range that ends before it starts", "to", json::Value(9),
       "the server sent something unexpected: the history's range ends before it starts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new copy for each row, so that the change of one row does not reach the next.
    json::Value bad = written;
    bad.set(row.member, row.value);
    auto refused = read_history_key(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), row.error);
  }
}

}  // namespace
}  // namespace nolvane::core::net
