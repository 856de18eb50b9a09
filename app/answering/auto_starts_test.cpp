/*
 * Runs the scan for automatic starts on a test store with two agents of one account: X, which
 * reacts to every message, and Z, which reacts to mentions by its owner. The helpers write rooms,
 * agent records and stamped messages, and scan() then moves the mark in state_, so consecutive
 * scans see only what arrived between them. Time is a plain argument, which lets the tests stand
 * exactly on the limits of the minute and the hour. Tables of cases use a fresh room for each row,
 * because last starts are kept per agent and room.
 */
#include "app/answering/auto_starts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/agent/react.h"
#include "core/agent/record.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::app::answering {
namespace {

namespace store = core::store;
using core::records::Answers;
using core::records::Reacts;
using store::testing::kBob;
using store::testing::kMe;
using store::testing::kMyDevice;
using store::testing::kTestNowMs;

constexpr std::string_view kX = "a1b2c3d4e5f6";
// Sorts before kX, so Z is weighed before X in each room.
constexpr std::string_view kZ = "0a0b0c0d0e0f";
const std::string kXIdentity = fmt::format("{}/agent.{}.laptop", kMe, kX);
const std::string kZIdentity = fmt::format("{}/agent.{}.laptop", kMe, kZ);
const std::string kBobPad = std::string(kBob) + "/pad";
// An agent of another person: it is a member of the rooms but never one of the agents that a scan
// may start.
const std::string kBobBot = std::string(kBob) + "/agent.ffffffffffff.pad";
constexpr std::int64_t kNow = kTestNowMs;

class AutoStartsTest : public store::testing::FakeStoreTest {
 public:
  store::Connection& db() { return conn(); }

  void SetUp() override {
    FakeStoreTest::SetUp();
    // Comes before the record() calls below, which write their rule for the current room_.
    new_room("r");
    ASSERT_TRUE(store::set_identity(*store_, kMyDevice));
    ASSERT_TRUE(store::make_account_key(*store_));
    ASSERT_TRUE(store::remember_own_person(*store_, "Me"));
    ASSERT_TRUE(store::remember_person(*store_, kBob, crypto::ed25519_generate()->public_key, "Bob"));
    record(kX, "X", Reacts::Every, Answers::Own);
    record(kZ, "Z", Reacts::Mine, Answers::Review);
  }

  // A room of its own for each case: its guards start afresh.
  void new_room(std::string id) {
    // The members come from the fake group here and the name from the rooms table, so a usable
    // room needs both entries.
    mls_->groups[to_bytes(id)] =
        store::MlsGroupView{{kMyDevice, kXIdentity, kZIdentity, kBobPad, kBobBot}, true};
    store::testing::exec(conn(), "INSERT INTO rooms (id, name) VALUES (?1, 'Garden')", {id});
    room_ = std::move(id);
  }

  // Replaces the whole record with one that knows only the current room, so the agent's rules for
  // earlier rooms are gone. That also undoes the changes that an earlier row made to the agent.
  void record(std::string_view id, std::string name, Reacts reacts, Answers answers, bool deleted = false) {
    core::agent::AgentRecord r;
    r.id = std::string(id);
    r.name = std::move(name);
    r.deleted = deleted;
    r.rooms[room_] = core::agent::AgentRoom{std::nullopt, {}, reacts, answers, true};
    ASSERT_TRUE(
        store::put_setting(*store_, "agent." + std::string(id), core::agent::agent_record_to_json(r)));
  }

  struct Message {
    std::string id;
    std::string author = kBobPad;
    std::int64_t at = kNow;
    std::vector<std::string> mentioned_agents;  // of mine
    bool hidden = false;
    std::optional<store::ReviewKind> review;
  };
  void add(const Message& in) {
    store::StoredMessage m;
    // Rows of a table reuse the id "m", so outside room "r" the room is put in front: "m" in room
    // "c3" becomes "c3-m".
    m.id = room_ == "r" ? in.id : room_ + "-" + in.id;
    m.room = room_;
    m.author = in.author;
    m.author_kind =
        in.author.find("/agent.") != std::string::npos ? store::AuthorKind::Agent : store::AuthorKind::Person;
    m.review = in.review;
    m.sent_at = in.at;
    m.text = "text of " + m.id;
    m.hidden_suspicious = in.hidden;
    ASSERT_TRUE(store::insert_message(*store_, m));
    std::vector<core::records::Mention> mentions;
    for (const std::string& agent : in.mentioned_agents) {
      mentions.push_back({core::records::Mention::Agent{kMe, agent}});
    }
    if (!mentions.empty()) {
      ASSERT_TRUE(store::add_mention(*store_, m.id, mentions));
    }
    // Last, because a scan finds messages by their arrival number. The order of the add() calls is
    // therefore the order in which the scan weighs them.
    ASSERT_TRUE(store::stamp_arrival(*store_, m.id));
  }

  // One scan at `now`, moving the mark as the task does.
  AutoScan scan(std::int64_t now = kNow) {
    // With no mark set, the scan reads from arrival number 0.
    auto found = scan_new_messages_for_agents(*store_, state_, now, context_);
    EXPECT_TRUE(found) << found.error();
    if (!found) return {};
    // A scan that read no arrival leaves the mark alone. Only the copy in state_ moves; the stored
    // setting does not.
    if (found->after) state_.auto_after = *found->after;
    return *found;
  }

  static std::vector<std::string> starts_of(const AutoScan& s) {
    std::vector<std::string> out;
    // Cuts the room prefix that add() puts on: "c3-m" gives "m". An id without "-" stays whole,
    // since npos + 1 wraps round to 0.
    for (auto start : s.starts)
      out.push_back(start.agent + " " + start.message.substr(start.message.find('-') + 1) + " " +
                    start.start + " " + start.mode);
    return out;
  }
  static std::vector<std::string> texts_of(const AutoScan& s) {
    std::vector<std::string> out;
    for (const auto& notice : s.notices) out.push_back(notice.text);
    return out;
  }

  CoreState state_;
  AutoNotifyContext context_;
  std::string room_;
};

TEST_F(AutoStartsTest, AMinuteBetweenStartsHoldsTheLatestMessageBackUntilDue) {
  add({"m1"});
  add({"m2"});
  add({"m3"});
  // X starts on m1. m2 is held back, and m3 then takes its place under the same agent and room.
  const AutoScan first = scan();
  EXPECT_EQ(starts_of(first), std::vector<std::string>{fmt::format("{} m1 every own", kX)});
  EXPECT_EQ(first.starts[0].request, core::agent::auto_start_request_id(kX, "r", "m1"));
  auto held = store::local_setting(*store_, kAutoDeferredSetting).value();
  ASSERT_TRUE(held);
  // The due time counts from the start on m1, not from the arrival of m3.
  EXPECT_EQ(json::write(*held), fmt::format(R"({{"{}|r":{{"due":{},"message":"m3"}}}})", kX, kNow + 60'000));

  // One millisecond early, the entry stays in the setting.
  EXPECT_TRUE(scan(kNow + 59'999).starts.empty());
  EXPECT_EQ(starts_of(scan(kNow + 60'000)), std::vector<std::string>{fmt::format("{} m3 every own", kX)});
  EXPECT_EQ(json::write(*store::local_setting(*store_, kAutoDeferredSetting).value()), "{}");
  // m3 does not start a second time, and m2, which m3 replaced, never does.
  EXPECT_TRUE(scan(kNow + 200'000).starts.empty());
}

TEST_F(AutoStartsTest, AHeldBackStartDueWhileThePauseLastsEndsSilently) {
  add({"m1"});
  add({"m2"});
  EXPECT_EQ(scan().starts.size(), 1u);
  // These ten posts arrive after m2 was held back, so the pause begins while its start is still
  // waiting.
  for (int i = 0; i < 10; ++i) {
    add({fmt::format("auto{}", i), kBobBot, kNow + 1 + i, {}, false, store::ReviewKind::Automatic});
  }
  const AutoScan due = scan(kNow + 60'000);
  EXPECT_TRUE(due.starts.empty());
  EXPECT_TRUE(due.notices.empty());
  // The entry was taken out before the pause was looked at, so the start is gone and does not wait
  // for the room to become active again.
  EXPECT_EQ(json::write(*store::local_setting(*store_, kAutoDeferredSetting).value()), "{}");
}

TEST_F(AutoStartsTest, GuardsStopStartsInTheirOrder) {
  struct Row {
    std::string name;
    std::function<void(AutoStartsTest&)> setup;
    Message message;
    std::vector<std::string> starts;
    std::vector<std::string> notices;
  };
  const std::string x_starts = fmt::format("{} m every own", kX);
  const std::string stopped = "a suspicious message in this room stopped X; open it to look";
  // Ten posts reach the limit exactly. In the two rows that use this, the scanned message is
  // automatic as well, so it does not end the run.
  auto ten_automatic = [](AutoStartsTest& t) {
    for (int i = 0; i < 10; ++i) {
      t.add({fmt::format("auto{}", i), kBobBot, kNow - 1000 + i, {}, false, store::ReviewKind::Automatic});
    }
  };
  // An age of 3'600'000 ms still starts X, and one more millisecond does not. X ignores its own
  // message but answers Z's. Suspicion is reported even in a paused room, while the pause alone
  // gives no notice.
  const std::vector<Row> rows = {
      {"a plain message", {}, {"m"}, {x_starts}, {}},
      {"an hour old exactly", {}, {"m", kBobPad, kNow - 3'600'000}, {x_starts}, {}},
      {"older than an hour", {}, {"m", kBobPad, kNow - 3'600'001}, {}, {}},
      {"the agent's own message", {}, {"m", kXIdentity}, {}, {}},
      {"another agent of mine", {}, {"m", kZIdentity}, {x_starts}, {}},
      {"an unconfirmed room",
       [](AutoStartsTest& t) {
         store::testing::exec(t.db(), "INSERT INTO room_trust (room, confirmed) VALUES (?1, 0)", {t.room_});
       },
       {"m"},
       {},
       {}},
      {"a deleted agent",
       [](AutoStartsTest& t) { t.record(kX, "X", Reacts::Every, Answers::Own, true); },
       {"m"},
       {},
       {}},
      {"a click agent",
       [](AutoStartsTest& t) { t.record(kX, "X", Reacts::Click, Answers::Own); },
       {"m"},
       {},
       {}},
      {"a hidden suspicious message", {}, {"m", kBobPad, kNow, {}, true}, {}, {stopped}},
      {"ten automatic posts in a row",
       ten_automatic,
       {"m", kBobBot, kNow, {}, false, store::ReviewKind::Automatic},
       {},
       {}},
      {"suspicious while paused",
       ten_automatic,
       {"m", kBobBot, kNow, {}, true, store::ReviewKind::Automatic},
       {},
       {stopped}},
      {"nine automatic posts, then a reviewed one",
       [](AutoStartsTest& t) {
         // The last of the ten posts is a reviewed one, so they do not make a run of ten automatic
         // posts.
         for (int i = 0; i < 10; ++i) {
           t.add({fmt::format("auto{}", i),
                  kBobBot,
                  kNow - 1000 + i,
                  {},
                  false,
                  i == 9 ? std::optional(store::ReviewKind::Reviewed) : store::ReviewKind::Automatic});
         }
       },
       {"m"},
       {x_starts},
       {}},
      {"an unaccepted author",
       [](AutoStartsTest& t) {
         // An unaccepted device counts in every room, and nothing removes it again, so this row
         // has to stay the last: Bob's messages in later rows would be skipped as well.
         store::testing::exec(t.db(),
                              fmt::format("INSERT INTO unaccepted_devices (identity, person, account_key) "
                                          "VALUES ('{}', '{}', X'00')",
                                          kBobPad, kBob));
       },
       {"m"},
       {},
       {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    new_room(fmt::format("c{}", i));
    // Restores both agents, since an earlier row may have deleted X or set it to Click.
    record(kX, "X", Reacts::Every, Answers::Own);
    record(kZ, "Z", Reacts::Mine, Answers::Review);
    if (row.setup) row.setup(*this);
    // Moves the mark past the posts of the setup and of earlier rows, all sent at kNow or before,
    // so that only row.message is scanned.
    state_.auto_after = store::last_arrived_before(*store_, kNow + 1).value().value_or(0);
    // A failed ASSERT in a helper only leaves that helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    add(row.message);
    const AutoScan s = scan();
    EXPECT_EQ(starts_of(s), row.starts);
    EXPECT_EQ(texts_of(s), row.notices);
  }
}

TEST_F(AutoStartsTest, MentionsOfAMineAgentByAnotherPersonNotifyUnlessInViewOrSilenced) {
  struct Row {
    std::string name;
    Reacts reacts;
    bool in_view;
    bool focused;
    std::optional<std::string> level;
    bool start;
    bool notice;
  };
  // Z is the agent mentioned in each row. Only the view together with the focus silences the
  // notice, not the view alone. An agent that reacts to anyone starts on the mention, so nobody
  // needs to be asked.
  const std::vector<Row> rows = {
      {"mine", Reacts::Mine, false, false, std::nullopt, false, true},
      {"mine, in view with focus", Reacts::Mine, true, true, std::nullopt, false, false},
      {"mine, in view without focus", Reacts::Mine, true, false, std::nullopt, false, true},
      {"mine, level none", Reacts::Mine, false, false, "none", false, false},
      {"anyone", Reacts::Anyone, false, false, std::nullopt, true, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    new_room(fmt::format("c{}", i));
    // X is set to Click and is not mentioned, so it adds neither a start nor a notice.
    record(kX, "X", Reacts::Click, Answers::Own);
    record(kZ, "Z", row.reacts, Answers::Review);
    // Levels, view and focus of the row before must not carry over.
    context_ = {};
    if (row.in_view) context_.room_in_view = room_;
    context_.focused = row.focused;
    if (row.level) context_.levels = json::Value(json::Object{{room_, json::Value(*row.level)}});
    add({"m", kBobPad, kNow, {std::string(kZ)}});
    const AutoScan s = scan();
    EXPECT_EQ(starts_of(s), row.start ? std::vector<std::string>{fmt::format("{} m mention review", kZ)}
                                      : std::vector<std::string>{});
    EXPECT_EQ(texts_of(s),
              row.notice ? std::vector<std::string>{"Bob asks Z to reply"} : std::vector<std::string>{});
  }
}

TEST_F(AutoStartsTest, TheFirstMarkPassesOverHistoryAndTheCapNeverSkipsAnArrival) {
  // The LL suffix is needed: 400 days are 34'560'000'000 ms, more than a 32-bit int holds.
  for (int i = 0; i < 30; ++i) add({fmt::format("old{}", i), kBobPad, kNow - 400LL * 24 * 3'600'000 + i});
  // Sent one millisecond before the limit of an hour, so it is still history. As the newest
  // arrival of the 31 messages it gives the mark.
  add({"recent-but-sent-long-ago", kBobPad, kNow - 3'600'001});
  ensure_auto_after(state_, *store_, kNow);
  ASSERT_TRUE(state_.auto_after);
  EXPECT_EQ(json::write(store::local_setting(*store_, kAutoAfterSetting).value().value()),
            std::to_string(*state_.auto_after));
  EXPECT_TRUE(scan().starts.empty());

  // 250 arrivals in one millisecond: 200, then the other 50.
  for (int i = 0; i < 250; ++i) add({fmt::format("n{:03}", i), kBobPad, kNow});
  const std::int64_t mark = *state_.auto_after;
  EXPECT_EQ(scan().after, mark + 200);
  EXPECT_EQ(scan().after, mark + 250);
  // No arrivals are left, so there is no number to move the mark to.
  EXPECT_EQ(scan().after, std::nullopt);

  // A mark already stored is kept.
  state_.auto_after.reset();
  // By this time all 281 messages were sent more than an hour ago, so a newly computed mark would
  // be 250 higher. Getting the old one shows that the stored value was used.
  ensure_auto_after(state_, *store_, kNow + 10'000'000);
  EXPECT_EQ(state_.auto_after, mark);
}

TEST_F(AutoStartsTest, ADamagedHeldBackSettingIsSetAsideOnceAndScansGoOn) {
  const std::vector<std::pair<json::Value, std::string>> rows = {
      {json::Value(5), "the stored held-back starts are damaged"},
      {json::Value(json::Object{{"a|r", json::Value(json::Object{{"message", json::Value(1)}})}}),
       "a held-back start is damaged (a|r)"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(store::put_local_setting(*store_, kAutoDeferredSetting, value));
    // The kind adds 0 or 1 to the id, and the text adds its first letters, so the two rows store
    // different messages.
    add({"m" + text.substr(0, 3) + std::to_string(value.kind() == json::Value::Kind::object)});
    const AutoScan s = scan();
    EXPECT_EQ(s.set_aside, std::vector<std::string>{text});
    // The first scan replaced the damaged value, so the second finds nothing to report. In the
    // second row X is still within its minute, and its held-back start is written over the emptied
    // setting.
    EXPECT_EQ(scan().set_aside, std::vector<std::string>{});
  }
  // A name without "|" is all agent.
  ASSERT_TRUE(store::put_local_setting(
      *store_, kAutoDeferredSetting,
      json::Value(json::Object{{"noroom", json::Value(json::Object{{"message", json::Value("gone")},
                                                                   {"due", json::Value(1)}})}})));
  std::vector<std::string> set_aside;
  auto due = take_due_held_back_starts(*store_, kNow, set_aside);
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(*due, (std::vector<std::pair<std::string, std::string>>{{"noroom", "gone"}}));
}

// X's own client here holds a post the relay deferred: X is passed over and
// its last start stays as it was, until the retry time has passed.
TEST_F(AutoStartsTest, AnAgentWaitingForThePostingLimitIsSkipped) {
  core::rooms::testing::TempDir dir;
  store::Store x_store = core::rooms::testing::open_store(dir, "x", kXIdentity);
  store::testing::exec(x_store.connection(), "INSERT INTO rooms (id, name) VALUES ('r', 'Garden')");
  // The waiting post lies in the agent's own store, not in this device's, because the scan asks
  // the client of the agent for it.
  store::testing::exec(x_store.connection(),
                       "INSERT INTO outbox (local_id, room, kind, bytes, created_at, waiting_until) "
                       "VALUES ('o1', 'r', 'message', X'00', 1, ?1)",
                       {kNow + 5'000});
  auto client =
      core::net::RelayClient::create(core::net::client_store_of(std::move(x_store)), "http://127.0.0.1:9");
  ASSERT_TRUE(client) << client.error().to_string();
  state_.agent_clients.emplace(std::string(kX), std::move(*client));

  add({"m1"});
  EXPECT_TRUE(scan().starts.empty());
  // A skipped start is not noted as a last start, so it does not use up the agent's minute.
  EXPECT_EQ(store::local_setting(*store_, fmt::format("auto.start.{}.r", kX)).value(), std::nullopt);
  add({"m2"});
  // At kNow + 5'000 the retry time is no longer ahead. Only m2 starts: m1 was passed over for good
  // and not held back.
  EXPECT_EQ(starts_of(scan(kNow + 5'000)), std::vector<std::string>{fmt::format("{} m2 every own", kX)});
}

TEST_F(AutoStartsTest, NoticesAreCutToFourAndASummary) {
  auto notices = [](int n) {
    std::vector<AutoNotice> out;
    for (int i = 0; i < n; ++i) out.push_back({"r", fmt::format("m{}", i), fmt::format("n{}", i)});
    return out;
  };
  EXPECT_EQ(cap_auto_notices(notices(5)), notices(5));
  std::vector<AutoNotice> seven = cap_auto_notices(notices(7));
  ASSERT_EQ(seven.size(), 5u);
  EXPECT_EQ(seven[3], notices(4)[3]);
  // Seven notices less the four that are kept leave three for the summary, which has neither room
  // nor message.
  EXPECT_EQ(seven[4], (AutoNotice{"", "", "and 3 more"}));
}

}  // namespace
}  // namespace nolvane::app::answering
