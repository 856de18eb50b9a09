/*
 * Runs agent sign-in against a real relay process, mostly through the shell's commands as a screen
 * would call them. The fixture signs a person up, publishes one device by hand and places its
 * client in the shell's state; each test then saves a setup, signs in directly or adds an outside
 * agent. Results are checked in CoreState, on disk and in the relay's list of devices. The state
 * lock is taken in short scopes, because the commands and some helpers take it themselves.
 */
#include "app/agents/sign_in.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/testing/shell_harness.h"
#include "base/encoding.h"
#include "core/agent/records.h"
#include "core/agent/store_readers.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

namespace fs = std::filesystem;
using testing::object_of;

constexpr std::string_view kSignInAgent = "0123456789ab";
// The device's part of an identity: the device is the person, a slash and this, and the agent's
// identity is made from the same part.
constexpr std::string_view kSignInPart = "laptop-0a0bff";

// One published device of a signed-up person on a real relay, inside the
// shell's state, with the store key in the shell's credential store.
class AgentSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment variable wins; when it is unset or empty, the path built into the test is
    // used.
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    relay_.emplace(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not start";
    person_ = core::net::live::sign_up(relay_->address(), "ann@example.com", "ann.042");
    // Puts the key where the sign-in looks for it. Without it the agent's store could not be
    // opened, which one test below brings about on purpose.
    ASSERT_TRUE(save_store_key(shell_.secrets, crypto::SecretBytes(core::store::testing::test_key())));

    auto store = core::store::Store::open(dir_.path() / "device.db", core::store::testing::test_key(), false);
    ASSERT_TRUE(store);
    const std::string identity = person_.person + "/" + std::string(kSignInPart);
    auto signature_key = core::store::set_identity(*store, identity);
    ASSERT_TRUE(signature_key);
    // The account key has to be in the store before the vouch for the device is made.
    ASSERT_TRUE(
        core::store::adopt_account_key(*store, core::store::write_account_key(person_.account).view()));
    ASSERT_TRUE(core::store::remember_own_person(*store, "ann.042"));
    auto vouch = core::store::vouch_for_device(*store, *signature_key);
    ASSERT_TRUE(vouch);
    // No relay client exists yet, so the device is published with a plain HTTP request under the
    // session from the sign-up.
    json::Value body;
    body.set("identity", identity);
    body.set("signatureKey", hex_encode(*signature_key));
    body.set("vouch", hex_encode(*vouch));
    auto http = core::net::HttpClient::make();
    ASSERT_TRUE(http);
    auto answer = http->post(relay_->address() + "/devices", json::write(body),
                             {{"nolvane-protocol", "1"},
                              {"authorization", "Bearer " + person_.session},
                              {"content-type", "application/json"}});
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().to_string());
    // Written straight into the store, so that the agent exists before a setup is saved for it.
    // This has to happen while the store is still held here, as the client takes it next.
    ASSERT_TRUE(core::store::put_setting(*store, "agent." + std::string(kSignInAgent),
                                         *json::parse(R"({"name":"Scout"})")));

    auto client =
        core::net::RelayClient::create(core::net::client_store_of(std::move(*store)), relay_->address());
    ASSERT_TRUE(client);
    CoreLock state = lock_app_state(core());
    // The agent's client is made for this address, separately from the device's client; the proxy
    // test relies on that to reroute only the agent.
    state->server = relay_->address();
    state->device.emplace(std::move(*client));
  }

  SharedCore& core() { return *shell_.state->core(); }
  // Has to name the same file that the sign-in opens, or the checks that no store was made would
  // prove nothing.
  fs::path agent_file() const {
    return shell_.state->profile() / "agents" / (std::string(kSignInAgent) + ".db");
  }
  // Goes through the command, so a sign-in is tested as part of a save. No answer within 30
  // seconds becomes an error text like any other failure.
  CommandResult save(const json::Value& setup) {
    auto answer = shell_.call("set_agent_setup", object_of({{"id", kSignInAgent}, {"setup", setup}}),
                              std::chrono::seconds(30));
    if (!answer) return unexpected(std::string("no answer"));
    return std::move(*answer);
  }
  std::string agent_identity() {
    return *proto::make_agent_identity(person_.person, kSignInAgent, kSignInPart);
  }
  // Returns a copy; the lock lasts only until the end of the statement, so the caller must not
  // already hold it.
  std::set<std::string> announced() { return lock_app_state(core())->agents_to_announce; }
  void forget_announced() { lock_app_state(core())->agents_to_announce.clear(); }

  // Members are destroyed from last to first: the shell with its clients goes before the relay,
  // and the relay before the folder that holds the device's store.
  core::store::testing::TempDir dir_;
  std::optional<core::net::live::RelayProcess> relay_;
  core::net::live::Person person_;
  testing::ShellHarness shell_;
};

// The first save makes the store, the client and the announcement. Later saves announce the agent
// again only when its model changes.
TEST_F(AgentSignIn, FirstSaveSignsInOnceAndLaterSavesAnnounceOnlyModelChanges) {
  auto first = save(*json::parse(R"({"model":"sonnet"})"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(fs::exists(agent_file()));
  {
    std::ifstream file(agent_file(), std::ios::binary);
    std::string head(16, '\0');
    // A plain SQLite file starts with a 16-byte header, the text "SQLite format 3" and a zero
    // byte. Comparing the first 15 bytes leaves the zero out.
    file.read(head.data(), 16);
    EXPECT_NE(head.substr(0, 15), "SQLite format 3") << "the agent's store is not encrypted";
  }
  {
    CoreLock state = lock_app_state(core());
    EXPECT_EQ(state->agent_clients.size(), 1u);
    EXPECT_TRUE(state->agents_with_session.contains(std::string(kSignInAgent)));
    EXPECT_FALSE(state->agent_errors.contains(std::string(kSignInAgent)));
    // Asks the relay rather than the local store, so this shows that the publication arrived.
    auto devices = core::net::look_up_person_devices(*state->device, person_.person);
    ASSERT_TRUE(devices) << devices.error().to_string();
    EXPECT_NE(std::find(devices->begin(), devices->end(), agent_identity()), devices->end());
  }
  EXPECT_EQ(announced(), std::set<std::string>{std::string(kSignInAgent)});
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);

  // Cleared so that the next checks see only what the later saves add.
  forget_announced();
  ASSERT_TRUE(save(*json::parse(R"({"model":"sonnet"})")));
  EXPECT_TRUE(announced().empty());
  const std::string folder = dir_.path().string();
  ASSERT_TRUE(save(*json::parse(R"({"model":"sonnet","folders":[{"path":")" + folder + R"("}]})")));
  EXPECT_TRUE(announced().empty()) << "a folder change is no provider statement";
  ASSERT_TRUE(save(*json::parse(R"({"model":"opus"})")));
  EXPECT_EQ(announced(), std::set<std::string>{std::string(kSignInAgent)});
  EXPECT_EQ(lock_app_state(core())->agent_clients.size(), 1u);
}

TEST_F(AgentSignIn, TestMarkSurvivesOnlyTheTestedSetup) {
  core::agent::AgentSetup tested;
  tested.model = "haiku";
  // Taken before the mark is set, from a setup with nothing but the model, which is what the first
  // save below sends.
  const std::string print = core::agent::agent_setup_fingerprint(tested);
  {
    CoreLock state = lock_app_state(core());
    auto store = core::net::store_of(*state->device, "test");
    ASSERT_TRUE(store);
    tested.test_passed = print;
    std::string text;
    core::agent::append_json(text, tested);
    // Written around the command, since a mark sent by the caller is not taken over, as the next
    // save shows.
    ASSERT_TRUE(core::store::put_local_setting(**store, "agent_setup." + std::string(kSignInAgent),
                                               *json::parse(text)));
  }
  // The setup is the same apart from the mark, so the stored mark is answered and "made up" is
  // ignored.
  auto same = save(*json::parse(R"({"model":"haiku","testPassed":"made up"})"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same->find("testPassed")->if_string(), print);
  auto other = save(*json::parse(R"({"model":"haiku","limits":{"secs":60}})"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->find("testPassed")->is_null());
  // This setup is the tested one again, but the save with limits has already replaced the stored
  // mark with nothing.
  auto back = save(*json::parse(R"({"model":"haiku"})"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->find("testPassed")->is_null()) << "the mark once dropped stays dropped";
}

// Reads the key from the first client's store. The caller holds the state lock and has made sure
// that there is a client.
Bytes signed_in_agent_key(CoreState& state) {
  auto store = core::net::store_of(state.agent_clients.begin()->second, "test");
  return (*core::store::own_identity(**store))->signature_key;
}

// With the client gone but the store file still there, a second save has to open that file and
// find the identity in it, not make a new key.
TEST_F(AgentSignIn, ASecondSignInReusesTheStoreIdentityAndKey) {
  ASSERT_TRUE(save(json::Object{}));
  Bytes first_key;
  {
    CoreLock state = lock_app_state(core());
    // Has to come before the clear, which drops the client and the store it holds.
    first_key = signed_in_agent_key(*state);
    // As after a sign-in that failed part-way: the client dropped.
    state->agent_clients.clear();
    state->agents_with_session.clear();
  }
  auto again = save(json::Object{});
  ASSERT_TRUE(again) << again.error();
  CoreLock state = lock_app_state(core());
  // Exactly one client is needed before the helper reads the first entry of the map.
  ASSERT_EQ(state->agent_clients.size(), 1u);
  EXPECT_EQ(signed_in_agent_key(*state), first_key);
}

// The setup is stored before the sign-in is tried, so the failed save still leaves the model
// readable. No "changed" event is sent.
TEST_F(AgentSignIn, WithoutAStoreKeyTheSetupStaysSavedAndNoStoreIsMade) {
  ASSERT_TRUE(shell_.secrets.remove("store-key"));
  auto failed = save(*json::parse(R"({"model":"opus"})"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(agent_file()));
  EXPECT_TRUE(lock_app_state(core())->agent_clients.empty());
  auto read = shell_.call("agent_setup", object_of({{"id", kSignInAgent}}));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(*(**read).find("model")->if_string(), "opus");
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
}

// The agent's own relay steps need nothing of this device's client: while
// the relay holds the agent's sign-in back, the client is in place and free.
TEST_F(AgentSignIn, TheAgentsOwnStepsLeaveThisDevicesClientFree) {
  // Only the agent's connections go through the proxy: the device's client
  // keeps the relay's own address.
  core::net::live::TcpProxy proxy(relay_->port());
  proxy.match({""});
  proxy.hold_to_client(true);
  // Changed only after the fixture made the device's client, and read by the sign-in when it
  // starts.
  lock_app_state(core())->server = proxy.address();
  // Runs on its own thread, because the save cannot finish while the proxy holds the relay's
  // answers back.
  auto saving = std::async(std::launch::async, [&] { return save(*json::parse(R"({"model":"sonnet"})")); });
  // The 20 seconds are shorter than the 30 that the save waits for its answer, so a proxy that is
  // never reached shows up here first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!proxy.holding() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Kept in a variable and asserted only after the release. A failed assertion here would leave
  // the test with the proxy still holding, and the future's destructor would wait for the save.
  bool held = proxy.holding();
  bool free = false;
  {
    CoreLock lock = lock_for_reading(core());
    // Both are needed: the client is back in its place and no command has it on loan.
    free = lock->device.has_value() && !lock->busy;
  }
  proxy.hold_to_client(false);
  auto saved = saving.get();
  ASSERT_TRUE(held) << "the agent's sign-in never reached the proxy";
  EXPECT_TRUE(free) << "this device's client was lent while the agent signed in";
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(lock_app_state(core())->agents_with_session.contains(std::string(kSignInAgent)));
}

// A keyring locked after start-up: the sign-in, under the state lock, reads
// the key without a prompt and answers the locked text at once.
TEST_F(AgentSignIn, ALockedKeyringFailsAtOnceWithoutAPrompt) {
  platform::HeldSecretStore keyring;
  // Saved to the memory behind the keyring before it is held, so the key exists and only the lock
  // stands in the way.
  ASSERT_TRUE(save_store_key(keyring.memory(), crypto::SecretBytes(core::store::testing::test_key())));
  CredentialStoreKey keys(keyring);
  auto app = AppState::create(dir_.path() / "locked", keys);
  keyring.hold();
  auto signing = std::async(std::launch::async, [&] {
    // The state with its published device comes from the fixture; the profile folder and the
    // keyring come from the second AppState.
    CoreLock state = lock_app_state(core());
    return agent_sign_in(*app, state, kSignInAgent);
  });
  // A sign-in that waited on the keyring would not be ready after 3 seconds, as nothing releases
  // it before then.
  const bool answered = signing.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Released before the result is fetched, so a sign-in that did wait can end and the test fails
  // instead of hanging.
  keyring.release();
  const auto signed_in = signing.get();
  EXPECT_TRUE(answered) << "the sign-in waited on the unlock prompt";
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), kStoreKeyLocked);
  // The key is read before the folder is made, so not even the folder is there.
  EXPECT_FALSE(fs::exists(dir_.path() / "locked" / "agents"));
}

// The request line carries only the connector's public key. The agent is therefore published with
// that key, and this computer makes neither a store nor a client for it.
TEST_F(AgentSignIn, AnOutsideAgentIsPublishedWithTheConnectorsKey) {
  const auto connector = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random"));
  // After the number come the public key in hex, the name, the provider and the model. The space
  // in the name becomes a dash in the identity checked below.
  const std::string line =
      "nolvane-connector-request:1:" + hex_encode(connector.public_key) + ":Night Owl:anthropic:opus";
  auto first = shell_.call("add_outside_agent", object_of({{"line", line}}), std::chrono::seconds(30));
  ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");
  const std::string id = *(**first).find("id")->if_string();
  EXPECT_EQ(*(**first).find("providerWords")->if_string(), "Anthropic");
  const std::string identity_line = *(**first).find("identityLine")->if_string();
  const std::string identity = person_.person + "/agent." + id + ".Night-Owl";
  ASSERT_TRUE(identity_line.starts_with("nolvane-connector-identity:1:")) << identity_line;
  const std::string rest = identity_line.substr(std::string_view("nolvane-connector-identity:1:").size());
  // What is left is the identity in hex, a colon and the fingerprint. Hex has no colon, so the
  // first one found is the divider.
  const auto colon = rest.find(':');
  ASSERT_NE(colon, std::string::npos);
  auto decoded = hex_decode_lower(rest.substr(0, colon));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), identity);
  // The first 10 bytes of the account key's SHA-256, as lower-case hex.
  const Bytes digest = crypto::sha256(person_.account.public_key);
  // Ten bytes give 20 hex digits.
  EXPECT_EQ(rest.substr(colon + 1), hex_encode(BytesView(digest).first(10)));

  auto second = shell_.call("add_outside_agent", object_of({{"line", line}}), std::chrono::seconds(30));
  ASSERT_TRUE(second && *second);
  EXPECT_NE(*(**second).find("id")->if_string(), id) << "one line twice gives two agents";

  CoreLock state = lock_app_state(core());
  auto store = core::net::store_of(*state->device, "test");
  auto record = core::agent::read_agent_record(**store, id);
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE((*record)->outside);
  EXPECT_EQ((*record)->model, "opus");
  // The relay lists the agent under the person like a device, though it has no client here.
  auto devices = core::net::look_up_person_devices(*state->device, person_.person);
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_NE(std::find(devices->begin(), devices->end(), identity), devices->end());
  EXPECT_TRUE(state->agent_clients.empty());
  EXPECT_FALSE(fs::exists(shell_.state->profile() / "agents"));
}

}  // namespace
}  // namespace nolvane::app::agents
