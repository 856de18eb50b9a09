/*
 * Exercises the directory code from request text to resolved person without a relay: answers are
 * built by hand as JSON, and known people live in in-memory maps. The first tests take the
 * request, the vouches, the single checks and the parsers one at a time; the last one runs
 * resolve_person_for_room as a whole. Its closing part passes one set of known people through
 * three calls in turn, so the key and nickname kept by the first decide the outcome of the next
 * two.
 */
#include "core/ops/directory.h"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "core/net/test_answers.h"

namespace nolvane::core::net {
namespace {

using testing::kAgent;
using testing::kDevice;
using testing::kPerson;

crypto::Ed25519KeyPair random_key() { return *crypto::ed25519_generate(); }

// Keeps known people in public maps, so a test can read what the code under test stored. Its
// methods do no checking of their own and never return a StoreError; a refusal seen in a test
// therefore comes from the directory code.
class FakePeople final : public KnownPeople {
 public:
  std::map<std::string, Bytes> keys;
  std::map<std::string, std::string> nicknames;
  std::vector<std::string> key_changes;
  int remembered = 0;

  expected<std::optional<Bytes>, store::StoreError> account_key(std::string_view person) override {
    auto it = keys.find(std::string(person));
    return it == keys.end() ? std::nullopt : std::optional<Bytes>(it->second);
  }
  expected<std::optional<std::string>, store::StoreError> nickname(std::string_view person) override {
    auto it = nicknames.find(std::string(person));
    return it == nicknames.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Leaves `keys` alone, so a test can tell that a recorded change did not replace the pinned key.
  expected<void, store::StoreError> record_key_change(std::string_view person, BytesView, BytesView,
                                                      std::int64_t at) override {
    key_changes.push_back(std::string(person) + "@" + std::to_string(at));
    return {};
  }
  // Overwrites whatever was held for the person and counts the call, so a test can also tell that
  // nothing was remembered.
  expected<void, store::StoreError> remember(std::string_view person, BytesView key,
                                             std::string_view nick) override {
    keys[std::string(person)] = Bytes(key.begin(), key.end());
    nicknames[std::string(person)] = std::string(nick);
    ++remembered;
    return {};
  }
};

json::Value device_json(const std::string& identity, BytesView sig_key, BytesView vouch) {
  json::Value d;
  d.set("identity", identity);
  d.set("signatureKey", hex_encode(sig_key));
  d.set("vouch", hex_encode(vouch));
  return d;
}

// Fills only `ok` and leaves `err` unset, the shape of an answer the relay did not refuse. Nothing
// is checked here, so a test can combine a nickname, key and devices that do not belong together.
Answer answer_for(const std::string& person, const std::string& nickname, BytesView account_key,
                  json::Array devices) {
  json::Value ok;
  ok.set("person", person);
  ok.set("nickname", nickname);
  ok.set("accountKey", hex_encode(account_key));
  ok.set("devices", json::Value(std::move(devices)));
  Answer a;
  a.ok = std::move(ok);
  return a;
}

TEST(NetDirectory, RequestNamesNicknameOrPerson) {
  EXPECT_EQ(json::write(person_devices_request("ann.123")), R"({"nickname":"ann.123"})");
  EXPECT_EQ(json::write(person_devices_request(kPerson)), std::string(R"({"person":")") + kPerson + R"("})");
}

TEST(NetDirectory, VouchesCoverWhatTheyShould) {
  const auto account = random_key();
  const Bytes sig_key(32, 7), other_key(32, 8);
  const Bytes device_vouch = *sign_device_vouch(account, sig_key);
  // The signed text is 56 bytes long, 24 of them beside the 32-byte signature key; a change in its
  // length would show here.
  EXPECT_EQ(device_vouch_text(sig_key).size(), 24u + 32u);
  EXPECT_TRUE(verify_device_vouch(account.public_key, sig_key, device_vouch));
  EXPECT_FALSE(verify_device_vouch(account.public_key, other_key, device_vouch));
  // The device identity is not part of a device vouch.
  EXPECT_TRUE(check_vouch(kDevice, account.public_key, sig_key, device_vouch));
  EXPECT_TRUE(check_vouch(std::string(kPerson) + "/desk-000000", account.public_key, sig_key, device_vouch));
  EXPECT_FALSE(check_vouch("no identity", account.public_key, sig_key, device_vouch));

  // An agent vouch covers the identity as well as the key: the same signature fails below for
  // another agent name of the same person.
  const Bytes agent_vouch = *sign_agent_vouch(account, kAgent, sig_key);
  EXPECT_TRUE(verify_agent_vouch(account.public_key, kAgent, sig_key, agent_vouch));
  EXPECT_TRUE(check_vouch(kAgent, account.public_key, sig_key, agent_vouch));
  EXPECT_FALSE(check_vouch(std::string(kPerson) + "/agent.ba9876543210.laptop-a1b2c3", account.public_key,
                           sig_key, agent_vouch));
  EXPECT_FALSE(verify_device_vouch(Bytes(31, 1), sig_key, device_vouch));  // a key of the wrong length

  auto refused = sign_agent_vouch(account, kDevice, sig_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDevice + " is a device, not an agent identity");
}

TEST(NetDirectory, Checks) {
  EXPECT_TRUE(check_answered_person("ann.123", "p", "ann.123"));
  EXPECT_TRUE(check_answered_person(kPerson, kPerson, "ann.123"));
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(check_answered_person(upper, kPerson, "x.123").error(),
            "the server answered a different person than asked for");
  // The nickname rule holds on first contact too: nothing is known yet, and the capital letter
  // alone gets Ann.123 refused.
  EXPECT_EQ(check_answered_nickname(std::nullopt, "Ann.123").error(),
            "the server answered a nickname that does not fit the rule: Ann.123");
  EXPECT_EQ(check_answered_nickname(std::string("bob.001"), "ann.123").error(),
            "the server named bob.001 differently than before (ann.123); not trusted");
  EXPECT_TRUE(check_answered_nickname(std::string("ann.123"), "ann.123"));
  // Without a pinned key the answered key comes back as the one to use; with {2} pinned, an
  // answered {1} is an error.
  EXPECT_EQ(*account_key_changed_error(std::nullopt, Bytes{1}, "p"), Bytes{1});
  EXPECT_EQ(account_key_changed_error(Bytes{2}, Bytes{1}, "p").error(),
            "p's account key changed; not trusted");

  const auto account = random_key();
  const Bytes sig_key(32, 7);
  const Bytes vouch = *sign_device_vouch(account, sig_key);
  // Arguments start with the answered account key, then the pinned one. The second call changes
  // only the pinned key and the third only the signature key, so each failure has a single cause
  // and its own text.
  EXPECT_TRUE(check_lookup_vouch(account.public_key, account.public_key, sig_key, vouch, kDevice));
  EXPECT_EQ(check_lookup_vouch(account.public_key, Bytes(32, 0), sig_key, vouch, kDevice).error(),
            std::string(kPerson) + "'s account key changed; not trusted");
  EXPECT_EQ(check_lookup_vouch(account.public_key, account.public_key, Bytes(32, 1), vouch, kDevice).error(),
            "the vouch for " + kDevice + " does not check out with " + kPerson + "'s account key");
}

TEST(NetDirectory, ParsersGiveNothingForAnyBadMember) {
  const std::string good_device = R"({"identity":"p/d","signatureKey":"AB","vouch":"cd"})";
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  // Each failing row breaks one member and keeps the rest valid. The key "0a1" has three digits
  // and so cannot be whole bytes, and in the last row one bad device after a good one spoils the
  // entire answer.
  const Row rows[] = {
      {"good", R"({"person":"p","nickname":"ann.123","accountKey":"0A","devices":[)" + good_device + "]}",
       true},
      {"no devices", R"({"person":"p","nickname":"ann.123","accountKey":"0a","devices":[]})", true},
      {"bad nickname", R"({"person":"p","nickname":"a.123","accountKey":"0a","devices":[]})", false},
      {"odd key", R"({"person":"p","nickname":"ann.123","accountKey":"0a1","devices":[]})", false},
      {"person number", R"({"person":1,"nickname":"ann.123","accountKey":"0a","devices":[]})", false},
      {"devices not list", R"({"person":"p","nickname":"ann.123","accountKey":"0a","devices":{}})", false},
      {"vouch not hex",
       R"({"person":"p","nickname":"ann.123","accountKey":"0a","devices":[)" + good_device +
           R"(,{"identity":"p/e","signatureKey":"ab","vouch":"zz"}]})",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_person_devices(*json::parse(row.text)).has_value(), row.reads);
  }
  EXPECT_TRUE(parse_directory_device(
      *json::parse(R"({"signatureKey":"aa","vouch":"bb","accountKey":"cc","nickname":"ann.123"})")));
  EXPECT_FALSE(
      parse_directory_device(*json::parse(R"({"signatureKey":"aa","vouch":"bb","accountKey":"cc"})")));
}

TEST(NetDirectory, ResolvePersonForRoom) {
  const auto account = random_key();
  const auto other_account = random_key();
  const Bytes sig_key(32, 7);
  const Bytes vouch = *sign_device_vouch(account, sig_key);
  ManualClock clock(1000);
  // Well formed but under another person: the vouch sent with it is valid, and only the owner of
  // the device is wrong.
  const std::string stranger = "fedcba9876543210fedcba9876543210/pc-000000";

  struct Row {
    const char* name;
    std::string asked;
    Answer answer;
    std::string want;  // "" for success
  };
  // This text gets the "has no account" message; another refusal, such as "slow down", is passed
  // on behind a general one.
  Answer no_person;
  no_person.err = "no such person";
  Answer other_refusal;
  other_refusal.err = "slow down";
  Answer malformed;
  malformed.ok = json::Value(json::Object{});
  // The "bad vouch" row offers a key of nines while the vouch was signed over a key of sevens. In
  // "no device" the account itself is fine, yet an empty list counts as a failure.
  const std::vector<Row> rows = {
      {"unknown", "ann.123", no_person, "the server refused: ann.123 has no account on nolvane"},
      {"refused", "ann.123", other_refusal,
       "the server refused: the directory does not hold ann.123: slow down"},
      {"malformed", "ann.123", malformed,
       "the server sent something unexpected: the directory answer for ann.123 is missing its devices"},
      {"other person", "bob.123", answer_for(kPerson, "ann.123", account.public_key, {}),
       "the server sent something unexpected: the server answered a different person than asked for"},
      {"no device", "ann.123", answer_for(kPerson, "ann.123", account.public_key, {}),
       std::string("the server refused: ") + kPerson + " has no device yet"},
      {"foreign device", "ann.123",
       answer_for(kPerson, "ann.123", account.public_key, {device_json(stranger, sig_key, vouch)}),
       "the server sent something unexpected: the directory answered " + stranger + ", not a device of " +
           kPerson},
      {"bad vouch", "ann.123",
       answer_for(kPerson, "ann.123", account.public_key, {device_json(kDevice, Bytes(32, 9), vouch)}),
       "the server refused: the vouch for " + kDevice + " does not check out with " + kPerson +
           "'s account key"},
      {"good", kPerson,
       answer_for(kPerson, "ann.123", account.public_key, {device_json(kDevice, sig_key, vouch)}), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh people for each row, so no pin carries over and the `remembered` count belongs to this
    // row alone.
    FakePeople people;
    auto r = resolve_person_for_room(people, row.asked, row.answer, clock);
    if (row.want.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->first, kPerson);
      EXPECT_EQ(r->second.size(), 1u);
      EXPECT_EQ(people.remembered, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), row.want);
      EXPECT_EQ(people.remembered, 0);
    }
  }

  // First contact pins the key; a later different key is recorded and refused.
  FakePeople people;
  ASSERT_TRUE(resolve_person_for_room(
      people, "ann.123",
      answer_for(kPerson, "ann.123", account.public_key, {device_json(kDevice, sig_key, vouch)}), clock));
  // This vouch is valid under the other account's key, so the pinned key is the sole reason for
  // the refusal.
  const Bytes other_vouch = *sign_device_vouch(other_account, sig_key);
  auto changed = resolve_person_for_room(
      people, "ann.123",
      answer_for(kPerson, "ann.123", other_account.public_key, {device_json(kDevice, sig_key, other_vouch)}),
      clock);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            std::string("the server refused: ") + kPerson + "'s account key changed; not trusted");
  EXPECT_EQ(people.key_changes, std::vector<std::string>{std::string(kPerson) + "@1000"});
  // The pin must still be the first key after the refusal; replacing it would accept the new key
  // silently.
  EXPECT_EQ(people.keys[kPerson], account.public_key);

  // Same account key, new nickname. Asking by person keeps the answered-person check out of the
  // way, so the comparison with the first call's ann.123 decides.
  auto renamed = resolve_person_for_room(
      people, kPerson,
      answer_for(kPerson, "bob.123", account.public_key, {device_json(kDevice, sig_key, vouch)}), clock);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().to_string(),
            "the server refused: the server named ann.123 differently than before (bob.123); not trusted");
}

}  // namespace
}  // namespace nolvane::core::net
