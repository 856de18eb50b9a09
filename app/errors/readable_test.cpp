/*
 * Checks the readable error texts against a test store with a few known people. known_people()
 * sets up this account, a person with a nickname, a person without one and a room profile; the
 * tests add settings or drop a table to steer which name is found or which read fails. The tables
 * cover the edges of an id inside a text, the order of name sources and the choice between fixed
 * and relay texts. Clock and identity helpers are tested without a store.
 */
#include "app/errors/readable.h"

#include <gtest/gtest.h>

#include <string>

#include "app/errors/test_store.h"
#include "core/store/store.h"

namespace nolvane::app {
namespace {

// Each id is 32 lower-case hex characters, the one shape that is looked up. kStranger is not put
// in the store by known_people().
const std::string kOwn = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kBob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kStranger = "cccccccccccccccccccccccccccccccc";
const std::string kNoNick = "dddddddddddddddddddddddddddddddd";

class ReadableTest : public testing::ErrorsStoreTest {
 protected:
  void known_people() {
    set_own_identity(kOwn + "/laptop");
    add_person(kOwn, "annie");
    add_person(kBob, "bob");
    // Adds a key for this person but no nickname, so the lookup finds someone known with no name
    // to write.
    run("INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, 0)",
        {kNoNick, Bytes(32, 3)});
    add_room("r1", "Room One");
    add_profile("r1", kBob, "Bobby in r1");
  }
};

TEST_F(ReadableTest, ErrorTextWithNames) {
  known_people();
  // Setting values are JSON, hence the inner quotes around the name.
  set_setting("profile.name", R"("Ann")");
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Two checks overlap here: a letter or "_" beside an id stops the name, yet the scrubber still
  // hides the id. Runs of 31 or 33 characters are no candidates and come out unchanged.
  const Row rows[] = {
      {"no identifier, only scrubbed", "the relay refused", "the relay refused"},
      {"own id becomes the display name", "signed in as " + kOwn, "signed in as Ann"},
      {"another person's id becomes the nickname, not the room name", kBob + " left", "bob left"},
      {"unknown person left to the scrubber", kStranger + " left", "(id hidden) left"},
      {"known person without nickname left to the scrubber", kNoNick + " left", "(id hidden) left"},
      {"upper case is no id", "x AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "x AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"letter before", "x" + kBob, "x(id hidden)"},
      {"letter after", kBob + "g", "(id hidden)g"},
      {"underscore before", "_" + kBob, "_(id hidden)"},
      {"31 characters", kBob.substr(1), kBob.substr(1)},
      {"33 characters", kBob + "b", kBob + "b"},
      {"person part of an identity", kBob + "/phone: gone", "bob/phone: gone"},
      {"person part of a stranger's identity", kStranger + "/phone: gone", "one of someone's devices: gone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_text_with_names(*store_, row.in), row.out);
  }
}

TEST_F(ReadableTest, OwnNameFallsBackToNicknameThenUnknown) {
  set_own_identity(kOwn + "/laptop");
  // This account's own id skips the nickname check, so with no name at all it reads "unknown
  // person" and not "(id hidden)".
  EXPECT_EQ(error_text_with_names(*store_, kOwn), "unknown person");
  add_person(kOwn, "annie");
  EXPECT_EQ(error_text_with_names(*store_, kOwn), "annie");
}

TEST_F(ReadableTest, AFailedReadStillScrubs) {
  known_people();
  // Makes the nickname lookup fail. The failure counts as no name, so the id stays in the text
  // until the scrubber hides it.
  run("DROP TABLE person_keys", {});
  EXPECT_EQ(error_text_with_names(*store_, kBob + " left"), "(id hidden) left");
}

TEST_F(ReadableTest, PersonDisplayName) {
  known_people();
  set_setting("profile.name", R"("Ann")");
  set_setting("profile.rooms", R"({"r1":"Ann in r1"})");
  struct Row {
    const char* name;
    std::optional<std::string> room;
    std::string person;
    PersonName result;
  };
  // "r2" has no entry in profile.rooms, so the display name is used there. The nickname comes back
  // beside the name even when the room's name wins.
  const Row rows[] = {
      {"own in a room with a room name", "r1", kOwn, {"Ann in r1", "annie"}},
      {"own in a room without one", "r2", kOwn, {"Ann", "annie"}},
      {"own without room", std::nullopt, kOwn, {"Ann", "annie"}},
      {"other in a room with a record", "r1", kBob, {"Bobby in r1", "bob"}},
      {"other without room gives the nickname", std::nullopt, kBob, {"bob", "bob"}},
      {"other without nickname", std::nullopt, kNoNick, {"unknown person", std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto name = person_display_name(
        *store_, row.room ? std::optional<std::string_view>(*row.room) : std::nullopt, row.person);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, row.result);
  }
}

TEST_F(ReadableTest, PersonDisplayNameNamesTheFailedRead) {
  known_people();
  // A number where a JSON string is expected makes the display name read fail, while the nickname
  // read before it still succeeds.
  set_setting("profile.name", "1");
  auto name = person_display_name(*store_, std::nullopt, kOwn);
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().starts_with("your display name could not be read: ")) << name.error();
  // Now the nickname read fails, and as it comes first its message is the one returned.
  run("DROP TABLE person_keys", {});
  name = person_display_name(*store_, std::nullopt, kBob);
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().starts_with("the nickname of a person could not be read: ")) << name.error();
}

TEST(IdentityAccountEnd, Table) {
  EXPECT_EQ(identity_account_end("p/d"), "p");
  // Only the first "/" counts; what follows it may have any form.
  EXPECT_EQ(identity_account_end("p/agent.a.d"), "p");
  EXPECT_EQ(identity_account_end("p"), "p");
}

TEST(NowUnixMs, BeforeAndAfter1970) {
  ManualClock clock(1'234);
  EXPECT_EQ(now_unix_ms(clock), 1'234);
  // One ms before 1970 is enough to fail, as only negative times are refused.
  clock.set_ms(-1);
  EXPECT_EQ(now_unix_ms(clock).error(), "the clock is before 1970: second time provided was later than self");
}

TEST_F(ReadableTest, FileFetchErrorText) {
  known_people();
  using core::net::NetError;
  // Only a failure of the relay tells the owner (who clears connection_up
  // when the connection is dead); the fixed texts are no relay failure.
  struct Row {
    const char* name;
    NetError error;
    std::string text;
    bool relay_failed;
  };
  // The "damaged" row loses its detail, since only the start of that text is compared. A refusal
  // with other words is not a fixed text, so it gets the prefix, the name for the id and the call
  // to the owner.
  const Row rows[] = {
      {"no longer there", NetError::refused("the server no longer has it"), "the server no longer has it",
       false},
      {"damaged", NetError::file_invalid("the file is damaged: piece 3"), "the file is damaged", false},
      {"local failure as it is", NetError::local("the disk is full"), "the disk is full", false},
      {"other refusal, readable", NetError::refused("no such file of " + kBob),
       "the file could not be downloaded: the server refused: no such file of bob", true},
      {"no answer, readable", NetError::timeout("no answer"), "the file could not be downloaded: no answer",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so a call made for one row cannot pass for the next.
    bool told = false;
    const OpenDevice device{*store_, [&] { told = true; }};
    EXPECT_EQ(file_fetch_error_text(&device, row.error), row.text);
    EXPECT_EQ(told, row.relay_failed);
  }
  // Without this device's client the text is not touched.
  EXPECT_EQ(file_fetch_error_text(nullptr, NetError::refused(kBob)),
            "the file could not be downloaded: the server refused: " + kBob);
}

}  // namespace
}  // namespace nolvane::app
