/*
 * Checks the guards a command passes before it uses this device's store or relay client: which
 * refusal comes first, whether a connect is tried, whose identity the store holds, and who is in a
 * room with which role. The plain tests fill a CoreState by hand, some with a client over a
 * temporary store. RoomGuards puts faked MLS groups under the member lookups, and LiveConnect runs
 * a relay process with a signed-up person. Error texts are compared word for word, so a changed
 * wording fails here. The readable error hook outlives a single test, so whoever sets it clears
 * it.
 */
#include "app/support/guards.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "app/report_hook.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/store_adapter.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;
using core::net::RelayClient;
using core::store::RoomRoles;
using core::store::Store;
using core::store::testing::TempDir;

// Person ids as the tests use them: 32 characters, with a device part added after a slash. Each is
// one repeated letter, so nickname() can derive a different key for each person from the first
// character.
const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');
// Nothing listens here: a guard that tried to connect would fail with
// another text than the one expected.
constexpr const char* kNowhere = "http://127.0.0.1:9";

// The client takes the store over, so a test must finish its direct work on the store before this
// call. It throws on failure because gtest's ASSERT macros return without a value and cannot be
// used in a function that returns one.
RelayClient client_over(Store store, const std::string& server = kNowhere) {
  auto client = RelayClient::create(core::net::client_store_of(std::move(store)), server);
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(*client);
}

TEST(StoreOrBusyError, Order) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", core::store::testing::test_key(), false);
  ASSERT_TRUE(store);
  RelayClient client = client_over(std::move(*store));
  struct Row {
    const char* name;
    bool backup;
    bool busy;
    bool open;
    std::optional<std::string> reason;
    std::string text;  // empty: the client
  };
  const Row rows[] = {
      {"backup wins over busy", true, true, true, std::nullopt, std::string(kBackupRunning)},
      {"backup over a closed store", true, false, false, "kept reason", std::string(kBackupRunning)},
      {"busy over a closed store", false, true, false, "kept reason", std::string(kBusy)},
      {"busy over an open store", false, true, true, std::nullopt, std::string(kBusy)},
      {"closed with its reason", false, false, false, "the store key is missing", "the store key is missing"},
      {"closed without a reason", false, false, false, std::nullopt, std::string(kStoreNotOpen)},
      {"open", false, false, true, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreState state;
    state.backup_running = row.backup;
    state.busy = row.busy;
    state.store_closed_reason = row.reason;
    // The one client moves into the state of each open row and is taken back at the end of the
    // loop, so it has to be still there even when the guard refused; a closed row leaves
    // state.device empty.
    if (row.open) state.device.emplace(std::move(client));
    auto got = store_or_busy_error(state);
    if (row.text.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, &*state.device);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.text);
    }
    if (row.open) client = std::move(*state.device);
  }
}

// Connecting is skipped while the flag says the connection is up, whatever
// else holds; the next use of the store still answers with its guard.
TEST(ConnectThisDevice, UpFlagReturnsAtOnce) {
  CoreState state;
  state.connection_up = true;
  state.backup_running = true;
  EXPECT_TRUE(connect_this_device(state));
  EXPECT_EQ(store_or_busy_error(state).error(), kBackupRunning);
  // No device was put in and no reason kept, so once the backup flag is off the guard falls
  // through to the general closed text, while the connect still succeeds on the flag alone.
  state.backup_running = false;
  EXPECT_TRUE(connect_this_device(state));
  EXPECT_EQ(store_or_busy_error(state).error(), kStoreNotOpen);
}

// A connect needs both an identity and an account key. The rows supply neither or just one, and
// the exact error text shows that the client's dead address was not tried.
TEST(ConnectThisDevice, NotSetUpMakesNoAttempt) {
  struct Row {
    const char* name;
    std::function<void(Store&)> fill;
  };
  const Row rows[] = {
      {"no identity", [](Store&) {}},
      {"identity without account key",
       [](Store& s) { ASSERT_TRUE(core::store::set_identity(s, kA + "/laptop")); }},
      {"account key without identity", [](Store& s) { ASSERT_TRUE(core::store::make_account_key(s)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto store = Store::open(dir.path() / "s.db", core::store::testing::test_key(), false);
    ASSERT_TRUE(store);
    row.fill(*store);
    CoreState state;
    state.device.emplace(client_over(std::move(*store)));
    EXPECT_EQ(connect_this_device(state).error(), "this device is not set up yet; log in first");
    EXPECT_FALSE(state.connection_up);
  }
}

TEST(Guards, IdentityAndSamePerson) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", core::store::testing::test_key(), false);
  ASSERT_TRUE(store);
  EXPECT_EQ(require_identity(*store).error(), "this device has no identity yet");
  ASSERT_TRUE(core::store::set_identity(*store, kA + "/agent.0123456789ab.laptop"));
  EXPECT_EQ(require_identity(*store), kA);

  using Result = expected<std::optional<std::string>, std::string>;
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    // Three outcomes: no value when the stored identity already belongs to the person, a string
    // with the identity built from person and device part when nothing is stored, an error for
    // another person.
    Result result;
  };
  // The 33-letter id begins with all 32 letters of kA, so a plain prefix comparison would accept
  // it; the whole part before the slash has to match.
  const Row rows[] = {
      {"same person keeps the identity", kA + "/laptop", Result(std::nullopt)},
      {"identity without slash", kA, Result(std::nullopt)},
      {"another person", kB + "/laptop",
       unexpected(std::string("this computer is already set up for a different person"))},
      {"a longer id is another person", kA + "a/laptop",
       unexpected(std::string("this computer is already set up for a different person"))},
      {"nothing stored", std::nullopt, Result(kA + "/desk-0a0bff")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_same_person(row.stored, kA, "desk-0a0bff"), row.result);
  }
}

// A store with the MLS double, whose groups give the rooms' members.
class RoomGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::open_with(dir_.path() / "s.db", core::store::testing::test_key(), false,
                                  core::store::testing::fake_factory(mls_));
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
    ASSERT_TRUE(
        core::store::insert_new_room(*store_, "r1", "r1", RoomRoles{.owner = kA, .admins = {kA, kB}}));
    // Filled in after the store was opened, which works because the fake factory shares this
    // state. Four devices stand for three people, with kA present twice and kB listed first, so a
    // lookup has to drop repeats and sort. kC has no entry in the roles above.
    mls_->groups[to_bytes("r1")] = core::store::MlsGroupView{
        {kB + "/phone", kA + "/agent.0123456789ab.desk", kC + "/pc", kA + "/laptop"}, true};
  }
  // Written directly: the store itself refuses a nickname two people share.
  void nickname(const std::string& person, const std::string& name) {
    // The UPDATE below changes nothing when the person has no row, so the row is made first, with
    // a key of 32 copies of the id's first letter.
    ASSERT_TRUE(
        core::store::remember_person_key_rows(*store_, person, Bytes(32, person[0]), std::nullopt, 1));
    core::store::testing::exec(store_->connection(), "UPDATE person_keys SET nickname = ?1 WHERE person = ?2",
                               {name, person});
  }

  TempDir dir_;
  std::shared_ptr<core::store::testing::FakeMlsState> mls_ =
      std::make_shared<core::store::testing::FakeMlsState>();
  std::optional<Store> store_;
};

// An unknown room gives an empty list of people, but missing roles are an error, so a caller can
// tell them from a room of plain members.
TEST_F(RoomGuards, PeopleAndRoles) {
  EXPECT_EQ(people_of_room(*store_, "r1"), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(people_of_room(*store_, "elsewhere"), std::vector<std::string>{});
  auto roles = roles_unknown_text(*store_, "r1");
  ASSERT_TRUE(roles) << roles.error();
  EXPECT_EQ(role_of_person(*roles, kA), Role::Owner);  // owner even when listed as admin too
  EXPECT_EQ(role_of_person(*roles, kB), Role::Admin);
  EXPECT_EQ(role_of_person(*roles, kC), Role::Member);
  EXPECT_EQ(roles_unknown_text(*store_, "r2").error(),
            "this room's roles are not known yet; sync the room first");
}

// Nicknames are compared exactly once the typed name is trimmed, and the error quotes the trimmed
// form: " Bob " is reported as Bob.
TEST_F(RoomGuards, MemberNameCheck) {
  nickname(kA, "ann");
  nickname(kB, "Bob");
  nickname(kC, "Bob");
  struct Row {
    const char* name;
    std::string typed;
    expected<std::string, std::string> result;
  };
  const std::vector<Row> rows = {
      {"trimmed", "  ann\t", kA},
      {"case matters", "ANN", unexpected(std::string("no member is named ANN"))},
      {"two members share the nickname", " Bob ",
       unexpected(std::string("more than one member is named Bob"))},
      {"empty", "   ", unexpected(std::string("the member is empty"))},
      {"nobody", "carl", unexpected(std::string("no member is named carl"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(member_name_check(*store_, "r1", row.typed), row.result);
  }
}

TEST_F(RoomGuards, UnreadableNicknameBeforeTheMatchEndsTheSearch) {
  nickname(kA, "ann");
  nickname(kB, "bob");
  nickname(kC, "carl");
  // A blob in place of text makes the read fail. kB sorts between kA and kC, so the search meets
  // the bad row before it gets to carl.
  core::store::testing::exec(store_->connection(),
                             "UPDATE person_keys SET nickname = x'ff00' WHERE person = ?1", {kB});
  auto broken = core::store::person_nickname(*store_, kB);
  ASSERT_FALSE(broken);
  EXPECT_EQ(member_name_check(*store_, "r1", "carl").error(),
            "the nickname of a member could not be read: " + broken.error().message());
  // A match before it does not end the search, which reads on for a second match.
  EXPECT_EQ(member_name_check(*store_, "r1", "ann").error(),
            "the nickname of a member could not be read: " + broken.error().message());
}

// With the connection up, the member is looked up in the trimmed room and a
// failure is made readable before it is returned.
TEST_F(RoomGuards, CheckMemberActionFindsTheMember) {
  // Has to come before the store is moved into the client below; after that store_ holds only a
  // moved-from value.
  nickname(kB, "bob.001");
  SharedCore core;
  CoreLock lock(core);
  CoreState& state = *lock;
  state.connection_up = true;
  state.device.emplace(client_over(std::move(*store_)));
  // The prefix shows which texts went through the hook: the unknown member's does, while the busy
  // guard's text below comes back bare.
  hook::set_readable_error_text([](const Store&, std::string text) { return "readable: " + text; });
  EXPECT_EQ(check_member_action(lock, " r1\t", " bob.001 "), (std::pair{std::string("r1"), kB}));
  EXPECT_EQ(check_member_action(lock, "r1", "carl").error(), "readable: no member is named carl");
  state.busy = true;
  EXPECT_EQ(check_member_action(lock, "r1", "bob.001").error(), kBusy);
  // The checks above are EXPECT, which carry on after a failure, so this line is reached and the
  // hook does not leak into later tests.
  hook::set_readable_error_text({});
}

// The core is fresh, with no device and no connection, so getting the room's text shows that the
// trimmed room is checked before a connect is tried.
TEST(CheckMemberAction, BlankRoomNeedsNoConnection) {
  SharedCore core;
  CoreLock lock(core);
  EXPECT_EQ(check_member_action(lock, " \t ", "ann").error(), "the room is empty");
  EXPECT_FALSE(lock->connection_up);
}

// This device against a real relay: a published device connects; one the
// relay does not know is refused with 4401, the person's id shown as the
// nickname.
class LiveConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    relay_.emplace(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not start";
    person_ = core::net::live::sign_up(relay_->address(), "ann@example.com", "ann.042");
    // Stands in for the error path's name replacement: ids this store knows
    // become nicknames.
    hook::set_readable_error_text([](const Store& store, std::string text) {
      // Tries each 32-character window as a person id. Writing at + 32 <= size keeps a shorter
      // text from wrapping below zero, and the size is read anew each round because a replacement
      // can shorten the text: the 32 characters before /ghost-0a0bff become ann.042.
      for (std::size_t at = 0; at + 32 <= text.size(); ++at) {
        auto nickname = core::store::person_nickname(store, text.substr(at, 32));
        if (nickname && *nickname) text.replace(at, 32, **nickname);
      }
      return text;
    });
  }
  void TearDown() override { hook::set_readable_error_text({}); }

  // A device store of the signed-up person, published to the relay or not.
  CoreState device_state(const std::string& part, bool publish) {
    auto store = Store::open(dir_.path() / (part + ".db"), core::store::testing::test_key(), false);
    EXPECT_TRUE(store);
    const std::string identity = person_.person + "/" + part;
    auto signature_key = core::store::set_identity(*store, identity);
    EXPECT_TRUE(signature_key);
    // An identity and an account key together make the device set up, so a connect goes as far as
    // the relay even when the device was not published.
    EXPECT_TRUE(
        core::store::adopt_account_key(*store, core::store::write_account_key(person_.account).view()));
    EXPECT_TRUE(core::store::remember_own_person(*store, "ann.042"));
    // Publishing needs the signature key and the vouch from the store, so it happens before the
    // store moves into the client.
    if (publish) {
      auto vouch = core::store::vouch_for_device(*store, *signature_key);
      EXPECT_TRUE(vouch);
      json::Value body;
      body.set("identity", identity);
      body.set("signatureKey", hex_encode(*signature_key));
      body.set("vouch", hex_encode(*vouch));
      auto http = core::net::HttpClient::make();
      EXPECT_TRUE(http);
      auto answer = http->post(relay_->address() + "/devices", json::write(body),
                               {{"nolvane-protocol", "1"},
                                {"authorization", "Bearer " + person_.session},
                                {"content-type", "application/json"}});
      EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().to_string());
    }
    CoreState state;
    state.server = relay_->address();
    state.device.emplace(client_over(std::move(*store), relay_->address()));
    return state;
  }

  TempDir dir_;
  std::optional<core::net::live::RelayProcess> relay_;
  core::net::live::Person person_;
};

TEST_F(LiveConnect, PublishedDeviceConnects) {
  CoreState state = device_state("laptop-0a0bff", true);
  auto connected = connect_this_device(state);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(state.connection_up);
  EXPECT_FALSE(state.device->needs_reconnect());
}

// Only the relay's refusal of this device is a failed sign-in; a relay out
// of reach is said as such, and work that can wait goes on without it.
TEST_F(LiveConnect, ARelayOutOfReachIsNoFailedSignIn) {
  struct Row {
    const char* name;
    const char* device;
    bool published;
    bool relay_gone;
    std::string connect_error;
    // connect_unless_out_of_reach: connected, or its error when not empty
    bool up;
    std::string waiting_error;
  };
  const std::string refused =
      "this device could not sign in: this device is not known to nolvane: ann.042/ghost-0a0bff is not "
      "published";
  // The relay is stopped in the last row and not started again, so a row added after it would find
  // no address to use.
  const Row rows[] = {
      {"published", "laptop-0a0bff", true, false, "", true, ""},
      {"refused by the relay", "ghost-0a0bff", false, false, refused, false, refused},
      {"the relay gone", "desk-0a0bff", true, true, "connection lost, reconnecting", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedCore core;
    core.state = device_state(row.device, row.published);
    CoreLock lock(core);
    CoreState& state = *lock;
    // Only now, because device_state above needs the running relay for its address and for
    // publishing.
    if (row.relay_gone) relay_.reset();
    auto waiting = connect_unless_out_of_reach(lock);
    if (row.waiting_error.empty()) {
      ASSERT_TRUE(waiting) << waiting.error();
      EXPECT_EQ(*waiting, row.up);
    } else {
      ASSERT_FALSE(waiting);
      EXPECT_EQ(waiting.error(), row.waiting_error);
    }
    EXPECT_EQ(state.connection_up, row.up);
    // Only the refusal counts this computer as removed from the account.
    EXPECT_EQ(state.device_removed, row.device == std::string_view("ghost-0a0bff"));
    // With the flag still up the next connect would return at once and test nothing.
    state.connection_up = false;
    auto connected = connect_this_device(state);
    if (row.connect_error.empty()) {
      EXPECT_TRUE(connected) << connected.error();
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), row.connect_error);
    }
  }
}

TEST_F(LiveConnect, UnknownDeviceIsRefusedWithNames) {
  CoreState state = device_state("ghost-0a0bff", false);
  auto connected = connect_this_device(state);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            "this device could not sign in: this device is not known to nolvane: ann.042/ghost-0a0bff is not "
            "published");
  EXPECT_FALSE(state.connection_up);
}

}  // namespace
}  // namespace nolvane::app::commands
