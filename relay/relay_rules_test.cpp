// Authorization, role chains, agents, accounts and sign-in against a real
// relay process. Each case tries to break one rule.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

// The record travels as a quoted JSON string, not as a nested object, so the relay gets the very
// text that was signed and hashed. The signature goes in without escaping, so it must be plain
// text such as hex or base64.
std::string record_member(const std::string& text, const std::string& sig) {
  return R"({"record":)" + quote(text) + R"(,"sig":")" + sig + R"("})";
}

// Alice only sets the scene here. Bob then sends well-formed requests over his own live
// connection, so what is tested is whose things he touches, not whether he is signed in.
TEST_F(RelayTest, NobodyActsOnWhatIsNotTheirs) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  // The text of the opening record is kept because the next record in the chain has to carry its
  // hash.
  std::string opening = open_room(alice, "alices");
  // A real second device of Bob's, so that the welcome row names an identity that exists and fails
  // for the missing membership alone.
  TestDevice spare = publish_device(port(), bob_, "spare-aaaaaa");
  // A working key pair from a fixed seed. The public key is valid, so a refusal of it has to come
  // from the identity or the vouch around it.
  auto forged_key = crypto::ed25519_from_seed(Bytes(32, 7));
  // This package is Alice's in both identity and key. The one thing wrong when Bob sends it is the
  // connection it arrives on.
  std::string alice_key_package = b64(key_package(alice_laptop_.identity, alice_laptop_.key, false, "x"));
  // The record continues the chain correctly: number 1, the hash of the opening, Bob as owner and
  // signer. Without a membership even a well-made record must not reach the role checks.
  std::string next_record =
      ordinary_record("alices", 1, record_hash(opening), bob_.person, {}, bob_.person, now_ms());
  // Alice's agent, published: its id is hers to limit, not Bob's.
  const std::string alice_agent = alice_.person + "/agent.0123456789ab.laptop-a1b2c3";
  // The agent has to be published for its row to mean something. An id that nobody published gets
  // the same answer, so without this step the row would pass without testing ownership.
  ASSERT_EQ(
      ok_of(alice.request(R"({"t":"publishDevice","identity":")" + alice_agent + R"(","signatureKey":")" +
                          hex_encode(forged_key.public_key) + R"(","vouch":")" +
                          hex_encode(agent_vouch(alice_, alice_agent, forged_key.public_key)) + R"("})")),
      "{}");

  // The error text is compared whole, so a request refused for another reason than the one meant
  // fails its row.
  struct Row {
    const char* name;
    std::string request;
    std::string err;
  };
  // Each row is meant to be wrong in one way. With the name evil-000000, an identity under Alice's
  // person is refused for its owner, while the same name under Bob's person gets as far as the
  // vouch. A device vouch is made from the public key without the identity, while an agent vouch
  // takes the identity too, which is why the first cannot stand in for the second.
  const Row rows[] = {
      {"reading another person's room", read_request("alices", 0), "not a member of this room"},
      {"posting into another person's room", send_request("alices", application_message(kGroup, 0, "hi")),
       "not a member of this room"},
      {"confirming in another person's room", R"({"t":"confirm","room":"alices","upTo":1})",
       "not a member of this room"},
      {"a key change of another person's room", R"({"t":"keyChange","room":"alices","seq":0})",
       "not a member of this room"},
      {"setting roles in another person's room",
       R"({"t":"setRoles","room":"alices","record":)" +
           record_member(next_record, sign_record(bob_, next_record)) + "}",
       "not a member of this room"},
      {"deleting another person's room", R"({"t":"deleteRoom","room":"alices"})",
       "not a member of this room"},
      {"removing from another person's room",
       R"({"t":"removal","room":"alices","identity":")" + alice_laptop_.identity + R"("})",
       "not a member of this room"},
      {"welcoming into another person's room",
       R"({"t":"welcome","room":"alices","seq":0,"to":")" + spare.identity + R"(","bytes":""})",
       "not a member of this room"},
      {"publishing another identity's key package",
       R"({"t":"publishKeyPackage","bytes":")" + alice_key_package + R"("})",
       "the key package is not this identity's"},
      {"publishing a key package under a foreign key",
       R"({"t":"publishKeyPackage","bytes":")" +
           b64(key_package(bob_desk_.identity, forged_key, false, "y")) + R"("})",
       "the key package is not this identity's"},
      {"counting another identity's key packages",
       R"({"t":"keyPackages","identity":")" + alice_laptop_.identity + R"("})",
       "you may count only your own key packages"},
      {"publishing a device of another person",
       R"({"t":"publishDevice","identity":")" + alice_.person + R"(/evil-000000","signatureKey":")" +
           hex_encode(forged_key.public_key) + R"(","vouch":")" +
           hex_encode(device_vouch(bob_, forged_key.public_key)) + R"("})",
       "that identity belongs to another person"},
      {"a vouch signed by a device key, not the account key",
       R"({"t":"publishDevice","identity":")" + bob_.person + R"(/evil-000000","signatureKey":")" +
           hex_encode(forged_key.public_key) + R"(","vouch":")" +
           hex_encode(crypto::ed25519_sign(bob_desk_.key.seed, concat(to_bytes("nolvane device vouch v1:"),
                                                                      forged_key.public_key))
                          .value()) +
           R"("})",
       "the vouch does not check out"},
      {"a device vouch for an agent identity",
       R"({"t":"publishDevice","identity":")" + bob_.person +
           R"(/agent.0123456789ab.desk-d4e5f6","signatureKey":")" + hex_encode(forged_key.public_key) +
           R"(","vouch":")" + hex_encode(device_vouch(bob_, forged_key.public_key)) + R"("})",
       "the vouch does not check out"},
      {"removing another person's device",
       R"({"t":"removeDevice","identity":")" + alice_laptop_.identity + R"("})",
       "that identity belongs to another person"},
      {"removing the device in use", R"({"t":"removeDevice","identity":")" + bob_desk_.identity + R"("})",
       "this is the device you are using"},
      {"unpublishing another person's agent",
       R"({"t":"unpublish","identity":")" + alice_.person + R"(/agent.0123456789ab.laptop-a1b2c3"})",
       "that identity belongs to another person"},
      {"a posting limit for another person's agent",
       R"({"t":"setAgentLimit","agent":"0123456789ab","perMinute":600})", "that agent is not one of yours"},
      {"a posting limit for an agent id nobody published",
       R"({"t":"setAgentLimit","agent":"ba9876543210","perMinute":600})", "that agent is not one of yours"},
  };
  // The rows share one connection, so they also show that a refusal leaves it open for the next
  // request.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(err_of(bob.request(row.request)), row.err);
  }

  // Over HTTP: a session publishes only its own person's devices, with vouches
  // under that person's account key.
  auto other = http_call(port(), "POST", "/devices",
                         R"({"identity":")" + alice_.person + R"(/evil-000000","signatureKey":")" +
                             hex_encode(forged_key.public_key) + R"(","vouch":")" +
                             hex_encode(device_vouch(alice_, forged_key.public_key)) + R"("})",
                         "Bearer " + bob_.session);
  // The vouch in this request is made with Alice's own account, so it gives no ground for refusal.
  // What is left is that the session is Bob's, hence 403.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(json_member_text(other.body, "error"), "that identity belongs to another person");
  auto forged = http_call(port(), "POST", "/devices",
                          R"({"identity":")" + bob_.person + R"(/evil-000000","signatureKey":")" +
                              hex_encode(forged_key.public_key) + R"(","vouch":")" +
                              hex_encode(device_vouch(alice_, forged_key.public_key)) + R"("})",
                          "Bearer " + bob_.session);
  // Here the identity does belong to the session's person, so the request gets as far as the
  // vouch, which was made with Alice's account. A bad vouch is a 400, not a 403.
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(json_member_text(forged.body, "error"), "the vouch does not check out");
  // The body lacks every member a device needs, yet the answer is about the session: that is
  // settled before the body is looked at.
  auto no_session = http_call(port(), "POST", "/devices", "{}", "Bearer nonsense");
  EXPECT_EQ(no_session.status, 401);
  EXPECT_EQ(json_member_text(no_session.body, "error"), "the session is not valid; log in again");

  // Nothing of Alice's changed.
  std::string page = ok_of(alice.request(read_request("alices", 0)));
  // The one entry comes from opening the room. A second would mean that Bob's refused post had
  // been stored.
  EXPECT_EQ(Json::parse(page).at("entries").size(), 1u);
  // The lookup must still give the laptop's own key. The forged key would show up here if one of
  // the refused requests had replaced it.
  EXPECT_EQ(json_member_text(
                ok_of(alice.request(R"({"t":"lookup","identity":")" + alice_laptop_.identity + R"("})")),
                "signatureKey"),
            hex_encode(alice_laptop_.key.public_key));
}

// The test follows one chain of role records: number 0 opens the room, number 1 makes Bob an
// admin, number 2 changes a setting. The refused records in between must leave the chain as it
// was, or the last one would no longer fit.
TEST_F(RelayTest, MembersActOnlyWithinTheirRoles) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  std::string opening = open_room(alice, "roles");
  add_bob(alice, bob, "roles", 0);
  // The signer is chosen apart from the text, so a record can name one person and be signed by
  // another, as one of the rows needs.
  auto sign = [&](const TestPerson& p, const std::string& text) {
    return record_member(text, sign_record(p, text));
  };
  // The newest accepted record. A following record carries its hash, so this moves on only after
  // the relay has said yes.
  std::string head = opening;
  // One time serves for the records here except the one that is dated ahead on purpose. Records in
  // a chain may therefore carry equal times.
  std::int64_t at = now_ms();

  // Alice makes Bob an admin.
  std::string with_admin =
      ordinary_record("roles", 1, record_hash(head), alice_.person, {bob_.person}, alice_.person, at);
  // Bob has to be an admin before the table runs, or its rows would fail for a lesser role than
  // the one they are about.
  ASSERT_EQ(
      ok_of(alice.request(R"({"t":"setRoles","room":"roles","record":)" + sign(alice_, with_admin) + "}")),
      "{}");
  head = with_admin;

  // Number, hash, signer and time are right. The new owner is the one thing an admin may not
  // write.
  std::string bob_takes_over =
      ordinary_record("roles", 2, record_hash(head), bob_.person, {}, bob_.person, at);
  // This would have been a good successor to the opening, but number 1 is taken by now. It stands
  // for two people changing roles at once, which is why its error asks for another try instead of
  // calling the record bad.
  std::string stale = ordinary_record("roles", 1, record_hash(opening), alice_.person, {}, alice_.person, at);
  // The text names Alice as its signer, and the row below has Bob sign and send it. The change
  // itself is one he could make under his own name.
  std::string claimed_by_alice =
      ordinary_record("roles", 2, record_hash(head), alice_.person, {bob_.person}, alice_.person, at, "5");
  // Three days is 259,200,000 ms, well past the one day that is allowed. Apart from its time this
  // is the same settings change that is accepted after the table.
  std::string far_ahead = ordinary_record("roles", 2, record_hash(head), alice_.person, {bob_.person},
                                          bob_.person, at + 3 * 86'400'000LL, "5");
  struct Row {
    const char* name;
    std::string request;
    std::string err;
  };
  // Bob sends these rows as an admin and a member, so membership is not what stops him. The last
  // row carries a proper opening record, number 0 with no previous hash, and is refused because
  // the room is there already.
  const Row rows[] = {
      {"an admin changing the owner",
       R"({"t":"setRoles","room":"roles","record":)" + sign(bob_, bob_takes_over) + "}",
       "the role record does not check out: an admin may change the room's settings only"},
      {"a record after an old head",
       R"({"t":"setRoles","room":"roles","record":)" + sign(alice_, stale) + "}",
       "the room's roles changed; try again"},
      {"a record claiming another signer",
       R"({"t":"setRoles","room":"roles","record":)" + sign(bob_, claimed_by_alice) + "}",
       "the role record does not check out: the role record is not signed by the sender's person"},
      {"a record dated days ahead",
       R"({"t":"setRoles","room":"roles","record":)" + sign(bob_, far_ahead) + "}",
       "the role record does not check out: the role record is dated more than a day ahead"},
      {"an admin removing the owner",
       R"({"t":"removal","room":"roles","identity":")" + alice_laptop_.identity + R"("})",
       "you may not remove " + alice_laptop_.identity},
      {"an admin deleting the room", R"({"t":"deleteRoom","room":"roles"})",
       "only the room's owner deletes it"},
      {"reopening an existing room",
       R"({"t":"open","room":"roles","groupInfo":")" + b64(group_info(kGroup, 0)) + R"(","record":)" +
           sign(bob_, ordinary_record("roles", 0, "", bob_.person, {}, bob_.person, at)) + "}",
       "this room already exists"},
  };
  // No row may move the head of the chain. If one did, the settings change after this loop would
  // be answered as a record after an old head.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(err_of(bob.request(row.request)), row.err);
  }

  // A settings change by the admin is fine.
  std::string settings_only =
      ordinary_record("roles", 2, record_hash(head), alice_.person, {bob_.person}, bob_.person, at, "5");
  // Owner and admins are the same as in the record before and only the last value differs, which
  // is what an admin may do.
  EXPECT_EQ(
      ok_of(bob.request(R"({"t":"setRoles","room":"roles","record":)" + sign(bob_, settings_only) + "}")),
      "{}");
  auto page = Json::parse(ok_of(alice.request(read_request("roles", 0))));
  // Three records: the opening, the one that made Bob an admin, and his settings change.
  EXPECT_EQ(page.at("rolesChain").size(), 3u);
  // The text must come back exactly as it was sent. A single changed byte would break its
  // signature and the hash that the next record carries.
  EXPECT_EQ(page.at("rolesChain")[2].at("record").text(), settings_only);
  EXPECT_EQ(page.at("holders").at("admins")[0].text(), bob_.person);

  // The owner may not leave while Bob is in the room; Bob may.
  EXPECT_EQ(err_of(alice.request(R"({"t":"leave","room":"roles"})")), "pass ownership on before you leave");
  // This comes after the owner's refused attempt, because once Bob is gone the rule about passing
  // ownership on no longer has anyone to protect.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"leave","room":"roles"})")), "{}");
  // Having left is not having been removed.
  EXPECT_EQ(err_of(bob.request(read_request("roles", 0))), "not a member of this room");
  EXPECT_EQ(err_of(bob.request(R"({"t":"rejoin","room":"roles"})")), "not a member of this room");
  // A room that was not opened gets an answer of its own, unlike the room that Bob has left.
  EXPECT_EQ(err_of(bob.request(R"({"t":"rejoin","room":"nowhere"})")), "the room is not open");
  EXPECT_EQ(ok_of(alice.request(R"({"t":"deleteRoom","room":"roles"})")), "{}");
  // The relay remembers the deletion. The former owner hears that the room was deleted, not that
  // it is not open.
  EXPECT_EQ(err_of(alice.request(read_request("roles", 0))), "this room was deleted by its owner");
}

TEST_F(RelayTest, KeyPackagesAreSingleUseWithALastResort) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  // The salt makes packages differ in their bytes. The same arguments give the same package again,
  // and that is how the checks below recognise which one was handed out.
  auto publish = [&](bool last_resort, const std::string& salt) {
    return ok_of(bob.request(R"({"t":"publishKeyPackage","bytes":")" +
                             b64(key_package(bob_desk_.identity, bob_desk_.key, last_resort, salt)) +
                             R"("})"));
  };
  ASSERT_EQ(publish(false, "one"), "{}");
  ASSERT_EQ(publish(true, "old resort"), "{}");
  ASSERT_EQ(publish(true, "resort"), "{}");
  // Two last-resort packages were published, but they show as a flag and not as a count. The
  // single-use package is counted apart.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"keyPackages","identity":")" + bob_desk_.identity + R"("})")),
            R"({"singleUse":1,"lastResort":true})");
  // Alice does the taking. Taking a package of another person's device is allowed, while counting
  // them is not.
  std::string take = R"({"t":"takeKeyPackage","identity":")" + bob_desk_.identity + R"("})";
  // The single-use package goes first although the last-resort ones were published after it.
  // Otherwise the fallback would be used while better packages lay waiting.
  EXPECT_EQ(json_member_text(ok_of(alice.request(take)), "bytes"),
            b64(key_package(bob_desk_.identity, bob_desk_.key, false, "one")));
  // Only the newest last-resort package is handed out, and it stays.
  for (int i = 0; i < 2; ++i) {
    // It takes two rounds to show this: the first would pass even if the package were used up by
    // being handed out.
    EXPECT_EQ(json_member_text(ok_of(alice.request(take)), "bytes"),
              b64(key_package(bob_desk_.identity, bob_desk_.key, true, "resort")));
  }
  // After three takes the single-use count is down to 0, and the fallback is still reported.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"keyPackages","identity":")" + bob_desk_.identity + R"("})")),
            R"({"singleUse":0,"lastResort":true})");
  // The person exists but has no device of this name, so the answer is about the device.
  EXPECT_EQ(
      err_of(alice.request(R"({"t":"takeKeyPackage","identity":")" + bob_.person + R"(/none-000000"})")),
      "no such device");
}

// Adds nothing to the base fixture, so the agent test runs under the relay's ordinary posting
// limit there.
class AgentRelayTest : public RelayTest {};

TEST_F(AgentRelayTest, AgentsPostWithinTheirLimitAndNeverCommit) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "agents");
  add_bob(alice, bob, "agents", 0);
  TestDevice agent;
  // The identity lies under Bob's person, so Bob's account has to sign the agent's vouch, and that
  // vouch covers the identity as well as the key.
  agent.identity = bob_.person + "/agent.0123456789ab.desk-d4e5f6";
  agent.key = crypto::ed25519_from_seed(Bytes(32, 9));
  ASSERT_EQ(ok_of(bob.request(R"({"t":"publishDevice","identity":")" + agent.identity +
                              R"(","signatureKey":")" + hex_encode(agent.key.public_key) + R"(","vouch":")" +
                              hex_encode(agent_vouch(bob_, agent.identity, agent.key.public_key)) + R"("})")),
            "{}");
  WsClient bot = connect_device(port(), agent);
  // The agent must be let into the room before it can post. Entry 0 opened the room and entry 1
  // added Bob. The welcome takes no number of its own, so the agent's first post becomes entry 2.
  ASSERT_EQ(ok_of(alice.request(R"({"t":"welcome","to":")" + agent.identity +
                                R"(","room":"agents","seq":1,"bytes":""})")),
            "{}");
  EXPECT_EQ(ok_of(bot.request(send_request("agents", application_message(kGroup, 1, "first")))),
            R"({"seq":2})");
  // Sent at once after a post that was accepted, so it runs into the limit. The whole answer is
  // kept because three of its members are checked.
  std::string limited = bot.request(send_request("agents", application_message(kGroup, 1, "second")));
  EXPECT_EQ(err_of(limited), "posting limit");
  EXPECT_EQ(json_member_text(limited, "refused"), "posting limit");
  // A wait of 0 would send the agent straight back into the same refusal.
  EXPECT_GE(std::stoll(json_member_text(limited, "retryAfter")), 1);
  // The agent is still over its posting limit at this point, yet the reason given is the commit.
  // The ban on commits is answered first, so an agent is not told to wait and try again.
  std::string commit = bot.request(send_request("agents", commit_message(kGroup, 1, "agent commit")));
  EXPECT_EQ(json_member_text(commit, "refused"), "agent commit");
  EXPECT_EQ(err_of(commit), "an agent key does not change who is in a room");
  // People are not limited.
  for (int i = 0; i < 3; ++i) {
    // Three posts in a row from a person, where the agent was stopped at its second.
    EXPECT_TRUE(json_has(bob.request(send_request("agents", application_message(kGroup, 1, "p"))), "ok"));
  }
  // Removing Bob's device takes its agents with it.
  TestDevice phone = publish_device(port(), bob_, "phone-111111");
  // A device may not remove itself, so Bob needs a second one connected to remove the first.
  WsClient bob_phone = connect_device(port(), phone);
  // The answer names what was removed, the agent as well as the device, in this order.
  EXPECT_EQ(ok_of(bob_phone.request(R"({"t":"removeDevice","identity":")" + bob_desk_.identity + R"("})")),
            R"({"removed":[")" + agent.identity + R"(",")" + bob_desk_.identity + R"("]})");
  // Notices of earlier posts may still be waiting on this connection. The close code can be read
  // only once they are used up.
  while (bot.read_text()) {
  }
  EXPECT_EQ(bot.close_code(), 4401);
  EXPECT_EQ(err_of(alice.request(R"({"t":"lookup","identity":")" + bob_desk_.identity + R"("})")),
            "no such device");
}

TEST_F(RelayTest, AccountResetAndDeletionRetireIdentities) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "shared");
  add_bob(alice, bob, "shared", 0);
  // One millisecond early, so that a reset in the same millisecond still counts as later than this
  // moment, even if the relay compares strictly.
  std::int64_t before = now_ms() - 1;

  auto new_key = crypto::ed25519_from_seed(Bytes(32, 3));
  std::string reset_body = R"({"accountKey":")" + hex_encode(new_key.public_key) + R"("})";
  // The reset is authorised by the session and not by the old account key, so it works for someone
  // who no longer has that key.
  EXPECT_EQ(http_call(port(), "POST", "/account/reset", reset_body, "Bearer " + bob_.session).status, 200);
  EXPECT_FALSE(bob.read_text());
  EXPECT_EQ(bob.close_code(), 4401);
  // The same key again is a resumed start-over.
  EXPECT_EQ(http_call(port(), "POST", "/account/reset", reset_body, "Bearer " + bob_.session).status, 200);
  WsClient again;
  ASSERT_TRUE(again.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
  // The identity and key are the ones that worked before the reset. The upgrade still succeeds; it
  // is the handshake that turns the retired device away.
  EXPECT_FALSE(again.handshake(bob_desk_.identity, bob_desk_.key.seed));
  EXPECT_EQ(again.close_code(), 4401);
  std::string resets = ok_of(alice.request(R"({"t":"keyResets","people":[")" + alice_.person + R"(",")" +
                                           bob_.person + R"("],"since":)" + std::to_string(before) + "}"));
  // Alice was asked about too but did not reset, so only Bob may be named.
  EXPECT_EQ(json_member_text(resets, "people"), R"([")" + bob_.person + R"("])");
  auto page = Json::parse(ok_of(alice.request(read_request("shared", 0))));
  // The reset reaches the rooms as well: Bob's device is now listed among the removals of a room
  // he was in.
  EXPECT_EQ(page.at("removals")[0].text(), bob_desk_.identity);

  auto unauthorised = http_call(port(), "POST", "/account/delete", "", "Bearer " + std::string(64, '0'));
  EXPECT_EQ(unauthorised.status, 401);
  // With no session at all, even a request that has succeeded twice is refused. Both refusals are
  // tried before the deletion, while Bob's account still exists.
  EXPECT_EQ(http_call(port(), "POST", "/account/reset", reset_body, "").status, 401);
  EXPECT_EQ(http_call(port(), "POST", "/account/delete", "", "Bearer " + bob_.session).status, 200);
  auto repeat = http_call(port(), "POST", "/account/delete", "", "Bearer " + bob_.session);
  // The session is still recognised after the deletion, so the answer is 410 and not 401. Someone
  // who lost the first answer can tell that the account is gone and need not log in again.
  EXPECT_EQ(repeat.status, 410);
  EXPECT_EQ(json_member_text(repeat.body, "error"), "the account was deleted");
  // The person can be found neither by id nor, in the next check, by nickname.
  EXPECT_EQ(err_of(alice.request(R"({"t":"personDevices","person":")" + bob_.person + R"("})")),
            "no such person");
  EXPECT_EQ(err_of(alice.request(R"({"t":"personDevices","nickname":"bob.456"})")), "no such person");
  // A deleted account's nickname stays reserved.
  EXPECT_THROW(sign_up(port(), "bea@example.com", "bob.456"), std::runtime_error);
  std::string mine = ok_of(alice.request(R"({"t":"personDevices","nickname":"alice.123"})"));
  EXPECT_EQ(json_member_text(mine, "person"), alice_.person);
  // Alice's account and her one device are untouched by what happened to Bob's.
  EXPECT_EQ(Json::parse(mine).at("devices").size(), 1u);
}

TEST_F(RelayTest, SignInAnswersEachStepInItsForm) {
  std::string verifier(43, 'v');
  // The hash is 32 bytes, which makes 44 base64 characters with one = at the end. Without that
  // padding 43 are left, the length of the verifier too.
  std::string challenge = base64_encode(crypto::sha256(to_bytes(verifier)));
  while (challenge.back() == '=') challenge.pop_back();
  // Standard base64 uses + and /, which have a meaning of their own in URLs. The URL-safe alphabet
  // has - and _ in their place.
  for (char& c : challenge) c = c == '+' ? '-' : c == '/' ? '_' : c;
  auto started = http_call(port(), "POST", "/auth/start",
                           R"({"provider":"github","challenge":")" + challenge + R"(","port":40000})");
  ASSERT_EQ(started.status, 200);
  std::string login = json_member_text(started.body, "login");
  // The text in extra is put inside the object after the verifier, so it has to begin with its own
  // comma.
  auto result = [&](const std::string& v, const std::string& extra) {
    return http_call(port(), "POST", "/auth/result",
                     R"({"login":")" + login + R"(","verifier":")" + v + "\"" + extra + "}");
  };
  EXPECT_EQ(result(verifier, "").body, R"({"waiting":true})");
  // The wrong verifier has the right length, so it is the comparison with the challenge that turns
  // it down. The login goes on as before.
  EXPECT_EQ(result(std::string(43, 'w'), "").body, R"({"error":"the verifier does not match this login"})");
  EXPECT_EQ(result(verifier, R"(,"code":"guess")").status, 403);

  std::string url = json_member_text(started.body, "url");
  // Keeps only the path, so the test does not depend on the host that the relay puts in its links.
  std::string path = url.substr(url.find("/auth/provider/"));
  // The false at the end is the same call form that /auth/start answers with 426 further down. The
  // pages a browser opens have to work without what that form leaves out.
  EXPECT_EQ(http_call(port(), "GET", path, "", "", false).status, 200);
  auto done = http_call(port(), "GET",
                        path.substr(0, path.find('?')) + "/done?state=" + login + "&email=erin%40example.com",
                        "", "", false);
  // The query is cut from the provider path and replaced by one with this login as its state.
  // Asserted, because the code is read from this redirect.
  ASSERT_EQ(done.status, 302);
  // The redirect goes to the loopback address at port 40000, the port that was given when the
  // login started.
  EXPECT_TRUE(done.location.starts_with("http://127.0.0.1:40000/done?login=" + login + "&code="))
      << done.location;
  // The code is the last parameter, so it is everything after the five characters of code=.
  std::string code = done.location.substr(done.location.find("code=") + 5);
  // The login is complete by now, and a wrong code still gets nothing. Nor does it use the login
  // up, since the right code works on the next call.
  EXPECT_EQ(result(verifier, R"(,"code":"guess")").status, 403);
  auto outcome = result(verifier, R"(,"code":")" + code + "\"");
  // The %40 of the query has been decoded to @ on the way.
  EXPECT_EQ(json_member_text(outcome.body, "email"), "erin@example.com");
  // This address has no account yet, so the result carries a token for signing up.
  EXPECT_FALSE(json_member_text(outcome.body, "signup").empty());
  // The result was handed over by the call before, so the right verifier gets nothing more.
  EXPECT_EQ(result(verifier, "").body, R"({"error":"this login is finished"})");

  auto unknown = http_call(port(), "POST", "/auth/result", R"({"login":"nope","verifier":"x"})");
  // An unknown login is a 200 with the error in its body, unlike a wrong code, which is a 403.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"error":"this login has expired; start again"})");
  EXPECT_EQ(http_call(port(), "POST", "/auth/start", "{}", "", false).status, 426);

  // Alice signing in again finds her account; a taken nickname is refused.
  auto again = http_call(port(), "POST", "/signup",
                         R"({"signup":")" + json_member_text(outcome.body, "signup") +
                             R"(","nickname":"alice.123","accountKey":")" + std::string(64, 'a') + R"("})");
  // The sign-up token is the fresh one from the login above, so the nickname is what is refused
  // here.
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(json_member_text(again.body, "error").find("that nickname is taken"), std::string::npos);
  auto expired = http_call(
      port(), "POST", "/signup",
      R"({"signup":"nothing","nickname":"erin.001","accountKey":")" + std::string(64, 'a') + R"("})");
  // An unknown sign-up token is a 401, although nickname and key have the form of real ones.
  EXPECT_EQ(expired.status, 401);
}

TEST_F(RelayTest, SignInStartsOnlyForAPortOfOneTo65535) {
  struct Row {
    const char* name;
    std::string port;  // the "port" member as written, or "" for none
    int status;
  };
  // The limits are tried from both sides: 1 and 65535 pass, 0 and 65536 do not. The rest check
  // that the member has to be present, a number, whole and not negative.
  const Row rows[] = {
      {"the lowest port", R"(,"port":1)", 200},
      {"the highest port", R"(,"port":65535)", 200},
      {"no port", "", 400},
      {"a port in quotes", R"(,"port":"40000")", 400},
      {"a fraction", R"(,"port":40000.5)", 400},
      {"port 0", R"(,"port":0)", 400},
      {"past the highest", R"(,"port":65536)", 400},
      {"negative", R"(,"port":-1)", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Provider and challenge are acceptable, as the rows that get 200 show, so the port decides
    // the outcome.
    auto started =
        http_call(port(), "POST", "/auth/start",
                  R"({"provider":"github","challenge":")" + std::string(43, 'c') + "\"" + row.port + "}");
    EXPECT_EQ(started.status, row.status) << started.body;
    if (row.status == 400) {
      // The text is checked as well as the status, since a 400 alone could come from some other
      // part of the request.
      EXPECT_EQ(started.body, R"({"error":"the port is not a port"})");
    }
  }
}

}  // namespace
}  // namespace nolvane::relay::testing
