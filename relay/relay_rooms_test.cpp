// Private chats, repairs, rejoins, retention and the hello deadline against a
// real relay process.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/encoding.h"
#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

// Sends JSON requests over one WebSocket per device and checks three things against each other:
// the answers, the notices other devices get, and the pages a later read returns. Places in a room
// tie the steps together: the first entry sent after open_room gets place 1, so a step added or
// dropped shifts the numbers expected after it. ShortWindowsTest starts the relay with tiny
// limits, so a short sleep is enough to reach an expiry. The helper here puts a record into a
// request as a quoted string beside its signature, which keeps the text sent the same as the text
// signed.
std::string record_member(const std::string& text, const std::string& sig) {
  return R"({"record":)" + quote(text) + R"(,"sig":")" + sig + R"("})";
}

TEST_F(RelayTest, PrivateChatsNeedASharedRoomAndKeepTheirPair) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  TestPerson carol = sign_up(port(), "carol@example.com", "carol.789");
  TestDevice carol_phone = publish_device(port(), carol, "phone-cccccc");
  open_room(alice, "common");
  // Alice and Bob now share a room while Carol has been added to none; that is what separates the
  // refused openPrivate from the accepted one.
  add_bob(alice, bob, "common", 0);

  auto open_private = [&](const TestPerson& with, const std::string& room, const std::string& via) {
    // The text is built once and used for both the signature and the request. Building it twice
    // could read two different times from now_ms(), and the signature would no longer match.
    std::string text = private_record(room, alice_.person, with.person, alice_.person, now_ms());
    return alice.request(R"({"t":"openPrivate","room":")" + room + R"(","groupInfo":")" +
                         b64(group_info(to_bytes("pair"), 0)) + R"(","with":")" + with.person +
                         R"(","via":")" + via + R"(","record":)" +
                         record_member(text, sign_record(alice_, text)) + "}");
  };
  // Naming a real room in "via" is not enough; the other person has to be in it too.
  EXPECT_EQ(err_of(open_private(carol, "with-carol", "common")),
            "you can start a private chat only with someone you share a room with");
  std::string first = open_private(bob_, "with-bob", "common");
  EXPECT_EQ(ok_of(first), "{}");

  auto page = Json::parse(ok_of(alice.request(read_request("with-bob", 0))));
  // The chat has neither owner nor admins, not even the person who opened it, which is why the
  // role and deletion requests below are turned down.
  EXPECT_EQ(page.at("holders").write(), R"({"owner":null,"admins":[]})");

  struct Row {
    const char* name;
    std::string request;
    std::string err;
  };
  // Alice, who opened the chat, sends all of these. The setRoles row carries the signature "00",
  // yet the expected answer is about the kind of room, not about the signature.
  const Row rows[] = {
      {"a third person's device",
       R"({"t":"welcome","room":"with-bob","seq":0,"to":")" + carol_phone.identity + R"(","bytes":""})",
       carol_phone.identity + " may not join this room"},
      {"roles in a private chat",
       R"({"t":"setRoles","room":"with-bob","record":)" +
           record_member(ordinary_record("with-bob", 1, "", alice_.person, {}, alice_.person, now_ms()),
                         "00") +
           "}",
       "a private chat has no owner or admins"},
      {"deleting a private chat", R"({"t":"deleteRoom","room":"with-bob"})",
       "a private chat has no owner or admins"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(err_of(alice.request(row.request)), row.err);
  }
  // The same request that was refused for Carol's device passes for Bob's, so the refusal above
  // was about the person and not the Welcome.
  ASSERT_EQ(ok_of(alice.request(R"({"t":"welcome","room":"with-bob","seq":0,"to":")" + bob_desk_.identity +
                                R"(","bytes":""})")),
            "{}");
  EXPECT_EQ(err_of(alice.request(R"({"t":"removal","room":"with-bob","identity":")" + bob_desk_.identity +
                                 R"("})")),
            "nobody removes the other person in a private chat");
}

TEST_F(RelayTest, ARepairSwitchesTheGroupOncePerPlace) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "stuck");
  add_bob(alice, bob, "stuck", 0);  // the commit sits at place 1
  const Bytes fresh = to_bytes("group-two");
  // The group info names the new group at epoch 4, well away from the old group's epoch 1, so the
  // checks below can tell which of the two the relay follows.
  auto repair = [&](WsClient& who, std::uint64_t at) {
    return who.request(R"({"t":"repair","room":"stuck","at":)" + std::to_string(at) + R"(,"groupInfo":")" +
                       b64(group_info(fresh, 4)) + R"("})");
  };
  // Only a place that holds a commit can be repaired, and place 0 is not one.
  EXPECT_EQ(err_of(repair(bob, 0)), "place 0 holds no key change");
  // Bob was added by Alice and did not open the room, so a repair is not the opener's alone. It is
  // an entry itself and takes the next place, 2.
  EXPECT_EQ(ok_of(repair(bob, 1)), R"({"seq":2})");
  // Alice names the same place after Bob did. Refusing the second repair keeps two members who are
  // stuck at one commit from switching the group twice.
  std::string again = repair(alice, 1);
  EXPECT_EQ(json_member_text(again, "refused"), "already repaired");
  EXPECT_EQ(err_of(again), "place 1 was already repaired");

  auto page = Json::parse(ok_of(alice.request(read_request("stuck", 2))));
  const Json entry = page.at("entries")[0];
  EXPECT_EQ(entry.at("repair").at("at").whole(), 1);
  EXPECT_EQ(entry.at("bytes").text(), b64(group_info(fresh, 4)));
  // Messages now go to the new group at its epoch.
  std::string old_group = alice.request(send_request("stuck", application_message(kGroup, 1, "old")));
  // The refusal carries the room's current group and epoch, so a sender still on the old group can
  // see what it has to move to.
  EXPECT_EQ(json_member_text(old_group, "roomGroup"), hex_encode(fresh));
  EXPECT_EQ(json_member_text(old_group, "roomEpoch"), "4");
  // Place 3 follows the repair at 2 directly: the refused message took no place.
  EXPECT_EQ(ok_of(alice.request(send_request("stuck", application_message(fresh, 4, "new")))),
            R"({"seq":3})");
}

TEST_F(RelayTest, RejoinsListStrandedMembersAndNewDevices) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "back");
  add_bob(alice, bob, "back", 0);

  // A member that lost its state is stranded; members hear of it.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"rejoin","room":"back"})")), "{}");
  auto notice = alice.next_notice();
  ASSERT_TRUE(notice);
  // A member's own device asking to rejoin is announced as "removals" without an identity; the new
  // phone further down is announced as "rejoin" with one.
  EXPECT_EQ(*notice, R"({"t":"removals","room":"back"})");
  // A new device of a member person waits in rejoins.
  TestDevice phone = publish_device(port(), bob_, "phone-222222");
  WsClient bob_phone = connect_device(port(), phone);
  EXPECT_EQ(ok_of(bob_phone.request(R"({"t":"rejoin","room":"back"})")), "{}");
  notice = alice.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, R"({"t":"rejoin","room":"back","identity":")" + phone.identity + R"("})");
  // The two devices land in different lists: Bob's desk already was in the room and is stranded,
  // while his phone never was and waits in rejoins.
  auto page = Json::parse(ok_of(alice.request(read_request("back", 0))));
  EXPECT_EQ(page.at("stranded")[0].text(), bob_desk_.identity);
  EXPECT_EQ(page.at("rejoins")[0].text(), phone.identity);
  // A Welcome clears both lists for its identity.
  ASSERT_EQ(ok_of(alice.request(R"({"t":"welcome","room":"back","seq":1,"to":")" + phone.identity +
                                R"(","bytes":""})")),
            "{}");
  page = Json::parse(ok_of(alice.request(read_request("back", 0))));
  EXPECT_TRUE(page.at("rejoins").empty());
  // A Welcome that did not work strands its member and is gone.
  EXPECT_EQ(ok_of(bob_phone.request(R"({"t":"welcomeBad","room":"back","seq":1})")), "{}");
  page = Json::parse(ok_of(alice.request(read_request("back", 0))));
  // Two, because Bob's desk is still there from its own rejoin and the phone has now joined it.
  EXPECT_EQ(page.at("stranded").size(), 2u);
  // Someone who never was in the room is not let in by a rejoin.
  TestPerson carol = sign_up(port(), "carol@example.com", "carol.789");
  WsClient carol_phone = connect_device(port(), publish_device(port(), carol, "phone-cccccc"));
  EXPECT_EQ(err_of(carol_phone.request(R"({"t":"rejoin","room":"back"})")), "not a member of this room");
  // welcomeTaken by anyone but the recipient leaves the Welcome in place.
  EXPECT_EQ(ok_of(carol_phone.request(R"({"t":"welcomeTaken","welcome":1})")), "{}");
  // Nobody has taken the Welcome that add_bob sent, so a fresh connection of the same device is
  // handed it again, still under id 1.
  WsClient bob_again = connect_device(port(), bob_desk_);
  notice = bob_again.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(json_member_text(*notice, "welcome"), "1");
}

class ShortWindowsTest : public RelayTest {
  std::vector<std::string> extra_args() override {
    // Each test of this fixture runs under all of these, not only the one it is about:
    // connect_device has to finish its hello within 200 ms, and entries are due to go after 1 ms.
    return {"--hello-timeout-ms", "200", "--entry-keep-ms", "1", "--take-key-package-per-target", "2",
            "--nickname-hold-ms", "1"};
  }
};

TEST_F(ShortWindowsTest, NoHelloClosesWith4408) {
  WsClient silent;
  ASSERT_TRUE(silent.upgrade(port(), "/connect?identity=" + alice_laptop_.identity));
  ASSERT_TRUE(silent.read_text());  // the challenge
  // The test stays silent after the challenge, so this read lasts until the relay closes the
  // socket.
  EXPECT_FALSE(silent.read_text());
  EXPECT_EQ(silent.close_code(), 4408);
}

TEST_F(ShortWindowsTest, ADeletedAccountsNicknameIsFreeAfterItsHold) {
  ASSERT_EQ(http_call(port(), "POST", "/account/delete", "", "Bearer " + bob_.session).status, 200);
  // Let the deletion age past the 1 ms hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The nickname is reused with another address, and the relay must make a new person of it
  // instead of bringing the deleted one back.
  TestPerson bea = sign_up(port(), "bea@example.com", "bob.456");
  EXPECT_NE(bea.person, bob_.person);
  WsClient alice = connect_device(port(), alice_laptop_);
  // The nickname now leads to the new person, while the old person id leads nowhere.
  EXPECT_EQ(json_member_text(ok_of(alice.request(R"({"t":"personDevices","nickname":"bob.456"})")), "person"),
            bea.person);
  EXPECT_EQ(err_of(alice.request(R"({"t":"personDevices","person":")" + bob_.person + R"("})")),
            "no such person");
  // The deleted account's session gets an answer of its own, so a client that repeats the deletion
  // learns that it is already done.
  auto repeat = http_call(port(), "POST", "/account/delete", "", "Bearer " + bob_.session);
  EXPECT_EQ(json_member_text(repeat.body, "error"), "the account was deleted");
}

TEST_F(ShortWindowsTest, EntriesPastTheKeepTimeAnswerAway) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "short");
  // A commit sent at epoch 0 moves the room to epoch 1, which is the epoch the away answer reports
  // below.
  ASSERT_EQ(ok_of(alice.request(send_request("short", commit_message(kGroup, 0, "c")))), R"({"seq":1})");
  // Let the entries age past the 1 ms keep time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Falling behind is not an error: the answer is still an ok one, with "away" in it.
  std::string answer = ok_of(alice.request(read_request("short", 0)));
  auto away = Json::parse(answer).at("away");
  EXPECT_EQ(away.at("missedFrom").whole(), 0);
  // Places 0 and 1 have both aged out, so the first place that can still be read is 2, the one the
  // next entry will get.
  EXPECT_EQ(away.at("keptFrom").whole(), 2);
  EXPECT_EQ(away.at("keptFromEpoch").text(), "1");
  EXPECT_EQ(away.at("keptFromGroup").text(), hex_encode(kGroup));
  // Reading from keptFrom is how a client carries on: it gets an ordinary, empty page instead of
  // another away.
  auto page = Json::parse(ok_of(alice.request(read_request("short", 2))));
  EXPECT_TRUE(page.at("entries").empty());
  // The roles record outlives the entries, so a reader who missed them still gets the chain.
  EXPECT_EQ(page.at("rolesChain").size(), 1u);
}

TEST_F(ShortWindowsTest, TakingKeyPackagesIsRateLimited) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  ASSERT_EQ(ok_of(bob.request(R"({"t":"publishKeyPackage","bytes":")" +
                              b64(key_package(bob_desk_.identity, bob_desk_.key, true, "r")) + R"("})")),
            "{}");
  std::string take = R"({"t":"takeKeyPackage","identity":")" + bob_desk_.identity + R"("})";
  EXPECT_TRUE(json_has(alice.request(take), "ok"));
  EXPECT_TRUE(json_has(alice.request(take), "ok"));
  // The fixture allows two takes per target, so the third in a row is the first to be refused.
  std::string limited = alice.request(take);
  EXPECT_EQ(err_of(limited), "slow down; try again in a moment");
  EXPECT_EQ(json_member_text(limited, "refused"), "rate limit");
}

TEST_F(ShortWindowsTest, RepublishingWithANewKeyEndsConnectionsOfTheOldOne) {
  WsClient old = connect_device(port(), alice_laptop_);
  // A fixed seed gives the same key on each run.
  auto fresh = crypto::ed25519_from_seed(Bytes(32, 5));
  // The identity stays the same and only the key changes, with a vouch made over the new key on
  // Alice's behalf.
  auto res = http_call(port(), "POST", "/devices",
                       R"({"identity":")" + alice_laptop_.identity + R"(","signatureKey":")" +
                           hex_encode(fresh.public_key) + R"(","vouch":")" +
                           hex_encode(device_vouch(alice_, fresh.public_key)) + R"("})",
                       "Bearer " + alice_.session);
  ASSERT_EQ(res.status, 200);
  // Frames sent before the close may still be waiting; reading to the end makes sure the close
  // code is there to be checked.
  while (old.read_text()) {
  }
  EXPECT_EQ(old.close_code(), 4401);
  TestDevice renewed{alice_laptop_.identity, fresh.copy()};
  // The old connection ended because of its key, not its identity: the same identity gets in with
  // the new key.
  WsClient again = connect_device(port(), renewed);
  EXPECT_EQ(err_of(again.request(R"({"t":"probe"})")), "unknown request probe");
}

// The relay holds each room's members in memory; every change to them must
// show at once. After each change Bob's device is refused as a member and
// hears of no later entry, while it heard of the one before.
TEST_F(RelayTest, EveryMembershipChangeShowsAtOnceInNoticesAndRights) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  struct Row {
    const char* name;
    // The room is passed in because each row works in a room of its own, while Alice's and Bob's
    // connections are captured by reference and live through all rows.
    std::function<void(const std::string& room)> change;
    std::string refusal;
  };
  const Row rows[] = {
      {"removed by the owner",
       [&](const std::string& room) {
         EXPECT_EQ(ok_of(alice.request(R"({"t":"removal","room":")" + room + R"(","identity":")" +
                                       bob_desk_.identity + R"("})")),
                   "{}");
       },
       "removed from this room"},
      {"left",
       [&](const std::string& room) {
         EXPECT_EQ(ok_of(bob.request(R"({"t":"leave","room":")" + room + R"("})")), "{}");
       },
       "not a member of this room"},
      {"the room deleted",
       [&](const std::string& room) {
         EXPECT_EQ(ok_of(alice.request(R"({"t":"deleteRoom","room":")" + room + R"("})")), "{}");
       },
       "this room was deleted by its owner"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each change puts Bob out of the room, so the next row needs a new one, and the places start
    // over with it.
    const std::string room = "members-" + std::to_string(n++);
    open_room(alice, room);
    ASSERT_EQ(ok_of(alice.request(send_request(room, commit_message(kGroup, 0, "add bob")))), R"({"seq":1})");
    ASSERT_EQ(ok_of(alice.request(R"({"t":"welcome","to":")" + bob_desk_.identity + R"(","room":")" + room +
                                  R"(","seq":1,"bytes":")" + b64(to_bytes("welcome")) + R"("})")),
              "{}");
    // Taking the welcome notice off first leaves the "new" notice as the next one to read.
    auto welcome = bob.next_notice();
    ASSERT_TRUE(welcome);
    ASSERT_EQ(json_member_text(*welcome, "t"), "welcome");
    // Added: Bob may post and hears of Alice's entry.
    ASSERT_EQ(ok_of(alice.request(send_request(room, application_message(kGroup, 1, "before")))),
              R"({"seq":2})");
    auto heard = bob.next_notice();
    ASSERT_TRUE(heard);
    EXPECT_EQ(json_member_text(*heard, "t"), "new");
    // upTo is one past the last entry: Alice's message sits at place 2, so the notice says 3.
    EXPECT_EQ(json_member_text(*heard, "upTo"), "3");
    EXPECT_EQ(ok_of(bob.request(send_request(room, application_message(kGroup, 1, "mine")))), R"({"seq":3})");

    row.change(room);
    // A deleted room takes no further entries, so Alice can post a later one only after a removal
    // or a leave.
    if (row.refusal != "this room was deleted by its owner") {
      // Bob's own message had place 3 and this one gets 4, so neither the removal nor the leave
      // takes a place in the room.
      EXPECT_EQ(ok_of(alice.request(send_request(room, application_message(kGroup, 1, "after")))),
                R"({"seq":4})");
    }
    // Bob's answer comes after any notice queued for it before.
    EXPECT_EQ(err_of(bob.request(send_request(room, application_message(kGroup, 1, "refused")))),
              row.refusal);
    // Reading is refused with the same words as posting, so a former member loses both rights
    // together.
    EXPECT_EQ(err_of(bob.request(read_request(room, 0))), row.refusal);
    // The notices kept by Bob's client are gone through one by one. Other kinds, such as one about
    // the change itself, may be among them; a "new" would mean he heard of Alice's later entry.
    while (bob.kept_notices() > 0) {
      auto notice = bob.next_notice();
      ASSERT_TRUE(notice);
      EXPECT_NE(json_member_text(*notice, "t"), "new") << *notice;
    }
  }
}

}  // namespace
}  // namespace nolvane::relay::testing
