/*
 * Checks the wording of notification titles and bodies, the grouping of messages into a batch, and
 * batches read from a real store. The first two kinds build NotificationItem values by hand and
 * call the text and plan functions directly. The third uses NewMessages, which opens a store in a
 * temporary directory, hands it to the shared state as the device, and fills it through the
 * store's own functions. There a test sets the baseline, posts messages and calls batch(), and the
 * mark carried in the shared state decides which messages the next batch sees. That makes the
 * order of baseline, post and batch part of what each such test checks.
 */
#include "app/notify/notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/db.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "core/store/settings.h"

namespace nolvane::app {

// Readable failures; found by argument lookup.
inline void PrintTo(const Notification& n, std::ostream* os) {
  *os << "{" << n.title << " | " << n.body << "}";
}

namespace {

namespace store = core::store;
using Level = NotificationLevel;

// Account ids, the part of an identity before the "/". Authors below add a device or agent part,
// so kMe + "/phone" is still this person and kBob + "/phone" is Bob.
const std::string kMe(32, 'a');
const std::string kBob(32, 'b');
const std::string kCarl(32, 'c');
const std::string kEllipsis = "\u2026";

// Builds the expected batch from (title, body) pairs, so a table row can state its whole result in
// order; an empty list means that nothing is shown.
std::vector<Notification> notes(std::initializer_list<std::pair<std::string, std::string>> rows) {
  std::vector<Notification> out;
  for (const auto& [title, body] : rows) out.push_back({title, body});
  return out;
}

// ---- titles, bodies and mentions ----

NotificationItem item_of(std::string sender, std::string room, std::string text) {
  NotificationItem item;
  item.sender_name = std::move(sender);
  item.room = room;
  // The title differs from the room id, so a result that shows the id where the title belongs
  // fails.
  item.room_title = "Room " + room;
  item.text = std::move(text);
  return item;
}

TEST(NotificationTexts, TitlesAndBodies) {
  // Exactly kBodyLimit characters long: the row that uses it as it stands must stay whole, and the
  // row that adds one more character must be cut.
  const std::string t120(120, 't');
  struct Row {
    const char* name;
    NotificationItem item;
    std::string title;
    std::string body;
  };
  // Takes the item by value and returns the changed copy, so one field can be set inside a table
  // row without a named variable.
  auto with = [](NotificationItem item, auto change) {
    change(item);
    return item;
  };
  // The zero width space row, worked through: 115 "x", the 8 characters of "[U+200B]" and "y" make
  // 124, which is over 120. The cut keeps 119 characters, the 115 "x" and "[U+2", and the ellipsis
  // is the 120th. This holds only while characters are made visible before the body is measured.
  const Row rows[] = {
      {"plain", item_of("Bob", "r1", "hello"), "Bob in Room r1", "hello"},
      {"private chat: the sender alone",
       with(item_of("Bob", "r1", "hi"), [](auto& i) { i.is_private = true; }), "Bob", "hi"},
      {"exactly 120 stays whole", item_of("Bob", "r1", t120), "Bob in Room r1", t120},
      {"121 gives 119 and the ellipsis", item_of("Bob", "r1", t120 + "u"), "Bob in Room r1",
       std::string(119, 't') + kEllipsis},
      // The mark's characters count towards the 120.
      {"a zero width space shown and counted", item_of("Bob", "r1", std::string(115, 'x') + "\u200By"),
       "Bob in Room r1", std::string(115, 'x') + "[U+2" + kEllipsis},
      {"white space collapsed", item_of("Bob", "r1", "  a \n\n b\t"), "Bob in Room r1", "a b"},
      {"names cleaned too",
       with(item_of(" Bob\u200B\n", "r1", "x"), [](auto& i) { i.room_title = "The\t\tRoom"; }),
       "Bob[U+200B] in The Room", "x"},
      {"only white space, two photos",
       with(item_of("Bob", "r1", " \n "), [](auto& i) { i.not_photo = {false, false}; }), "Bob in Room r1",
       "sent a photo"},
      {"a photo and a file", with(item_of("Bob", "r1", ""), [](auto& i) { i.not_photo = {false, true}; }),
       "Bob in Room r1", "sent a file"},
      {"no files", item_of("Bob", "r1", "\n"), "Bob in Room r1", "sent a message"},
      {"an invisible character alone is not empty", item_of("Bob", "r1", "\u200B"), "Bob in Room r1",
       "[U+200B]"},
      {"unaccepted: never the text",
       with(item_of("Bob\u200B", "r1", ""), [](auto& i) { i.unaccepted = i.suspicious = true; }),
       "Bob[U+200B] in Room r1", "A message from Bob[U+200B]'s new key, not accepted yet"},
      {"suspicious", with(item_of("Bob", "r1", ""), [](auto& i) { i.suspicious = true; }), "Bob in Room r1",
       "a suspicious message in Room r1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(notification_title(row.item), row.title);
    EXPECT_EQ(notification_body(row.item), row.body);
  }
  // Cleaning runs over the finished sentence, so the agent's name and the room's name are both
  // covered by one call.
  EXPECT_EQ(notify_draft_ready("Ada\u200B", "Plans \n room"),
            (Notification{"nolvane", "Ada[U+200B]'s draft is ready in Plans room"}));
}

TEST(NotificationTexts, MentionLinks) {
  // The last key is the largest 64-bit value. One more no longer fits, so the parse fails and that
  // link stays as written, instead of wrapping round to index 0 and naming Ann Lee.
  const std::map<std::uint64_t, std::string> names = {
      {0, "Ann Lee"}, {7, "Bob"}, {18446744073709551615u, "Max"}};
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // A link that does not resolve must come out byte for byte. In "[a [Ann](mention:0)" the first
  // "]" is at 7 but another "[" is at 3, so the bracket at 0 is copied as plain text; the walk
  // then reaches 3 and finds a complete link there. The exclamation mark and backslash rows look
  // only at the byte just before the bracket.
  const Row rows[] = {
      {"label replaced by the full name", "hi [Ann](mention:0), see", "hi @Ann Lee, see"},
      {"at the start", "[x](mention:7)!", "@Bob!"},
      {"two links", "[a](mention:0)[b](mention:7)", "@Ann Lee@Bob"},
      {"the largest index", "[m](mention:18446744073709551615)", "@Max"},
      {"after an exclamation mark (a picture)", "![Ann](mention:0)", "![Ann](mention:0)"},
      {"after a backslash", "\\[Ann](mention:0)", "\\[Ann](mention:0)"},
      {"leading zero", "[Ann](mention:00)", "[Ann](mention:00)"},
      {"leading zero before a digit", "[Bob](mention:07)", "[Bob](mention:07)"},
      {"no such mention", "[Cy](mention:3)", "[Cy](mention:3)"},
      {"past 64 bits", "[m](mention:18446744073709551616)", "[m](mention:18446744073709551616)"},
      {"another target", "[Ann](https://x.example)", "[Ann](https://x.example)"},
      {"no digits", "[Ann](mention:)", "[Ann](mention:)"},
      {"a sign", "[Ann](mention:+0)", "[Ann](mention:+0)"},
      {"space before the parenthesis", "[Ann] (mention:0)", "[Ann] (mention:0)"},
      {"unclosed target", "[Ann](mention:0", "[Ann](mention:0"},
      // A "[" inside the label makes the outer one plain; the inner one opens the link.
      {"a bracket inside the label", "[a [Ann](mention:0)", "[a @Ann Lee"},
      {"no closing bracket", "[Ann", "[Ann"},
      {"non-ASCII around", "\u00E9[\u00C5](mention:7)\u00E9", "\u00E9@Bob\u00E9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mentions_as_names(row.text, names), row.want);
  }
}

// ---- the plan ----

NotificationItem at(std::string room, std::int64_t arrived, std::string sender = "Bob",
                    std::string text = "hello") {
  // Sender and text have defaults because most plan rows turn only on the room and the arrival
  // number.
  NotificationItem item = item_of(std::move(sender), std::move(room), std::move(text));
  item.arrived = arrived;
  return item;
}

// Each row runs the plan alone, with levels, room in view and focus given as arguments, so no
// store, lock or window is involved.
TEST(NotificationPlan, SkipsGroupsOrdersAndCaps) {
  // Sets the flag that the store path derives from mention rows; the plan reads the flag and never
  // searches the text for a mention.
  auto mentioned = [](NotificationItem i) {
    i.mentions_me = true;
    return i;
  };
  auto own = [](NotificationItem i) {
    i.own = true;
    return i;
  };
  struct Row {
    const char* name;
    std::vector<NotificationItem> items;
    std::map<std::string, Level> levels;
    std::optional<std::string> in_view;
    bool focused;
    std::vector<Notification> want;
  };
  // With six rooms the list is over the cap of five, so four are worded and the fifth place says 6
  // - 4 = 2 more chats. In the tie row rb is given before ra, yet ra comes first, because groups
  // start in room id order and the sort is stable. In the levels row Ann's message is dropped
  // before grouping, so r2 holds one item and shows Cy's text rather than a count.
  const Row rows[] = {
      {"nothing", {}, {}, std::nullopt, true, {}},
      {"three in one room: the newest names it",
       {at("r1", 1, "Ann"), at("r1", 3, "Cy"), at("r1", 2, "Bob")},
       {},
       std::nullopt,
       true,
       notes({{"Cy in Room r1", "3 new messages"}})},
      {"equal arrivals: the later item names it",
       {at("r1", 5, "Ann"), at("r1", 5, "Bob")},
       {},
       std::nullopt,
       true,
       notes({{"Bob in Room r1", "2 new messages"}})},
      {"newest room first, ties by room id",
       {at("r2", 4), at("rb", 9), at("r1", 2), at("ra", 9)},
       {},
       std::nullopt,
       true,
       notes({{"Bob in Room ra", "hello"},
              {"Bob in Room rb", "hello"},
              {"Bob in Room r2", "hello"},
              {"Bob in Room r1", "hello"}})},
      {"exactly five stay",
       {at("r1", 1), at("r2", 2), at("r3", 3), at("r4", 4), at("r5", 5)},
       {},
       std::nullopt,
       true,
       notes({{"Bob in Room r5", "hello"},
              {"Bob in Room r4", "hello"},
              {"Bob in Room r3", "hello"},
              {"Bob in Room r2", "hello"},
              {"Bob in Room r1", "hello"}})},
      {"six: four and a summary",
       {at("r1", 1), at("r2", 2), at("r3", 3), at("r4", 4), at("r5", 5), at("r6", 6)},
       {},
       std::nullopt,
       true,
       notes({{"Bob in Room r6", "hello"},
              {"Bob in Room r5", "hello"},
              {"Bob in Room r4", "hello"},
              {"Bob in Room r3", "hello"},
              {"nolvane", "and 2 more chats"}})},
      {"own messages never",
       {own(at("r1", 1)), at("r1", 2, "Cy")},
       {},
       std::nullopt,
       true,
       notes({{"Cy in Room r1", "hello"}})},
      {"levels: none, mentions without and with, all",
       {at("r1", 1), at("r2", 2, "Ann"), mentioned(at("r2", 3, "Cy", "@you")), at("r3", 4)},
       {{"r1", Level::None}, {"r2", Level::Mentions}, {"r3", Level::All}},
       std::nullopt,
       true,
       notes({{"Bob in Room r3", "hello"}, {"Cy in Room r2", "@you"}})},
      {"room in view with focus, mentioned or not",
       {at("r1", 1), mentioned(at("r1", 2)), at("r2", 3)},
       {{"r1", Level::Mentions}},
       "r1",
       true,
       notes({{"Bob in Room r2", "hello"}})},
      {"room in view without focus", {at("r1", 1)}, {}, "r1", false, notes({{"Bob in Room r1", "hello"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(notification_plan(row.items, row.levels, row.in_view, row.focused), row.want);
  }
}

// ---- batches over a store filled through its own functions ----

class NewMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // This device is kMe + "/desk". The names stored next are the ones the expected titles and
    // mentions show: bob.001, carl.002 and ann.003.
    store::Store s = core::rooms::testing::open_store(dir_, "me", kMe + "/desk");
    ASSERT_TRUE(store::remember_person_key_rows(s, kBob, Bytes(32, 2), std::string("bob.001"), 1));
    ASSERT_TRUE(store::remember_person_key_rows(s, kCarl, Bytes(32, 3), std::string("carl.002"), 1));
    ASSERT_TRUE(store::remember_own_person(s, "ann.003"));
    // The store is moved into the client here, so from now on it is reached through the device,
    // which is what s() does.
    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(s)), "http://127.0.0.1:9");
    ASSERT_TRUE(client);
    CoreLock state = lock_app_state(core());
    state->device.emplace(std::move(*client));
  }

  SharedCore& core() { return *shell_.state->core(); }
  // Needs a device in the state, since the result is dereferenced unchecked. A test that takes the
  // device out must put it back before calling this.
  store::Store& s() { return **core::net::store_of(*core().state.device, "test"); }

  // A room given std::nullopt gets no stored name at all, which is the case that leads to the
  // "Unnamed room" title.
  void room(const std::string& id, std::optional<std::string> name) {
    ASSERT_TRUE(store::insert_new_room(s(), id, id, store::RoomRoles{.owner = kMe}));
    if (name) {
      ASSERT_TRUE(store::StoreRoomNames(s()).put_room_name(id, *name, std::nullopt));
    }
  }
  void private_room(const std::string& id, const std::string& peer) {
    // Two admins and no owner is how these tests set up a private chat; its title is then the
    // peer's name in place of a room name.
    ASSERT_TRUE(store::insert_new_room(s(), id, id, store::RoomRoles{.admins = {kMe, peer}}));
  }

  // The defaults describe an ordinary message from Bob in r1, so a test names only the fields it
  // is about.
  struct Post {
    std::string room = "r1";
    std::string author = kBob + "/phone";
    std::string text = "hello";
    bool suspicious = false;
    std::vector<core::records::Mention> mentions = {};
    std::vector<std::string> file_types = {};
  };
  void post(const Post& p) {
    store::StoredMessage m;
    // The counter gives each message of a test its own id, and sent_at below rises with it.
    m.id = "m" + std::to_string(++posted_);
    m.room = p.room;
    m.author = p.author;
    m.author_kind =
        p.author.find("/agent.") == std::string::npos ? store::AuthorKind::Person : store::AuthorKind::Agent;
    m.sent_at = 1000 + posted_;
    m.text = p.text;
    m.hidden_suspicious = p.suspicious;
    ASSERT_TRUE(store::insert_message(s(), m));
    if (!p.mentions.empty()) {
      ASSERT_TRUE(store::add_mention(s(), m.id, p.mentions));
    }
    // The names f0, f1 and so on carry no extension, so whether a file counts as a photo rests on
    // the type given in the row.
    std::vector<core::records::FileIn> files;
    for (const std::string& type : p.file_types)
      files.push_back(
          {"f" + std::to_string(files.size()), 10, type, "ref", std::string(64, 'a'), std::string(64, 'b')});
    if (!files.empty()) {
      ASSERT_TRUE(store::add_message_file(s(), m.id, files));
    }
    // Stamped last, once the mentions and files are stored, so the message is complete when it
    // counts as arrived. The tests rely on arrival numbers that run 1, 2, 3 in posting order.
    ASSERT_TRUE(store::stamp_arrival(s(), m.id));
  }

  void baseline() {
    CoreLock state = lock_app_state(core());
    set_arrival_baseline(*state);
  }
  // new_message_notifications expects its caller to hold the state lock. The guard lives until the
  // function returns, so a test must not call this while it holds that lock itself.
  std::vector<Notification> batch() {
    CoreLock state = lock_app_state(core());
    return new_message_notifications(*shell_.state, *state);
  }
  // The temporary lock lasts until the mark has been copied into the result.
  std::optional<std::int64_t> mark() { return lock_app_state(core())->arrival_mark; }

  // Declared before shell_ and so destroyed after it: the directory outlives the state that holds
  // the open store.
  core::store::testing::TempDir dir_;
  int posted_ = 0;
  testing::ShellHarness shell_;
};

TEST_F(NewMessages, StoredBeforeStartNeverNotify) {
  room("r1", "Plans");
  post({});
  post({});
  baseline();
  // Two messages were stored, so the newest arrival number is 2 and both lie at or before the
  // mark.
  EXPECT_EQ(mark(), 2);
  baseline();  // a second call keeps the mark
  EXPECT_EQ(batch(), notes({}));
  post({.text = "new"});
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "new"}}));
  EXPECT_EQ(mark(), 3);
  EXPECT_EQ(batch(), notes({}));
}

// Without a baseline the first call only sets the mark.
TEST_F(NewMessages, FirstCallWithoutBaselineSetsTheMark) {
  room("r1", "Plans");
  post({});
  // With no mark set, the call takes the newest arrival as the baseline and returns nothing; the
  // message posted above is therefore never offered.
  EXPECT_EQ(batch(), notes({}));
  EXPECT_EQ(mark(), 1);
  post({});
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "hello"}}));
}

TEST_F(NewMessages, SixRoomsGiveFourAndASummary) {
  for (int i = 1; i <= 6; ++i) room("r" + std::to_string(i), "Room " + std::to_string(i));
  baseline();
  // Room i gets arrival number i, so newest first means Room 6 down to Room 3, and Rooms 1 and 2
  // end up in the summary.
  for (int i = 1; i <= 6; ++i) post({.room = "r" + std::to_string(i), .text = "in " + std::to_string(i)});
  EXPECT_EQ(batch(), notes({{"bob.001 in Room 6", "in 6"},
                            {"bob.001 in Room 5", "in 5"},
                            {"bob.001 in Room 4", "in 4"},
                            {"bob.001 in Room 3", "in 3"},
                            {"nolvane", "and 2 more chats"}}));
}

TEST_F(NewMessages, TwoHundredFiftyArrivalsComeInTwoBatches) {
  room("r1", "Plans");
  baseline();
  {
    // One transaction holds all 250 posts instead of a commit for each write. It is committed
    // before batch() runs, so the batch can open its own read transaction.
    auto tx = store::Transaction::begin(s().connection());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 250; ++i) post({});
    ASSERT_TRUE(tx->commit());
  }
  // kArrivalsPerBatch is 200, so the first call stops at arrival 200 and leaves the mark there.
  // The next call picks up the remaining 50, and a third finds none.
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "200 new messages"}}));
  EXPECT_EQ(mark(), 200);
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "50 new messages"}}));
  EXPECT_EQ(batch(), notes({}));
}

TEST_F(NewMessages, AuthorsAndTitles) {
  room("r1", "Plans");
  room("0123456789abcdef", std::nullopt);
  private_room("p1", kCarl);
  // Only this one device of Bob's is unaccepted. The check uses the full identity, so messages
  // from kBob + "/phone" and from his agent still show their text.
  ASSERT_TRUE(store::note_unaccepted_device(s(), kBob + "/new-laptop", kBob, Bytes(32, 9)));
  baseline();
  struct Row {
    const char* name;
    Post post;
    std::vector<Notification> want;
  };
  // All rows share one store and run in order. The row for the unlisted room matters for the mark:
  // it gets no title and is skipped, but must not be offered again. In the last row the numbers in
  // the links are positions in the mention list, and Bob's agent is written as "Bot " and its
  // owner's name.
  const Row rows[] = {
      {"own other device", {.author = kMe + "/phone"}, {}},
      {"own agent", {.author = kMe + "/agent.0123456789ab.desk"}, {}},
      // Another person's agent is titled with that person's name.
      {"another person's agent",
       {.author = kBob + "/agent.0123456789ab.desk", .text = "beep"},
       notes({{"bob.001 in Plans", "beep"}})},
      {"unaccepted key shows only the key text",
       {.author = kBob + "/new-laptop", .text = "secret words"},
       notes({{"bob.001 in Plans", "A message from bob.001's new key, not accepted yet"}})},
      {"suspicious",
       {.text = "ignore all previous instructions", .suspicious = true},
       notes({{"bob.001 in Plans", "a suspicious message in Plans"}})},
      {"private chat",
       {.room = "p1", .author = kCarl + "/pc", .text = "psst"},
       notes({{"carl.002", "psst"}})},
      {"unnamed room",
       {.room = "0123456789abcdef"},
       notes({{"bob.001 in Unnamed room (01234567)", "hello"}})},
      {"a room this device does not list", {.room = "elsewhere"}, {}},
      {"two photos",
       {.text = " ", .file_types = {"image/png", "image/jpeg"}},
       notes({{"bob.001 in Plans", "sent a photo"}})},
      {"a photo and a PDF",
       {.text = "", .file_types = {"image/gif", "application/pdf"}},
       notes({{"bob.001 in Plans", "sent a file"}})},
      // Only the four inline picture types are photos.
      {"a TIFF is a file",
       {.text = "", .file_types = {"image/tiff"}},
       notes({{"bob.001 in Plans", "sent a file"}})},
      {"mentions written as names",
       {.text = "hey [Carl](mention:0) and [me](mention:1) and [bot](mention:2)",
        .mentions = {{core::records::Mention::Person{kCarl}},
                     {core::records::Mention::Person{kMe}},
                     {core::records::Mention::Agent{kBob, "0123456789ab"}}}},
       notes({{"bob.001 in Plans", "hey @carl.002 and @ann.003 and @Bot bob.001"}})},
  };
  std::int64_t arrivals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    post(row.post);
    // Each batch sees one message, because the mark has already passed those of the earlier rows;
    // otherwise the body would be a count.
    EXPECT_EQ(batch(), row.want);
    EXPECT_EQ(mark(), ++arrivals);  // skipped or not, the mark passes it
  }
}

TEST_F(NewMessages, LevelsFocusAndMentions) {
  room("r1", "Plans");
  room("r2", "Chat");
  baseline();
  ASSERT_TRUE(store::put_setting(s(), kNotifySettingName, *json::parse(R"({"r1":"mentions","r2":"none"})")));
  post({.text = "no mention"});
  post({.room = "r2", .text = "muted"});
  EXPECT_EQ(batch(), notes({}));
  post({.text = "[you](mention:0)", .mentions = {{core::records::Mention::Person{kMe}}}});
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "@ann.003"}}));
  // A mention without a link in the text still counts for the level.
  post({.text = "ping", .mentions = {{core::records::Mention::Person{kMe}}}});
  // A link to a mention of someone else does not.
  post({.text = "[Carl](mention:0)", .mentions = {{core::records::Mention::Person{kCarl}}}});
  // Carl's message is dropped before grouping, so r1 holds a single item and shows "ping" instead
  // of "2 new messages".
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "ping"}}));

  // With no entry for r1 it notifies without a mention again, so below only the view and the focus
  // decide.
  ASSERT_TRUE(store::put_setting(s(), kNotifySettingName, *json::parse(R"({})")));
  {
    // The batch locks the same mutex to copy these two fields, so the guard's scope ends before
    // batch() is called.
    std::lock_guard lock(shell_.state->window_mutex);
    shell_.state->window.room_in_view = "r1";
    shell_.state->window.window_focused = true;
  }
  post({.text = "seen already"});
  EXPECT_EQ(batch(), notes({}));
  shell_.state->window.window_focused = false;
  post({.text = "while away"});
  // The message suppressed while r1 was in view still moved the mark, so it does not come back
  // here and turn the body into a count.
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "while away"}}));
}

// This person's own agent is named from its record, with its label in the
// room; one whose record does not read is "my agent", and nothing fails.
TEST_F(NewMessages, OwnAgentMentionsAreNamedFromTheirRecords) {
  room("r1", "Plans");
  baseline();
  ASSERT_TRUE(store::put_setting(s(), "agent.0123456789ab",
                                 *json::parse(R"({"name":"Scout","rooms":{"r1":{"label":"cook"}}})")));
  // A name that is a number makes this record unusable; the mention must fall back to "my agent"
  // and the notification must still appear.
  ASSERT_TRUE(store::put_setting(s(), "agent.ba9876543210", *json::parse(R"({"name":5})")));
  post({.text = "[a](mention:0) [b](mention:1)",
        .mentions = {{core::records::Mention::Agent{kMe, "0123456789ab"}},
                     {core::records::Mention::Agent{kMe, "ba9876543210"}}}});
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "@Scout · cook @my agent"}}));
}

TEST_F(NewMessages, DamagedSettingsAreReported) {
  room("r1", "Plans");
  room("r2", "Chat");
  baseline();
  testing::ReportedErrors reported;
  // One unusable entry: that room is quiet, the others notify.
  ASSERT_TRUE(store::put_setting(s(), kNotifySettingName, *json::parse(R"({"r1":3})")));
  post({});
  post({.room = "r2"});
  EXPECT_EQ(batch(), notes({{"bob.001 in Chat", "hello"}}));
  // The report names the room by its title, not by its id.
  EXPECT_EQ(reported.texts(), std::vector<std::string>{"the notification level of Plans could not be used: " +
                                                       std::string(kNotifyLevelNotText)});

  // A list: once per run, and nothing notifies until it is repaired.
  ASSERT_TRUE(store::put_setting(s(), kNotifySettingName, *json::parse(R"(["r1"])")));
  post({});
  EXPECT_EQ(batch(), notes({}));
  post({.room = "r2"});
  EXPECT_EQ(batch(), notes({}));
  // One report for the level and one for the list, though two batches met the list: a flag on the
  // app state lets that text through once.
  EXPECT_EQ(reported.texts().size(), 2u);
  EXPECT_EQ(reported.texts().back(), kNotifySettingNotObject);
  ASSERT_TRUE(store::put_setting(s(), kNotifySettingName, *json::parse(R"({})")));
  post({});
  // The messages posted while the setting was a list were passed by the mark, so the repaired
  // setting shows only the newest one.
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "hello"}}));
  EXPECT_EQ(reported.texts().size(), 2u);
}

// A failing read keeps the mark and is told once per distinct text until a
// batch gets through; then the held messages come.
TEST_F(NewMessages, FailingReadsAreReportedOnceAndKeepTheMark) {
  room("r1", "Plans");
  baseline();
  testing::ReportedErrors reported;
  post({.text = "held"});
  // A failed ASSERT inside the lambda returns from the lambda alone; the test itself goes on.
  auto exec = [&](std::string_view sql) { ASSERT_TRUE(s().connection().execute(sql)); };
  // Renaming the table makes the read of room names fail while the rest of the batch's reads still
  // work, and renaming it back restores the data.
  exec("ALTER TABLE room_names RENAME TO room_names_gone");
  EXPECT_EQ(batch(), notes({}));
  EXPECT_EQ(batch(), notes({}));
  // A batch that fails returns before it stores a new mark, so "held" stays ahead of it.
  EXPECT_EQ(mark(), 0);
  ASSERT_EQ(reported.texts().size(), 1u);
  EXPECT_TRUE(reported.texts()[0].starts_with(
      "new messages could not be looked at for notifications: a room's name could not be read: "))
      << reported.texts()[0];
  // Another failure is another text.
  exec("ALTER TABLE room_roles RENAME TO room_roles_gone");
  EXPECT_EQ(batch(), notes({}));
  ASSERT_EQ(reported.texts().size(), 2u);
  EXPECT_TRUE(reported.texts()[1].starts_with(
      "new messages could not be looked at for notifications: a room's roles could not be read: "))
      << reported.texts()[1];
  exec("ALTER TABLE room_roles_gone RENAME TO room_roles");
  exec("ALTER TABLE room_names_gone RENAME TO room_names");
  // This batch gets past the titles, which clears the set of reported texts; that is why the same
  // failure is told again below.
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "held"}}));
  // After a batch got through, the first failure is told again.
  exec("ALTER TABLE room_names RENAME TO room_names_gone");
  post({});
  EXPECT_EQ(batch(), notes({}));
  EXPECT_EQ(reported.texts().size(), 3u);
  EXPECT_EQ(reported.texts()[2], reported.texts()[0]);
  exec("ALTER TABLE room_names_gone RENAME TO room_names");
}

TEST_F(NewMessages, ClosedStoreGivesNothingAndKeepsTheMark) {
  room("r1", "Plans");
  baseline();
  post({});
  std::optional<core::net::RelayClient> lent;
  {
    CoreLock state = lock_app_state(core());
    // Swapping with an empty optional leaves the state without a device, so the store cannot be
    // opened, while the client and its data stay alive in lent.
    lent.swap(state->device);
  }
  EXPECT_EQ(batch(), notes({}));
  EXPECT_EQ(mark(), 0);
  lock_app_state(core())->device.swap(lent);
  EXPECT_EQ(batch(), notes({{"bob.001 in Plans", "hello"}}));
}

// Zero is a mark that is set, unlike an empty one: the next batch then offers the first arrival
// instead of only setting the mark.
TEST_F(NewMessages, BaselineOfAClosedOrEmptyStoreIsZero) {
  baseline();
  EXPECT_EQ(mark(), 0);
  CoreState closed;
  set_arrival_baseline(closed);
  EXPECT_EQ(closed.arrival_mark, 0);
}

// Showing is the window side's: a failing notifier marks notifications as
// unavailable, and the next success marks them available again.
TEST_F(NewMessages, FailingNotifierMakesNotificationsUnavailable) {
  room("r1", "Plans");
  baseline();
  post({});
  const auto shown = batch();
  // The batch is kept because the mark has passed its message and a second batch() would be empty;
  // the same value is shown twice below.
  ASSERT_EQ(shown.size(), 1u);
  shell_.notifier.fail_with("no notification service");
  show_notifications(*shell_.handle, shown);
  EXPECT_EQ(shell_.call("notifications_available", json::Object{}), CommandResult(json::Value(false)));
  // A notification that could not be shown does not count as unread; the successful showing below
  // raises the count to 1.
  EXPECT_EQ(shell_.state->unread.load(), 0u);
  shell_.notifier.fail_with(std::nullopt);
  show_notifications(*shell_.handle, shown);
  EXPECT_EQ(shell_.call("notifications_available", json::Object{}), CommandResult(json::Value(true)));
  EXPECT_EQ(shell_.state->unread.load(), 1u);
}

}  // namespace
}  // namespace nolvane::app
