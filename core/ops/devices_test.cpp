// The directory's device list and the publishing of devices against a
// scripted relay: what is sent, which answers are taken, and the exact
// text of each refusal.
#include "core/ops/devices.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/directory.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::FakeRelay;
using scripted::ScriptedClient;
using testing::kNow;
using testing::kP;
using testing::kQ;

// One entry of the devices list. The key and the vouch are valid hex, so the entry parses, but a
// single byte is far too short for an Ed25519 signature: a look-up that checked vouches would fail
// on it.
std::string device(std::string_view identity) {
  return R"({"identity":")" + std::string(identity) + R"(","signatureKey":"0a0b","vouch":"00"})";
}
// Gives the "ok" member alone, without enclosing braces, the same shape as the "err" answers
// written out in the rows. `devices` is spliced in as it stands, so the caller joins entries with
// commas, and an empty string yields an empty list.
std::string devices_answer(std::string_view person, std::string_view nickname, const std::string& devices) {
  return R"("ok":{"person":")" + std::string(person) + R"(","nickname":")" + std::string(nickname) +
         R"(","accountKey":"aa","devices":[)" + devices + "]}";
}

// Each row scripts one answer and expects either a list or an error text. The failing rows differ
// from a good answer in one respect, so the sentence shows which check refused it; the malformed
// ones share a sentence although their faults differ.
TEST(LookUpPersonDevices, ListsSortedIdentitiesAndRefusesAnythingItCannotTrustToBeThePerson) {
  struct Row {
    const char* name;
    // A "." in it makes it a nickname, otherwise it is a person id; `sent_field` must agree.
    std::string asked;
    std::string answer;
    const char* sent_field;
    std::vector<std::string> listed;  // when `error` is empty
    std::string error;
  };
  // Its byte order puts it first: after the shared "/" comes 'a' < 'd' < 'z'. The first row
  // answers zed, agent, desk and expects agent, desk, zed, so a look-up that kept the relay's
  // order would fail.
  const std::string agent = kP + "/agent.0123456789ab.desk";
  const Row rows[] = {
      {"by id: sorted by byte, an agent among the devices, a bad vouch still listed",
       kP,
       devices_answer(kP, "bob.123", device(kP + "/zed") + "," + device(agent) + "," + device(kP + "/desk")),
       "person",
       {agent, kP + "/desk", kP + "/zed"},
       ""},
      {"by nickname: only the nickname must match, whatever the person",
       "bob.123",
       devices_answer(kQ, "bob.123", device(kQ + "/one")),
       "nickname",
       {kQ + "/one"},
       ""},
      {"an empty device list is an empty list", kP, devices_answer(kP, "bob.123", ""), "person", {}, ""},
      // The answer names another nickname than the one asked for.
      {"another nickname",
       "bob.123",
       devices_answer(kP, "bob.124", device(kP + "/one")),
       "nickname",
       {},
       "the server sent something unexpected: the server answered a different person than asked for"},
      // Asked by id, answered for someone else.
      {"another person",
       kP,
       devices_answer(kQ, "bob.123", ""),
       "person",
       {},
       "the server sent something unexpected: the server answered a different person than asked for"},
      {"a device of another person fails the whole look-up",
       kP,
       devices_answer(kP, "bob.123", device(kP + "/one") + "," + device(kQ + "/two")),
       "person",
       {},
       "the server sent something unexpected: the directory answered " + kQ + "/two, not a device of " + kP},
      {"a listed identity without a slash",
       kP,
       devices_answer(kP, "bob.123", device("nodevice")),
       "person",
       {},
       "the server sent something unexpected: not an identity: nodevice"},
      {"no such person names the nickname as asked",
       "bob.123",
       R"("err":"no such person","refused":"x")",
       "nickname",
       {},
       "the server refused: bob.123 has no account on nolvane"},
      {"any other refusal",
       kP,
       R"("err":"slow down","refused":"rate limit")",
       "person",
       {},
       "the server refused: the directory does not hold " + kP + ": slow down"},
      // Malformed entries: a nickname off the rule, a key that is not hex, devices not a list.
      {"a nickname off the rule",
       kP,
       devices_answer(kP, "Bob.123", ""),
       "person",
       {},
       "the server sent something unexpected: the directory answer for " + kP + " is missing its devices"},
      {"an account key that is not hex",
       kP,
       R"("ok":{"person":")" + kP + R"(","nickname":"bob.123","accountKey":"zz","devices":[]})",
       "person",
       {},
       "the server sent something unexpected: the directory answer for " + kP + " is missing its devices"},
      {"a device without its vouch",
       kP,
       devices_answer(kP, "bob.123", R"({"identity":")" + kP + R"(/x","signatureKey":"0a"})"),
       "person",
       {},
       "the server sent something unexpected: the directory answer for " + kP + " is missing its devices"},
  };
  TempDir dir;
  ScriptedClient relay(open_store(dir, "a", person_id('a') + "/laptop"), {}, kNow);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the handler of the row before. Holding `row` by reference is enough, since the
    // look-up blocks until it is answered, within this iteration.
    relay.set_handler("personDevices", [&](const json::Value&) { return row.answer; });
    auto listed = look_up_person_devices(relay.client(), row.asked);
    // One relay serves all rows and keeps their requests, so the last one belongs to this row.
    const json::Value sent = relay.requests_of("personDevices").back();
    // Must stop the test on failure, because the next line dereferences what is found.
    ASSERT_NE(sent.find(row.sent_field), nullptr);
    EXPECT_EQ(*sent.find(row.sent_field)->if_string(), row.asked);
    EXPECT_EQ(sent.if_object()->size(), 3u);  // t, id and the one field
    if (row.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().to_string();
      // Comparing vectors compares order too, which is what checks the sorting.
      EXPECT_EQ(*listed, row.listed);
    } else {
      ASSERT_FALSE(listed);
      // The text starts with the kind of error, "the server refused" or "the server sent something
      // unexpected", so this comparison also tells Refused from Unexpected.
      EXPECT_EQ(listed.error().to_string(), row.error);
    }
  }
}

// POST /devices answered by a relay that gives one fixed status and body.
TEST(PublishDeviceHttp, OnlyExactly200SucceedsAndEveryOtherStatusIsRefusedWithItsPhraseAndReason) {
  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    std::string error;  // empty: success
  };
  // Together the bodies fix how the reason is chosen: "refused" wins over "error", "error" serves
  // when it is alone, plain text is used trimmed ("  busy \n" gives "busy"), and an empty body
  // gives "the server gave no reason".
  const Row rows[] = {
      {"200 with a body that is not JSON", 200, "<html>fine</html>", ""},
      // A 2xx other than 200 is no success: the relay did something not asked for.
      {"201 with an empty body", 201, "",
       "the server refused: the server answered 201 Created: the server gave no reason"},
      {"409 with a refusal", 409, R"({"refused":"taken","error":"other"})",
       "the server refused: the server answered 409 Conflict: taken"},
      {"403 with an error", 403, R"({"error":"that identity belongs to another person"})",
       "the server refused: the server answered 403 Forbidden: that identity belongs to another person"},
      {"a status without a phrase and a plain body", 599, "  busy \n",
       "the server refused: the server answered 599 <unknown status code>: busy"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRelay::Script script;
    // Despite its name this also scripts the successful row: it is simply the status and body the
    // relay answers with.
    script.refuse = std::pair{row.status, row.body};
    FakeRelay relay(std::move(script));
    // The store is named after the status, as in "s409", so each row needs a status of its own;
    // two rows with the same one would open the same name in `dir`.
    store::Store store = open_store(dir, std::string("s") + std::to_string(row.status), kP + "/desk");
    auto client = RelayClient::create(client_store_of(std::move(store)), relay.address());
    ASSERT_TRUE(client);
    auto published = publish_device_http(*client, "the-session");
    if (row.error.empty()) {
      EXPECT_TRUE(published) << published.error().to_string();
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().to_string(), row.error);
    }
    // Checked after success and refusal alike: the refusals come from an answer to a request that
    // did reach this path.
    EXPECT_EQ(relay.seen().target, "/devices");
    EXPECT_EQ(relay.seen().protocol_header, "1");
  }
}

// The relay is ready to answer 200, so a publish that got as far as sending would succeed. The
// failure together with zero connections shows that the store is asked for its identity before
// anything goes out.
TEST(PublishDeviceHttp, AStoreWithoutIdentitySendsNothing) {
  TempDir dir;
  FakeRelay::Script script;
  script.refuse = std::pair{200u, std::string()};
  FakeRelay relay(std::move(script));
  auto client =
      RelayClient::create(client_store_of(store::testing::open_real(dir.path() / "e.db")), relay.address());
  ASSERT_TRUE(client);
  auto published = publish_device_http(*client, "s");
  ASSERT_FALSE(published);
  // No "the server refused" in front: the store's own error passes through unwrapped.
  EXPECT_EQ(published.error().to_string(), "this store has no identity yet; make one before connecting");
  EXPECT_EQ(relay.seen().connections, 0);
}

TEST(PublishDevice, SendsTheThreeFieldsInHexAndTheAgentFormSendsExactlyTheSame) {
  TempDir dir;
  ScriptedClient relay(open_store(dir, "a", kP + "/desk"), {}, kNow);
  const std::string agent = kP + "/agent.0123456789ab.desk";
  // Chosen for their zeros: 0x01 must become "01" and 0x00 must become "00", so an encoder that
  // dropped leading zeros would not give "01ab" and "ff0010".
  const Bytes key = {0x01, 0xab}, vouch = {0xff, 0x00, 0x10};
  ASSERT_TRUE(publish_device(relay.client(), agent, key, vouch));
  ASSERT_TRUE(publish_agent_device(relay.client(), agent, key, vouch));
  auto sent = relay.requests_of("publishDevice");
  ASSERT_EQ(sent.size(), 2u);
  // Sorted keys make the written text independent of the order in which the members were set, so
  // the whole request can be compared as one string, which also rules out extra members.
  EXPECT_EQ(
      json::write(sent[0], json::KeyOrder::sorted),
      R"({"id":1,"identity":")" + agent + R"(","signatureKey":"01ab","t":"publishDevice","vouch":"ff0010"})");
  sent[1].set("id", 1);  // only the request number differs
  EXPECT_EQ(sent[1], sent[0]);

  // Set only now, as the two calls above must succeed on the scripted relay's default answer.
  relay.set_handler("publishDevice", [](const json::Value&) {
    return std::string(R"("err":"the vouch does not check out")");
  });
  auto refused = publish_device(relay.client(), kP + "/other", key, vouch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the server refused: the vouch does not check out");
}

// A device vouch covers the signature key alone: put any identity in front
// of the key and it no longer verifies.
TEST(PublishDevice, TheStoresDeviceVouchCoversOnlyTheSignatureKey) {
  TempDir dir;
  store::Store store = open_store(dir, "a", kP + "/desk");
  // Here the key is only the message being signed and never verifies anything itself, so 32 equal
  // bytes will do.
  const Bytes key(32, 0x07);
  auto vouch = store::vouch_for_device(store, key);
  ASSERT_TRUE(vouch);
  // The public half of the store's own account key is needed to verify, since that is the key the
  // store vouches with.
  auto pair = store::account_key_pair(store);
  ASSERT_TRUE(pair);
  auto account = store::parse_account_key(*pair);
  ASSERT_TRUE(account);
  EXPECT_TRUE(verify_device_vouch(account->public_key, key, *vouch));
  // "/anything" is not an agent identity, so check_vouch takes the device branch, where the
  // identity never enters the signed text. The same vouch therefore holds for a device name it was
  // not made for.
  EXPECT_TRUE(check_vouch(kP + "/anything", account->public_key, key, *vouch));
  const std::string text = "nolvane device vouch v1:" + kP + "/desk";
  Bytes prefixed(text.begin(), text.end());
  prefixed.insert(prefixed.end(), key.begin(), key.end());
  // Calls Ed25519 directly because verify_device_vouch builds the text itself and could not be
  // given this one.
  EXPECT_FALSE(crypto::ed25519_verify(account->public_key, prefixed, *vouch));
}

}  // namespace
}  // namespace nolvane::core::net
