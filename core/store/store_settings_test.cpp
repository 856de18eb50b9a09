/*
 * Checks the settings that the devices of one account share, and the local values a store keeps
 * for itself. put_setting raises a counter, writes the row and returns a sealed body;
 * apply_synced_settings opens such a body in another store, lets the counters decide whether to
 * write it, and moves the stored place in settings_sync forward. The fixture holds two stores with
 * one account key and a third with another, so a body can be passed between them or refused.
 * Helpers seal any text and open any body, which lets the tests feed malformed settings and read
 * the exact JSON that was sealed. The later tests read and write settings by prefix, by name and
 * as local lists, and try the JSON comparison and the row functions by themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/settings.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kTestNowMs;

// Throws on bad JSON instead of returning an error, so a mistake in a test's own text ends that
// test at once.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

// One row of settings as SQLite holds it. The counter is unsigned in the sealed body but signed
// here, so values past 9223372036854775807 show as negative and the highest, 18446744073709551615,
// shows as -1.
struct StoredRow {
  std::int64_t counter = 0;
  std::string value;
  std::int64_t at = 0;
  bool operator==(const StoredRow&) const = default;
};

// a_ and b_ act as two devices of one account, since b_ adopts the key pair made in a_; other_
// makes its own key and stands for a different account. a_ must come first, because its pair is
// what b_ takes.
class StoreSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = open("a.db");
    auto made = make_account_key(*a_);
    ASSERT_TRUE(made) << made.error().message();
    auto pair = account_key_pair(*a_);
    ASSERT_TRUE(pair);
    b_ = open("b.db");
    ASSERT_TRUE(adopt_account_key(*b_, pair->view()));
    other_ = open("other.db");
    ASSERT_TRUE(make_account_key(*other_));
  }

  // The stores opened here share one clock and one fake MLS state, so setting the clock in a test
  // reaches them all. Failures throw because the fatal gtest assertions work only in functions
  // that return void.
  std::optional<Store> open(const char* file) {
    auto s =
        Store::open_with(dir_.path() / file, testing::test_key(), false, testing::fake_factory(mls_), clock_);
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(*s);
  }

  // A body sealed and signed as `store`'s account would, whatever its text.
  static Bytes seal_as(const Store& store, std::string_view text) {
    // The stored bytes serve twice: parsed they give the pair passed to seal_setting, and
    // settings_key derives the second key from them. Nothing checks the text, so a test can seal a
    // body that put_setting would not produce.
    auto stored = account_key_pair(store);
    if (!stored) throw std::runtime_error(stored.error().message());
    auto pair = parse_account_key(*stored);
    auto key = records::settings_key(stored->view());
    if (!pair || !key) throw std::runtime_error("no account key");
    auto sealed = records::seal_setting(*pair, key->view(), to_bytes(text));
    if (!sealed) throw std::runtime_error(sealed.error().text());
    return std::move(*sealed);
  }

  // The reverse of seal_as: returns the JSON text inside a sealed body, using the keys of the
  // given store, so a test can compare it character by character.
  static std::string open_as(const Store& store, std::string_view name, BytesView sealed) {
    auto stored = account_key_pair(store);
    auto pair = parse_account_key(*stored);
    auto key = records::settings_key(stored->view());
    auto text = records::open_setting(pair->public_key, key->view(), name, sealed);
    if (!text) throw std::runtime_error(text.error().text());
    return std::move(*text);
  }

  // Reads the table directly, past the settings functions. No row gives nullopt, while a failed
  // query throws, so a test cannot take one for the other.
  static std::optional<StoredRow> row_of(Store& store, std::string_view name) {
    auto row = store.connection().query_optional<StoredRow>(
        "SELECT counter, value, at FROM settings WHERE name = ?1", {name},
        [](const Row& r) -> expected<StoredRow, StoreError> {
          StoredRow s;
          NV_TRY(s.counter, r.integer(0));
          NV_TRY(s.value, r.text(1));
          NV_TRY(s.at, r.integer(2));
          return s;
        });
    if (!row) throw std::runtime_error(row.error().message());
    return std::move(*row);
  }

  // Members are destroyed in reverse order, so the directory, the clock and the MLS state must
  // stay declared above the stores that use them.
  testing::TempDir dir_;
  ManualClock clock_{kTestNowMs};
  std::shared_ptr<testing::FakeMlsState> mls_ = std::make_shared<testing::FakeMlsState>();
  std::optional<Store> a_, b_, other_;
};

TEST_F(StoreSettingsTest, PutSettingCountsSealsFreshAndLeavesThePlace) {
  // The members are set out of order, z before a and y before b, to show that both the stored text
  // and the sealed body sort them by name at each level.
  json::Value value;
  value.set("z", 1);
  value.set("a", json::Value(json::Object{{"y", 2}, {"b", 3}}));
  auto first = put_setting(*a_, "notify.rooms", value);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(row_of(*a_, "notify.rooms"), (StoredRow{1, R"({"a":{"b":3,"y":2},"z":1})", kTestNowMs}));
  EXPECT_EQ(open_as(*a_, "notify.rooms", *first),
            R"({"at":1700000000000,"counter":1,"name":"notify.rooms","value":{"a":{"b":3,"y":2},"z":1}})");

  // Moving the clock by 5 shows that the second write takes a new time as well as the next
  // counter, although the value is the same.
  clock_.set_ms(kTestNowMs + 5);
  auto second = put_setting(*a_, "notify.rooms", value);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(row_of(*a_, "notify.rooms"), (StoredRow{2, R"({"a":{"b":3,"y":2},"z":1})", kTestNowMs + 5}));
  // The same value sealed again under a fresh nonce.
  EXPECT_NE(*first, *second);
  // Writing a setting locally does not move the place up to which synced settings were read;
  // applying one or advancing the place does.
  EXPECT_EQ(settings_sync_after(*a_).value(), 0);
  EXPECT_FALSE(a_->connection().in_transaction());
}

// The highest counter cannot wrap to 0, which every other device would read as older.
TEST_F(StoreSettingsTest, PutSettingCounterComparesUnsignedAndStopsAtTheTop) {
  struct Case {
    const char* name;
    std::int64_t stored;  // as SQLite holds it
    std::uint64_t sealed;
  };
  // The second case steps from 9223372036854775807 to 9223372036854775808, which SQLite holds as
  // the lowest negative number. In the third the stored -1 already is the unsigned maximum, so the
  // counter stays there instead of wrapping.
  const Case cases[] = {
      {"an ordinary counter", 41, 42},
      {"past the signed range", std::numeric_limits<std::int64_t>::max(), 9'223'372'036'854'775'808u},
      {"the top stays", -1, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // REPLACE lets the cases reuse the name n, each with its own starting counter.
    exec(a_->connection(),
         "INSERT OR REPLACE INTO settings (name, counter, value, at) VALUES ('n', ?1, '0', 0)", {c.stored});
    auto sealed = put_setting(*a_, "n", json::Value(1));
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto body = parse(open_as(*a_, "n", *sealed));
    EXPECT_EQ(body.find("counter")->if_unsigned(), c.sealed);
    // The cast gives the signed form of the same 64 bits, so the row and the sealed body must
    // agree on one counter.
    EXPECT_EQ(row_of(*a_, "n")->counter, static_cast<std::int64_t>(c.sealed));
  }
}

// Each case arranges one failure, in this order, on the store it names.
TEST_F(StoreSettingsTest, PutSettingFailuresWriteNothing) {
  // This store never gets make_account_key or adopt_account_key, which is all the first case
  // needs.
  std::optional<Store> keyless = open("keyless.db");
  struct Case {
    const char* name;
    Store* store;
    std::function<void()> arrange;
    json::Value value;
    StoreError::Kind kind;
    std::string message_start;
  };
  // The order matters: the second case sets the clock to -1 and the third sets it back, so that
  // only the value is wrong there. The last one ruins the account key of a_ and nothing repairs
  // it, so a case on a_ added after it would fail for that reason.
  const Case cases[] = {
      {"no account key", &*keyless, [] {}, json::Value(1), StoreError::Kind::Invalid,
       "store: this store has no account key"},
      {"the clock before 1970", &*a_, [&] { clock_.set_ms(-1); }, json::Value(1), StoreError::Kind::System,
       "store: the clock is before 1970: "},
      {"a value that is not UTF-8", &*a_, [&] { clock_.set_ms(kTestNowMs); },
       json::Value(std::string("\xff")), StoreError::Kind::Invalid,
       "store: the setting could not be written: a text in it is not valid UTF-8"},
      {"a damaged account key", &*a_,
       [&] { exec(a_->connection(), "UPDATE account_key SET key_pair = ?1", {to_bytes("{")}); },
       json::Value(1), StoreError::Kind::Corrupt, "store: the stored account key is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto sealed = put_setting(*c.store, "n", c.value);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), c.kind);
    // Only the start is compared, because some messages end with details that come from elsewhere.
    EXPECT_TRUE(sealed.error().message().starts_with(c.message_start)) << sealed.error().message();
    // The whole table is counted, not just n. That works because no case succeeds, so a row left
    // by any of them would show.
    EXPECT_EQ(count(c.store->connection(), "SELECT count(*) FROM settings"), 0);
    EXPECT_FALSE(c.store->connection().in_transaction());
  }
}

// Each case starts from the place 10 and, when given, one stored row of
// "s"; it applies one sealed body at version 20.
TEST_F(StoreSettingsTest, ApplyDecidesByCounterAndRefusesBadBodies) {
  // Text in `sealed` is sealed with the key of a_ inside the loop, while Bytes go in untouched;
  // that is how a short, altered or foreign body gets through. `after` is the row expected at the
  // end, nullopt for none.
  struct Case {
    const char* name;
    std::optional<StoredRow> stored;
    std::variant<std::string, Bytes> sealed;         // a body text sealed by this account, or raw bytes
    std::variant<SettingOutcome, std::string> want;  // an outcome, or a refusal's message
    std::optional<StoredRow> after;
    std::int64_t place;
    std::int64_t version = 20;
  };
  // Kept in a variable because the expected message ends with the parser's own error for this same
  // text.
  const std::string not_json = "{\"name\":";
  const Bytes short_body(27, 7);
  Bytes flipped = seal_as(*a_, R"({"at":1,"counter":1,"name":"s","value":1})");
  // One flipped bit in an otherwise good body is enough: it must fail to open, with the same
  // message as a body from another account.
  flipped[20] ^= 1;
  // The value has two members and an array, so that a case can change just the member order, the
  // array order or the kind of a number while the counter stays 3.
  const StoredRow held{3, R"({"a":1,"b":[1,2]})", 50};
  // A higher counter wins and a lower one loses; at an equal counter the values are compared, and
  // a different one is written. With counter 3 stored, an incoming 2 is Older, 4 is Written, and 3
  // is Unchanged or Written. Unchanged keeps the old time, 50 and not 9. All three outcomes move
  // the place from 10 to 20, even when no row is written, so that setting is not read again; a
  // refusal leaves it at 10.
  const Case cases[] = {
      {"a new name is written", std::nullopt, R"({"at":7,"counter":1,"name":"s","value":{"b":1,"a":2}})",
       SettingOutcome::Written, StoredRow{1, R"({"a":2,"b":1})", 7}, 20},
      {"an equal counter and an equal value in another order", held,
       R"({"at":9,"counter":3,"name":"s","value":{"b":[1,2],"a":1}})", SettingOutcome::Unchanged, held, 20},
      {"an equal counter with another value: the incoming wins", held,
       R"({"at":9,"counter":3,"name":"s","value":{"a":1,"b":[2,1]}})", SettingOutcome::Written,
       StoredRow{3, R"({"a":1,"b":[2,1]})", 9}, 20},
      // 1 and 1.0 are different JSON values.
      {"an equal counter with a number of another kind", held,
       R"({"at":9,"counter":3,"name":"s","value":{"a":1.0,"b":[1,2]}})", SettingOutcome::Written,
       StoredRow{3, R"({"a":1.0,"b":[1,2]})", 9}, 20},
      {"a lower counter is older", held, R"({"at":9,"counter":2,"name":"s","value":0})",
       SettingOutcome::Older, held, 20},
      {"a higher counter is written", held, R"({"at":9,"counter":4,"name":"s","value":0})",
       SettingOutcome::Written, StoredRow{4, "0", 9}, 20},
      {"a place lower than the stored one stays", held, R"({"at":9,"counter":2,"name":"s","value":0})",
       SettingOutcome::Older, held, 10, 5},
      // Counters compare unsigned: the stored -1 is the highest counter there is.
      {"a stored counter past the signed range is higher", StoredRow{-1, "0", 1},
       R"({"at":9,"counter":5,"name":"s","value":1})", SettingOutcome::Older, StoredRow{-1, "0", 1}, 20},
      {"the highest counter is kept as itself", std::nullopt,
       R"({"at":9,"counter":18446744073709551615,"name":"s","value":1})", SettingOutcome::Written,
       StoredRow{-1, "1", 9}, 20},
      {"a null value is stored as null", std::nullopt, R"({"at":9,"counter":1,"name":"s","value":null})",
       SettingOutcome::Written, StoredRow{1, "null", 9}, 20},
      {"a time before 1970 is a time", std::nullopt, R"({"at":-5,"counter":1,"name":"s","value":1,"x":2})",
       SettingOutcome::Written, StoredRow{1, "1", -5}, 20},
      // Bad bodies: refused by name, nothing written, the place stays.
      {"27 bytes", held, short_body,
       std::string("refused: setting s: the body is 27 bytes, too short to hold a nonce and a tag"), held,
       10},
      {"another account's setting", held, seal_as(*other_, R"({"at":1,"counter":9,"name":"s","value":1})"),
       std::string("refused: setting s: the body does not open (it is another account's setting, or its "
                   "bytes changed)"),
       held, 10},
      {"a changed byte", held, flipped,
       std::string("refused: setting s: the body does not open (it is another account's setting, or its "
                   "bytes changed)"),
       held, 10},
      {"not JSON", held, not_json,
       std::string("refused: setting s: the setting is not JSON: ") + json::parse(not_json).error(), held,
       10},
      {"not an object", held, "[1]", std::string("refused: setting s: the setting has no name"), held, 10},
      {"a name that is no text", held, R"({"at":1,"counter":9,"name":5,"value":1})",
       std::string("refused: setting s: the setting has no name"), held, 10},
      {"another setting's body", held, R"({"at":1,"counter":9,"name":"t","value":1})",
       std::string("refused: setting s: the body names another setting: t"), held, 10},
      {"a counter with a fraction", held, R"({"at":1,"counter":3.0,"name":"s","value":1})",
       std::string("refused: setting s: the setting has no whole number counter"), held, 10},
      {"a negative counter", held, R"({"at":1,"counter":-1,"name":"s","value":1})",
       std::string("refused: setting s: the setting has no whole number counter"), held, 10},
      {"a counter beyond 64 bits", held, R"({"at":1,"counter":18446744073709551616,"name":"s","value":1})",
       std::string("refused: setting s: the setting has no whole number counter"), held, 10},
      {"no value", held, R"({"at":1,"counter":9,"name":"s"})",
       std::string("refused: setting s: the setting has no value"), held, 10},
      {"a time that is a text", held, R"({"at":"1","counter":9,"name":"s","value":1})",
       std::string("refused: setting s: the setting has no time"), held, 10},
      {"a time with an exponent", held, R"({"at":1e3,"counter":9,"name":"s","value":1})",
       std::string("refused: setting s: the setting has no time"), held, 10},
      {"checks run in order: the counter before the time", held, R"({"at":"x","counter":-1,"name":"s"})",
       std::string("refused: setting s: the setting has no whole number counter"), held, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection& conn = a_->connection();
    exec(conn, "DELETE FROM settings");
    // The starting place 10 differs from both 0 and 20, so a place that was reset, kept or moved
    // can be told apart. A version of 5 lies below it and must not pull it back.
    exec(conn, "INSERT OR REPLACE INTO settings_sync (id, after) VALUES (1, 10)");
    if (c.stored) {
      exec(conn, "INSERT INTO settings (name, counter, value, at) VALUES ('s', ?1, ?2, ?3)",
           {c.stored->counter, c.stored->value, c.stored->at});
    }
    const Bytes sealed = std::holds_alternative<Bytes>(c.sealed)
                             ? std::get<Bytes>(c.sealed)
                             : seal_as(*a_, std::get<std::string>(c.sealed));
    auto got = apply_synced_settings(*a_, "s", sealed, c.version);
    if (const auto* outcome = std::get_if<SettingOutcome>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *outcome);
    } else {
      ASSERT_FALSE(got);
      // Refused means that the incoming body is at fault. Trouble in the store itself has other
      // kinds, such as Corrupt, and a caller can tell the two apart by this.
      EXPECT_EQ(got.error().kind(), StoreError::Kind::Refused);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
    // For a refusal this must be the row from before, with its counter, value and time untouched.
    EXPECT_EQ(row_of(*a_, "s"), c.after);
    EXPECT_EQ(settings_sync_after(*a_).value(), c.place);
    EXPECT_FALSE(conn.in_transaction());
  }
}

// A damaged stored value concerns the store, not the setting: Corrupt, the
// place rolled back with everything else.
TEST_F(StoreSettingsTest, ApplyOverADamagedStoredValueIsNoRefusal) {
  // Counter 3 on both sides forces a comparison of the values, and only then is the stored "{"
  // parsed.
  exec(a_->connection(), "INSERT INTO settings (name, counter, value, at) VALUES ('s', 3, '{', 1)");
  auto got =
      apply_synced_settings(*a_, "s", seal_as(*a_, R"({"at":1,"counter":3,"name":"s","value":1})"), 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StoreError::Kind::Corrupt);
  EXPECT_EQ(got.error().message(), "store: the stored setting s is damaged: " + json::parse("{").error());
  EXPECT_EQ(settings_sync_after(*a_).value(), 0);
  // A place of 0 is also what a store without a row reports, so the count proves that the row
  // written during the call was rolled back.
  EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM settings_sync"), 0);

  // An older setting never needs the stored value.
  auto older =
      apply_synced_settings(*a_, "s", seal_as(*a_, R"({"at":1,"counter":2,"name":"s","value":1})"), 20);
  // Counter 2 is below the stored 3, which settles the outcome before the damaged text is looked
  // at.
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(*older, SettingOutcome::Older);

  auto keyless = open("keyless.db");
  auto no_key = apply_synced_settings(*keyless, "s", seal_as(*a_, "{}"), 20);
  ASSERT_FALSE(no_key);
  // The message is about the missing key and not about the body, whose "{}" has no name either.
  EXPECT_EQ(no_key.error().message(), "store: this store has no account key");
}

// Two devices of one account: what one writes the other applies once.
TEST_F(StoreSettingsTest, AnotherDeviceOfTheAccountTakesTheSetting) {
  auto sealed = put_setting(*a_, "profile.name", json::Value("Ann"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  // put_setting left the place alone, so the writer moves it in a separate call once its setting
  // has a version, here 4.
  ASSERT_TRUE(advance_settings_sync(*a_, 4));
  EXPECT_EQ(settings_sync_after(*a_).value(), 4);

  struct Step {
    const char* name;
    SettingOutcome want;
  };
  // The same bytes are applied twice. The second time counter and value both match the stored row,
  // so a repeated delivery changes nothing.
  for (const Step& step :
       {Step{"first", SettingOutcome::Written}, Step{"again", SettingOutcome::Unchanged}}) {
    SCOPED_TRACE(step.name);
    auto applied = apply_synced_settings(*b_, "profile.name", *sealed, 4);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, step.want);
    EXPECT_EQ(profile_name(*b_).value(), "Ann");
    EXPECT_EQ(settings_sync_after(*b_).value(), 4);
  }

  // Both write at the same counter: each takes the other's when it is applied.
  auto from_b = put_setting(*b_, "profile.name", json::Value("Bea"));
  auto from_a = put_setting(*a_, "profile.name", json::Value("Ada"));
  ASSERT_TRUE(from_a && from_b);
  // Both stores held counter 1, so two independent writes both arrive at 2, and the counter cannot
  // say which is newer.
  EXPECT_EQ(row_of(*a_, "profile.name")->counter, 2);
  EXPECT_EQ(row_of(*b_, "profile.name")->counter, 2);
  // At the tie the incoming "Ada" replaces the "Bea" that b_ wrote itself; the order of arrival
  // decides, not the time.
  EXPECT_EQ(apply_synced_settings(*b_, "profile.name", *from_a, 6).value(), SettingOutcome::Written);
  EXPECT_EQ(profile_name(*b_).value(), "Ada");

  auto foreign = apply_synced_settings(*other_, "profile.name", *sealed, 4);
  ASSERT_FALSE(foreign);
  // The key of other_ cannot open a body sealed by a_, so this is a refusal even though other_ has
  // no such setting yet.
  EXPECT_EQ(foreign.error().kind(), StoreError::Kind::Refused);
  EXPECT_NE(foreign.error().message().find("does not open"), std::string::npos);
}

TEST_F(StoreSettingsTest, AdvanceSettingsSyncNeverMovesBack) {
  EXPECT_EQ(settings_sync_after(*a_).value(), 0);
  struct Step {
    std::int64_t version;
    std::int64_t place;
  };
  // The place is the maximum seen so far: after 7, a version of 3 leaves 7, and 9 moves it on. The
  // first step, 0, already creates the single row, which later steps update.
  for (const Step& step : {Step{0, 0}, Step{7, 7}, Step{3, 7}, Step{9, 9}}) {
    SCOPED_TRACE(step.version);
    ASSERT_TRUE(advance_settings_sync(*a_, step.version));
    EXPECT_EQ(settings_sync_after(*a_).value(), step.place);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM settings_sync"), 1);
  }
}

TEST_F(StoreSettingsTest, PrefixMatchesItsBytesOnly) {
  // In a LIKE pattern "_" stands for any one character and "%" for any run, so an unescaped "a_b"
  // would also match aXb.x, and "a%b" would match ab.z too. The backslash name checks that the
  // escaping itself is matched as plain text.
  const char* names[] = {"a_b.x", "aXb.x",   "a%b.y",   "aZb.y",   "a\\b.z",
                         "ab.z",  "agent.y", "agent.z", "Agent.x", "Agent.bad"};
  for (const char* name : names) {
    // Only Agent.bad gets a value that is not JSON, which makes it visible whether a lookup tried
    // to read it.
    exec(a_->connection(), "INSERT INTO settings (name, counter, value, at) VALUES (?1, 1, ?2, 0)",
         {name, std::string_view(name) == "Agent.bad" ? "{" : "1"});
  }
  using Names = std::vector<std::string>;
  struct Case {
    const char* prefix;
    Names want;
  };
  const Case cases[] = {
      {"a_b", {"a_b.x"}},
      {"a%b", {"a%b.y"}},
      {"a\\b", {"a\\b.z"}},
      // LIKE ignores ASCII case; the damaged "Agent.bad" is dropped before it is read.
      {"agent.", {"agent.y", "agent.z"}},
      {"Agent.x", {"Agent.x"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto got = settings_with_prefix(*a_, c.prefix);
    ASSERT_TRUE(got) << got.error().message();
    Names got_names;
    for (const auto& [name, value] : *got) {
      got_names.push_back(name);
      EXPECT_EQ(value, json::Value(1));
    }
    // The order counts as well as the names: agent.y comes before agent.z.
    EXPECT_EQ(got_names, c.want);
  }
  // The empty prefix lists every setting, so the damaged one ends the call.
  auto all = settings_with_prefix(*a_, "");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "store: the stored setting Agent.bad is damaged: " + json::parse("{").error());
  exec(a_->connection(), "DELETE FROM settings WHERE name = 'Agent.bad'");
  auto every = settings_with_prefix(*a_, "");
  ASSERT_TRUE(every);
  Names every_name;
  for (const auto& entry : *every) every_name.push_back(entry.first);
  // Names come in byte order: the capital A sorts before a, and after the a come "%", "X", "Z",
  // "\", "_", "b" and "g".
  EXPECT_EQ(every_name,
            (Names{"Agent.x", "a%b.y", "aXb.x", "aZb.y", "a\\b.z", "a_b.x", "ab.z", "agent.y", "agent.z"}));
}

// Each case stores one value text (none: no row) and reads it back.
TEST_F(StoreSettingsTest, NamedSettingsReadTheirShapes) {
  using Got = std::variant<std::optional<std::string>, std::string>;  // a name, or an error message
  // `setting` is the row to fill, and `read` is the function under test, wrapped so that both
  // readers fit in one table.
  struct Case {
    const char* name;
    const char* setting;
    std::optional<std::string> stored;
    std::function<expected<std::optional<std::string>, StoreError>()> read;
    Got want;
  };
  // The readers hold a reference to the fixture and query a_ when called, so they see the row that
  // the loop has just stored.
  auto name = [&] { return profile_name(*a_); };
  auto in_r = [&] { return room_profile_name(*a_, "r"); };
  using Name = std::optional<std::string>;
  // A Name is an expected result and a plain std::string an expected error message. An absent row
  // or an absent room member gives an empty Name; a stored value of the wrong shape is an error,
  // so damage is not mistaken for a name that was never set.
  const Case cases[] = {
      {"no display name", "profile.name", std::nullopt, name, Name{}},
      {"a display name", "profile.name", R"("Ann")", name, Name{"Ann"}},
      {"a display name that is no text", "profile.name", "3", name,
       std::string("store: the stored setting profile.name is not a name")},
      {"a damaged display name", "profile.name", "\"Ann", name,
       "store: the stored setting profile.name is damaged: " + json::parse("\"Ann").error()},
      {"no room names", "profile.rooms", std::nullopt, in_r, Name{}},
      {"the room's name", "profile.rooms", R"({"q":"Other","r":"Ann"})", in_r, Name{"Ann"}},
      {"no member for the room", "profile.rooms", R"({"q":"Other"})", in_r, Name{}},
      {"a room's member that is no text", "profile.rooms", R"({"r":3})", in_r,
       std::string("store: the stored setting profile.rooms names r with something that is not a name")},
      {"room names that are no object", "profile.rooms", R"(["r"])", in_r,
       std::string("store: the stored setting profile.rooms is not an object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(a_->connection(), "DELETE FROM settings");
    if (c.stored) {
      exec(a_->connection(), "INSERT INTO settings (name, counter, value, at) VALUES (?1, 1, ?2, 0)",
           {c.setting, *c.stored});
    }
    auto got = c.read();
    if (const auto* want = std::get_if<Name>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      // Refused is kept for incoming settings; a bad value already in the store must report
      // another kind.
      EXPECT_NE(got.error().kind(), StoreError::Kind::Refused);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
  EXPECT_EQ(setting(*a_, "missing").value(), std::nullopt);
}

TEST_F(StoreSettingsTest, LocalSettingsAreWrittenOverwrittenAndRemoved) {
  // Reads the stored text itself, so the test sees the exact JSON and can tell a removed row from
  // a null value.
  auto raw = [&](std::string_view name) {
    return a_->connection().query_optional<std::string>("SELECT value FROM local_settings WHERE name = ?1",
                                                        {name}, [](const Row& r) { return r.text(0); });
  };
  json::Value value;
  value.set("b", 1);
  value.set("a", json::Value(json::Array{json::Value("x"), json::Value(nullptr)}));
  ASSERT_TRUE(put_local_setting(*a_, "backup.state", value));
  // The members are sorted by name, as in synced settings, and the null inside the array is kept.
  EXPECT_EQ(raw("backup.state").value(), R"({"a":["x",null],"b":1})");
  ASSERT_TRUE(put_local_setting(*a_, "backup.state", json::Value(2)));
  EXPECT_EQ(raw("backup.state").value(), "2");
  EXPECT_EQ(local_setting(*a_, "backup.state").value(), json::Value(2));
  ASSERT_TRUE(remove_local_setting(*a_, "backup.state"));
  EXPECT_EQ(raw("backup.state").value(), std::nullopt);
  // Removing a name that was never stored succeeds, so a caller need not look first.
  ASSERT_TRUE(remove_local_setting(*a_, "never.set"));

  // The byte c3 opens a two-byte UTF-8 character that never gets its second byte, so the text is
  // invalid. The row was removed above, so finding none afterwards shows that the failed write
  // left nothing.
  auto bad = put_local_setting(*a_, "backup.state", json::Value(std::string("\xc3")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "store: the local setting backup.state could not be written: a text in it is not valid UTF-8");
  EXPECT_EQ(raw("backup.state").value(), std::nullopt);
  // Local values never touch the synced ones.
  EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM settings"), 0);
}

TEST_F(StoreSettingsTest, LinkedHistoryRooms) {
  using Rooms = std::vector<std::string>;
  // A store that never had the list reads as an empty one, just as after forgetting it.
  EXPECT_EQ(linked_history_rooms(*a_).value(), Rooms{});
  ASSERT_TRUE(set_linked_history_rooms(*a_, {"r2", "r1"}));
  // The list comes back in the order given, r2 before r1; it is not sorted.
  EXPECT_EQ(linked_history_rooms(*a_).value(), (Rooms{"r2", "r1"}));
  // The list is an ordinary local setting, so whatever writes that name directly also changes what
  // linked_history_rooms returns.
  EXPECT_EQ(local_setting(*a_, "files.linked.rooms").value(), parse(R"(["r2","r1"])"));
  ASSERT_TRUE(forget_linked_history_rooms(*a_));
  EXPECT_EQ(linked_history_rooms(*a_).value(), Rooms{});
  ASSERT_TRUE(forget_linked_history_rooms(*a_));

  struct Case {
    const char* stored;
    std::string message;
  };
  // The checks go from the outside in: the text must parse, it must be an array, and its items
  // must be texts. Items count from 0, so in ["r",1] the number is item 1.
  const Case cases[] = {
      {R"({"r":1})", "store: the linked history's rooms are damaged: not an array of texts"},
      {R"(["r",1])", "store: the linked history's rooms are damaged: item 1 is not a text"},
      {"[", "store: the local setting files.linked.rooms is damaged: " + json::parse("[").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    exec(a_->connection(),
         "INSERT OR REPLACE INTO local_settings (name, value) VALUES ('files.linked.rooms', ?1)", {c.stored});
    auto got = linked_history_rooms(*a_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StoreError::Kind::Corrupt);
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto bad = set_linked_history_rooms(*a_, {"\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "store: the linked history's rooms could not be written: a text in it is not valid UTF-8");
}

TEST_F(StoreSettingsTest, OwnPublishedAgentsAreKeptSortedOnceEach) {
  using Identities = std::vector<std::string>;
  // No list at all is nullopt, not an empty list; the last lines of this test store an empty one
  // and get it back as such. Code that reads it must keep the two apart.
  EXPECT_EQ(own_published_agents(*a_).value(), std::nullopt);
  // Adding to a store without a list creates it with this one entry.
  ASSERT_TRUE(add_own_published_agent(*a_, "p/agent.b.d1"));
  EXPECT_EQ(own_published_agents(*a_).value(), Identities{"p/agent.b.d1"});
  // The repeated agent.b is dropped on writing, and adding agent.a again changes nothing, so two
  // sorted entries remain out of four given.
  ASSERT_TRUE(set_own_published_agents(*a_, {"p/agent.b.d1", "p/agent.a.d1", "p/agent.b.d1"}));
  ASSERT_TRUE(add_own_published_agent(*a_, "p/agent.a.d1"));
  EXPECT_EQ(own_published_agents(*a_).value(), (Identities{"p/agent.a.d1", "p/agent.b.d1"}));
  ASSERT_TRUE(set_own_published_agents(*a_, {}));
  EXPECT_EQ(own_published_agents(*a_).value(), Identities{});
}

TEST(StoreSettingsJson, EqualityComparesMembersByName) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Members match by name whatever their order, at any depth shown here, while arrays compare
  // place by place. The numbers 1 and 1.0 differ, and so a synced setting with such a change
  // counts as a new value.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1,{"d":2,"e":3}]}})", R"({"b":{"c":[1,{"e":3,"d":2}]},"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},        // a member more
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},  // another name
      {"[1,2]", "[2,1]", false},                        // arrays keep their order
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"null", "null", true},
      {"null", "false", false},
      {R"("a")", R"("a")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_values_equal(parse(c.a), parse(c.b)), c.equal);
    // The comparison runs both ways round, because a check that walks only the members of one side
    // would miss the extra "b" of the other.
    EXPECT_EQ(json_values_equal(parse(c.b), parse(c.a)), c.equal);
  }
}

// Works on a bare in-memory connection with just the two tables, so the row functions run without
// a Store, an account key or any sealing.
TEST(StoreSettingsRows, RowsAndTheReadPosition) {
  auto conn = Connection::open(":memory:", true);
  ASSERT_TRUE(conn.has_value());
  Connection& c = **conn;
  ASSERT_TRUE(
      c.execute_batch(
           "CREATE TABLE settings (name TEXT NOT NULL UNIQUE, counter INTEGER NOT NULL, value TEXT NOT NULL,"
           " at INTEGER NOT NULL);"
           "CREATE TABLE settings_sync (id INTEGER PRIMARY KEY CHECK (id = 1), after INTEGER NOT NULL);")
          .has_value());
  json::Value v;
  v.set("b", 1);
  v.set("a", "x\n");
  ASSERT_TRUE(upsert_setting_row(c, "agent.x", 1, v, 10).has_value());
  // The same name again replaces counter, value and time in place; the single row read below shows
  // that no second one was added.
  ASSERT_TRUE(upsert_setting_row(c, "agent.x", 2, v, 20).has_value());
  auto row =
      c.query_one<std::string>("SELECT name || '|' || counter || '|' || value || '|' || at FROM settings", {},
                               [](const Row& r) { return r.text(0); });
  // The members stay in the order they were set, b before a, unlike the sorted text that
  // put_setting stores. A caller that needs sorted text has to sort the value before this call.
  EXPECT_EQ(row.value(), "agent.x|2|{\"b\":1,\"a\":\"x\\n\"}|20");

  auto after = [&] {
    return c.query_one<std::int64_t>("SELECT after FROM settings_sync WHERE id = 1", {},
                                     [](const Row& r) { return r.integer(0); });
  };
  ASSERT_TRUE(query_advance_settings_sync(c, 5).has_value());
  // The lower version 3 succeeds without an error but leaves 5 in place.
  ASSERT_TRUE(query_advance_settings_sync(c, 3).has_value());
  EXPECT_EQ(after().value(), 5);
}

}  // namespace
}  // namespace nolvane::core::store
