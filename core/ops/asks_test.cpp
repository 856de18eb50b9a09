// Asking the person's other devices against a scripted relay: the two forms
// of "ask" and what each answer gives, and the linked-history pass — which
// files it asks in which runs, what it remembers with which time, and when
// it lets the list of linked rooms go.
#include "core/ops/asks.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/files/keep_times.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/net/test_answers.h"
#include "core/ops/test_support.h"
#include "core/records/message.h"
#include "core/rooms/test_rooms.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kD1;
using testing::kNow;
using testing::kP;
using testing::texts_of;

// Uses 250 refs, more than kRefsPerAsk, to show that send_ask itself does not split: the limit
// belongs to the linked-history pass.
TEST(SendAsk, SendsTheWholeListInOneRequestAndReadsTheAskId) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("ref-" + std::to_string(i));
  struct Row {
    const char* name;
    std::vector<std::string> refs;
    std::string answer;
    std::string id;  // when `error` is empty
    // Empty means the row expects success; otherwise the whole error text is compared.
    std::string error;
  };
  const Row rows[] = {
      {"250 refs go in one request", many, R"("ok":{"id":"ask-1"})", "ask-1", ""},
      {"an empty list goes as an empty array", {}, R"("ok":{"id":"ask-2"})", "ask-2", ""},
      {"a refusal",
       {"r1"},
       R"("err":"not a member of this room")",
       "",
       "the server refused: not a member of this room"},
      // The relay's id is required: without it the ask cannot be told apart later.
      {"no id", {"r1"}, R"("ok":{})", "", "the server sent something unexpected: an answer has no text id"},
      {"an id that is no text",
       {"r1"},
       R"("ok":{"id":7})",
       "",
       "the server sent something unexpected: an answer has no text id"},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store and relay for each row, so the request count below starts at zero; the handler
    // reads row by reference and must not outlive this turn of the loop.
    ScriptedClient relay(open_store(dir, "d" + std::to_string(++n), kD1),
                         {{"ask", [&](const json::Value&) { return row.answer; }}}, kNow);
    auto id = send_ask(relay.client(), "kitchen", row.refs);
    if (row.error.empty()) {
      ASSERT_TRUE(id) << id.error().to_string();
      EXPECT_EQ(*id, row.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().to_string(), row.error);
    }
    const auto sent = relay.requests_of("ask");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].find("kind")->if_string(), "files");
    EXPECT_EQ(*sent[0].find("room")->if_string(), "kitchen");
    EXPECT_EQ(texts_of(*sent[0].find("refs")), row.refs);
    // The range belongs to the history form; its absence keeps the two kinds apart.
    EXPECT_EQ(sent[0].find("from"), nullptr);
  }
}

TEST(SendHistoryAsk, SendsTheRangeAndNamesItWhenItFails) {
  TempDir dir;
  // Captured by reference in the handler, so assigning a new text later changes what the same
  // relay answers.
  std::string answer = R"("ok":{"id":"ask-9"})";
  ScriptedClient relay(open_store(dir, "d", kD1), {{"ask", [&](const json::Value&) { return answer; }}},
                       kNow);
  auto id = send_history_ask(relay.client(), "kitchen", 10, 500);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, "ask-9");
  auto sent = relay.requests_of("ask");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].find("kind")->if_string(), "history");
  EXPECT_EQ(*sent[0].find("room")->if_string(), "kitchen");
  EXPECT_EQ(sent[0].find("from")->if_unsigned(), 10u);
  EXPECT_EQ(sent[0].find("to")->if_unsigned(), 500u);
  EXPECT_EQ(sent[0].find("refs"), nullptr);

  answer = R"("err":"not a member of this room")";
  // The refusal is fed through history_ask_failure to pin the full sentence, with the range and
  // the error's own text at its end.
  auto refused = send_history_ask(relay.client(), "kitchen", 10, 500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(history_ask_failure("kitchen", 10, 500, refused.error()),
            "the history of room kitchen from place 10 to place 500 could not be asked from this device's "
            "other devices: the server refused: not a member of this room");
}

// ---- the linked-history pass ----

struct FileSpec {
  std::string room;
  std::string ref;
  std::string mime = "application/pdf";
  // Which mark add_files puts on the file; Gone is the default because the pass asks only for gone
  // files.
  enum State { Gone, NotKept, Kept } state = Gone;
  bool deleted = false;
};

// Holds one scripted relay with its store at a time. A test calls start first, then fills the
// store with add_files and link, runs the pass, and reads the effect from asks_sent, remembered
// and still_linked. Those helpers go through relay_, which is null before start.
class LinkedPassTest : public ::testing::Test {
 protected:
  // May be called again within a test: the rising number gives each store its own name, and the
  // new relay replaces the old one with its recorded requests.
  void start(std::string_view identity = kD1) {
    relay_ = std::make_unique<ScriptedClient>(open_store(dir_, "d" + std::to_string(++stores_), identity),
                                              std::map<std::string, ScriptedClient::Handler>{}, kNow);
    // Each ask moves the client's clock on by a second, so every run's time is its own.
    relay_->set_handler("ask", [this](const json::Value&) -> std::string {
      // Counts from 1, across restarts too, so a refuse_ask_ of 0 refuses nothing.
      const int n = ++asks_;
      relay_->clock().advance(std::chrono::seconds(1));
      // The clock has already moved on here, so a refused run uses up its second as well.
      if (refuse_ask_ == n) return R"("err":"slow down")";
      return R"("ok":{"id":"ask-)" + std::to_string(n) + R"("})";
    });
  }
  store::Store& store() { return relay_->store(); }

  // Each file in a message of its own, sent in the order given.
  void add_files(const std::vector<FileSpec>& specs) {
    for (const FileSpec& f : specs) {
      store::StoredMessage m;
      // The counter is not reset between calls, which keeps message ids unique and sent_at rising.
      m.id = "m" + std::to_string(++messages_);
      m.room = f.room;
      m.author = kD1;
      m.sent_at = messages_;
      m.text = "with a file";
      m.deleted = f.deleted;
      ASSERT_TRUE(store::insert_message(store(), m));
      ASSERT_TRUE(store::add_message_file(
          store(), m.id,
          {records::FileIn{"f.bin", 10, f.mime, f.ref, std::string(64, 'a'), std::string(64, 'b')}}));
      // NotKept needs no call: it is the state a newly added file is in.
      if (f.state == FileSpec::Gone) {
        ASSERT_TRUE(store::mark_file_gone(store(), f.room, f.ref));
      }
      if (f.state == FileSpec::Kept) {
        // The reader given here answers Missing to whatever it is called with, so no real copy has
        // to be supplied.
        ASSERT_TRUE(store::mark_file_kept(store(), f.room, f.ref, kNow, [](auto...) {
          return store::KeptCopyRead{store::KeptCopyRead::Missing{}};
        }));
      }
    }
  }
  // Numbers start at 1000 to keep the refs equally long: 250 files run from f1000 to f1249, and
  // sorting them as text keeps that order.
  static std::vector<FileSpec> gone(std::string_view room, int count, std::string_view prefix = "f") {
    std::vector<FileSpec> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(FileSpec{std::string(room), std::string(prefix) + std::to_string(1000 + i)});
    }
    return out;
  }
  void link(const std::vector<std::string>& rooms) {
    ASSERT_TRUE(store::set_linked_history_rooms(store(), rooms));
  }
  // Dereferences the list without a check, so it needs a stored value that reads; a test that
  // damages the setting must link again first.
  bool still_linked() { return !store::linked_history_rooms(store())->empty(); }
  // (room, ref) -> asked_at of every remembered ask.
  std::map<std::pair<std::string, std::string>, std::int64_t> remembered() {
    std::map<std::pair<std::string, std::string>, std::int64_t> out;
    const auto asks = store::file_asks(store());
    for (const auto& [room, ref] : *asks) {
      // Two layers to open: the read itself, then the time, which has to be there because the pair
      // came from file_asks.
      out[{room, ref}] = **store::file_asked_at(store(), room, ref);
    }
    return out;
  }
  // The room and refs of every "ask" sent.
  std::vector<std::pair<std::string, std::vector<std::string>>> asks_sent() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const json::Value& r : relay_->requests_of("ask")) {
      out.emplace_back(*r.find("room")->if_string(), texts_of(*r.find("refs")));
    }
    return out;
  }

  // Declared before relay_ and so destroyed after it: the relay goes before the directory its
  // store was opened in.
  TempDir dir_;
  std::unique_ptr<ScriptedClient> relay_;
  int stores_ = 0;
  int messages_ = 0;
  std::atomic<int> asks_ = 0;
  int refuse_ask_ = 0;
};

std::vector<std::string> refs_of(const std::vector<FileSpec>& specs, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(specs[i].ref);
  return out;
}

TEST_F(LinkedPassTest, AsksGoneFilesInRunsOfAHundredEachRememberedWithItsOwnTime) {
  start();
  const auto files = gone("kitchen", 250);
  add_files(files);
  link({"kitchen"});
  EXPECT_EQ(ask_linked_history_files(relay_->client()), std::vector<std::string>{});

  using Sent = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(asks_sent(), (Sent{{"kitchen", refs_of(files, 0, 100)},
                               {"kitchen", refs_of(files, 100, 200)},
                               {"kitchen", refs_of(files, 200, 250)}}));
  // The time of a run is taken after its answer.
  const auto asked = remembered();
  ASSERT_EQ(asked.size(), 250u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].ref);
    // The handler adds a second before each answer: files 0 to 99 carry kNow + 1000, 100 to 199
    // kNow + 2000 and 200 to 249 kNow + 3000.
    EXPECT_EQ(asked.at({"kitchen", files[i].ref}), kNow + 1000 * static_cast<std::int64_t>(i / 100 + 1));
  }
  EXPECT_FALSE(still_linked());

  // A second pass finds nothing left and sends nothing.
  EXPECT_EQ(ask_linked_history_files(relay_->client()), std::vector<std::string>{});
  // Still the three from before, since the empty room list ends the pass early.
  EXPECT_EQ(asks_sent().size(), 3u);
}

TEST_F(LinkedPassTest, AFailedRunCostsThatRunOnlyAndKeepsTheLinkedRooms) {
  start();
  const auto files = gone("kitchen", 250);
  add_files(files);
  link({"kitchen"});
  // The second ask carries refs 100 to 199, so the runs on both sides of it should go through.
  refuse_ask_ = 2;
  EXPECT_EQ(ask_linked_history_files(relay_->client()),
            std::vector<std::string>{"the files of room kitchen could not be asked from this device's other "
                                     "devices: the server refused: slow down"});
  EXPECT_EQ(asks_sent().size(), 3u);
  const auto asked = remembered();
  EXPECT_EQ(asked.size(), 150u);
  EXPECT_TRUE(asked.contains({"kitchen", files[0].ref}));
  EXPECT_FALSE(asked.contains({"kitchen", files[100].ref}));
  EXPECT_TRUE(asked.contains({"kitchen", files[249].ref}));
  EXPECT_TRUE(still_linked());

  // The next pass asks only the run that failed, and then lets the rooms go.
  refuse_ask_ = 0;
  // Earlier runs are skipped through the store's record, so the missing 100 make up a single
  // fourth ask.
  EXPECT_EQ(ask_linked_history_files(relay_->client()), std::vector<std::string>{});
  ASSERT_EQ(asks_sent().size(), 4u);
  EXPECT_EQ(asks_sent()[3].second, refs_of(files, 100, 200));
  EXPECT_EQ(remembered().size(), 250u);
  EXPECT_FALSE(still_linked());
}

// Each row sets up a fresh store and then checks three things after one pass: no problems, the
// asks sent in order, and whether the rooms are still linked.
TEST_F(LinkedPassTest, WhatIsAskedAndWhenTheLinkedRoomsGo) {
  using Sent = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Row {
    const char* name;
    // The device part only; the loop puts kP and a slash before it.
    const char* identity;
    std::vector<FileSpec> files;
    std::vector<std::string> linked;
    std::vector<std::pair<std::string, std::string>> asked_before;
    std::optional<files::KeepTime> room_keep;  // files of "kitchen"
    std::optional<files::KeepTime> device_keep;
    Sent sent;
    bool still_linked;
  };
  // Not gone, so never asked for itself; it shows whether a wanted download holds the rooms. Its
  // mime has to fall under FileKind::Other, the kind the loop sets rules for.
  const FileSpec wanted{"kitchen", "n1", "application/pdf", FileSpec::NotKept};
  // Groups come in the order their first gone file was met, not in the order of the linked list:
  // with garden, kitchen, garden as files and kitchen, garden as links, garden is asked first. A
  // row that sends no ask can still release the rooms, as when its files were all remembered
  // before.
  const Row rows[] = {
      {"no linked rooms: nothing is sent", "desk", {{"kitchen", "g1"}}, {}, {}, {}, {}, {}, false},
      {"an agent leaves its linked rooms alone",
       "agent.0123456789ab.desk",
       {{"kitchen", "g1"}},
       {"kitchen"},
       {},
       {},
       {},
       {},
       true},
      {"remembered files are not asked again; the rooms go without a request",
       "desk",
       {{"kitchen", "g1"}, {"kitchen", "g2"}},
       {"kitchen"},
       {{"kitchen", "g1"}, {"kitchen", "g2"}},
       {},
       {},
       {},
       false},
      {"only the files not remembered are asked",
       "desk",
       {{"kitchen", "g1"}, {"kitchen", "g2"}, {"kitchen", "g3"}},
       {"kitchen"},
       {{"kitchen", "g2"}},
       {},
       {},
       {{"kitchen", {"g1", "g3"}}},
       false},
      {"deleted messages, kept files and rooms not linked are left out",
       "desk",
       {{"kitchen", "g1", "image/png", FileSpec::Gone, true},
        {"kitchen", "k1", "image/png", FileSpec::Kept},
        {"garden", "g2"},
        {"kitchen", "g3"}},
       {"kitchen"},
       {},
       {},
       {},
       {{"kitchen", {"g3"}}},
       false},
      {"a file two messages name is asked once",
       "desk",
       {{"kitchen", "g1"}, {"kitchen", "g1"}},
       {"kitchen"},
       {},
       {},
       {},
       {{"kitchen", {"g1"}}},
       false},
      {"each linked room is asked on its own",
       "desk",
       {{"garden", "g1"}, {"kitchen", "g2"}, {"garden", "g3"}},
       {"kitchen", "garden"},
       {},
       {},
       {},
       {{"garden", {"g1", "g3"}}, {"kitchen", {"g2"}}},
       false},
      // The relay still holds it; the downloads of kept files will bring it.
      {"a file the room keeps 30 days keeps the rooms linked",
       "desk",
       {{"kitchen", "g1"}, wanted},
       {"kitchen"},
       {},
       files::KeepTime::Days30,
       {},
       {{"kitchen", {"g1"}}},
       true},
      {"so does one this device keeps forever",
       "desk",
       {wanted},
       {"kitchen"},
       {},
       {},
       files::KeepTime::Forever,
       {},
       true},
      {"a room rule of 0 days wins over the device's",
       "desk",
       {wanted},
       {"kitchen"},
       {},
       files::KeepTime::Days0,
       files::KeepTime::Forever,
       {},
       false},
      {"no keep rule at all lets the rooms go", "desk", {wanted}, {"kitchen"}, {}, {}, {}, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(kP + "/" + row.identity);
    add_files(row.files);
    // An empty list is left unwritten, so that row also covers a store where the setting was never
    // made.
    if (!row.linked.empty()) link(row.linked);
    // The fixed time 5 lets the last check show that the pass did not record these again.
    for (const auto& [room, ref] : row.asked_before) ASSERT_TRUE(store::ask_for_file(store(), room, ref, 5));
    if (row.room_keep) {
      ASSERT_TRUE(files::set_room_keep_time(store(), "kitchen", files::FileKind::Other, *row.room_keep));
    }
    if (row.device_keep) {
      ASSERT_TRUE(files::set_keep_time(store(), files::FileKind::Other, *row.device_keep));
    }

    EXPECT_EQ(ask_linked_history_files(relay_->client()), std::vector<std::string>{});
    EXPECT_EQ(asks_sent(), row.sent);
    EXPECT_EQ(still_linked(), row.still_linked);
    // Earlier asks keep their time.
    for (const auto& key : row.asked_before) EXPECT_EQ(remembered().at(key), 5);
  }
}

// Two reads fail in turn, each before anything is sent, so the pass gives one text and asks
// nothing.
TEST_F(LinkedPassTest, AStoreThatCannotBeReadEndsThePassWithOneText) {
  start();
  add_files(gone("kitchen", 3));
  // A text where an array of texts belongs, written past set_linked_history_rooms.
  ASSERT_TRUE(store::put_local_setting(store(), "files.linked.rooms", json::Value("kitchen")));
  EXPECT_EQ(ask_linked_history_files(relay_->client()),
            std::vector<std::string>{"the linked history's rooms could not be read: store: the linked "
                                     "history's rooms are damaged: not an array of texts"});
  EXPECT_TRUE(asks_sent().empty());

  // Writes a readable list again, so the pass gets past its first read and meets the missing
  // table.
  link({"kitchen"});
  ASSERT_TRUE(store().connection().execute("DROP TABLE file_asks"));
  const auto texts = ask_linked_history_files(relay_->client());
  ASSERT_EQ(texts.size(), 1u);
  // Only the start is compared, because the rest is the database's own wording.
  EXPECT_TRUE(
      texts[0].starts_with("the files already asked of this device's other devices could not be "
                           "read: store: "))
      << texts[0];
  EXPECT_TRUE(asks_sent().empty());
  // The early end leaves the rooms linked, so a later pass can start over.
  EXPECT_TRUE(still_linked());
}

}  // namespace
}  // namespace nolvane::core::net
