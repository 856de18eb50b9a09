// End-to-end tests: a real nolvane-relay process on 127.0.0.1 port 0, talked
// to over real sockets.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

TEST_F(RelayTest, HandshakeReadyPingAndRefusals) {
  WsClient ok = connect_device(port(), alice_laptop_);
  ok.send_text("ping");
  EXPECT_EQ(ok.read_text(), "pong");

  // An identity nobody published.
  TestDevice stranger{alice_.person + "/ghost-000000", alice_laptop_.key.copy()};
  WsClient unknown;
  ASSERT_TRUE(unknown.upgrade(port(), "/connect?identity=" + stranger.identity));
  EXPECT_FALSE(unknown.handshake(stranger.identity, stranger.key.seed));
  EXPECT_EQ(unknown.close_code(), 4401);

  // A published identity whose proof is signed with another key.
  WsClient forged;
  ASSERT_TRUE(forged.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
  EXPECT_FALSE(forged.handshake(bob_desk_.identity, alice_laptop_.key.seed));
  EXPECT_EQ(forged.close_code(), 4401);

  // A proof for another identity than the one connecting.
  WsClient swapped;
  ASSERT_TRUE(swapped.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
  EXPECT_FALSE(swapped.handshake(alice_laptop_.identity, alice_laptop_.key.seed));
  EXPECT_EQ(swapped.close_code(), 4401);

  // A hello that is not one.
  WsClient malformed;
  ASSERT_TRUE(malformed.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
  ASSERT_TRUE(malformed.read_text());
  malformed.send_text(R"({"t":"hello","proofs":[]})");
  EXPECT_FALSE(malformed.read_text());
  EXPECT_EQ(malformed.close_code(), 4400);

  WsClient old;
  EXPECT_FALSE(old.upgrade(port(), "/connect?identity=" + bob_desk_.identity, false));
  EXPECT_EQ(old.refused_status(), 426);
  EXPECT_EQ(json_member_text(old.refused_body(), "error"), "the nolvane-protocol header is missing");
  EXPECT_TRUE(relay_->running());
}

TEST_F(RelayTest, TwoPeopleExchangeEntriesInOrderAndARemovalEndsReading) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "room1");
  add_bob(alice, bob, "room1", 0);

  std::string page = ok_of(bob.request(read_request("room1", 0)));
  Json v = Json::parse(page);
  const Json entries = v.at("entries");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("seq").whole(), 0);
  EXPECT_TRUE(entries[0].contains("record"));
  EXPECT_EQ(entries[1].at("from").text(), alice_laptop_.identity);
  EXPECT_EQ(v.at("rolesChain").size(), 1u);
  EXPECT_EQ(v.at("holders").at("owner").text(), alice_.person);
  EXPECT_TRUE(v.at("agentsReady").empty());
  EXPECT_FALSE(v.at("more").flag());

  // The commit that added Bob, byte for byte, for joining from the Welcome.
  EXPECT_EQ(json_member_text(ok_of(bob.request(R"({"t":"keyChange","room":"room1","seq":1})")), "bytes"),
            b64(commit_message(kGroup, 0, "add bob")));
  EXPECT_EQ(err_of(bob.request(R"({"t":"keyChange","room":"room1","seq":0})")), "no such entry");

  Bytes from_bob = application_message(kGroup, 1, "hello from bob");
  EXPECT_EQ(ok_of(bob.request(send_request("room1", from_bob))), R"({"seq":2})");
  auto notice = alice.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, R"({"t":"new","room":"room1","upTo":3})");
  Bytes from_alice = application_message(kGroup, 1, "hello from alice");
  EXPECT_EQ(ok_of(alice.request(send_request("room1", from_alice))), R"({"seq":3})");
  notice = bob.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, R"({"t":"new","room":"room1","upTo":4})");

  v = Json::parse(ok_of(alice.request(read_request("room1", 2))));
  const Json later = v.at("entries");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].at("seq").whole(), 2);
  EXPECT_EQ(later[0].at("from").text(), bob_desk_.identity);
  EXPECT_EQ(later[0].at("bytes").text(), b64(from_bob));
  EXPECT_EQ(later[1].at("from").text(), alice_laptop_.identity);
  EXPECT_EQ(later[1].at("bytes").text(), b64(from_alice));

  EXPECT_EQ(
      ok_of(alice.request(R"({"t":"removal","room":"room1","identity":")" + bob_desk_.identity + R"("})")),
      "{}");
  notice = bob.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, R"({"t":"removals","room":"room1"})");
  EXPECT_EQ(err_of(bob.request(read_request("room1", 0))), "removed from this room");
  EXPECT_EQ(err_of(bob.request(send_request("room1", application_message(kGroup, 1, "still here?")))),
            "removed from this room");
  v = Json::parse(ok_of(alice.request(read_request("room1", 4))));
  EXPECT_EQ(v.at("removals").size(), 1u);
  EXPECT_EQ(v.at("removals")[0].text(), bob_desk_.identity);
}

TEST_F(RelayTest, ARestartedRelayKeepsRoomsEntriesAndWelcomes) {
  {
    WsClient alice = connect_device(port(), alice_laptop_);
    WsClient bob = connect_device(port(), bob_desk_);
    open_room(alice, "kept");
    add_bob(alice, bob, "kept", 0);
    EXPECT_EQ(ok_of(alice.request(send_request("kept", application_message(kGroup, 1, "before restart")))),
              R"({"seq":2})");
  }
  restart();
  WsClient bob;
  ASSERT_TRUE(bob.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
  ASSERT_TRUE(bob.handshake(bob_desk_.identity, bob_desk_.key.seed));
  // The Welcome was not taken, so it comes again after ready.
  auto notice = bob.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(json_member_text(*notice, "t"), "welcome");
  Json v = Json::parse(ok_of(bob.request(read_request("kept", 0))));
  ASSERT_EQ(v.at("entries").size(), 3u);
  EXPECT_EQ(v.at("entries")[2].at("bytes").text(), b64(application_message(kGroup, 1, "before restart")));
  // Placement goes on after the last kept place, at the kept epoch.
  EXPECT_EQ(ok_of(bob.request(send_request("kept", application_message(kGroup, 1, "after restart")))),
            R"({"seq":3})");
}

TEST_F(RelayTest, SendRefusalsCarryAWordAndTheRoomState) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "refusals");
  ASSERT_EQ(ok_of(alice.request(send_request("refusals", commit_message(kGroup, 0, "first commit")))),
            R"({"seq":1})");
  struct Row {
    const char* name;
    Bytes bytes;
    const char* err;
    const char* refused;
  };
  const Row rows[] = {
      {"an old epoch", application_message(kGroup, 0, "late"), "the room has moved on", "behind"},
      {"another group", application_message(to_bytes("other"), 1, "x"), "the room has moved on", "behind"},
      {"a commit that lost the race", commit_message(kGroup, 0, "second"), "the room has moved on", "behind"},
      {"a future epoch", application_message(kGroup, 5, "early"), "the message is ahead of the room",
       "ahead"},
      {"bytes that are no MLS message", to_bytes("garbage"), "not a room message", "not a room message"},
      {"a GroupInfo", group_info(kGroup, 1), "not a room message", "not a room message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer = alice.request(send_request("refusals", row.bytes));
    EXPECT_EQ(err_of(answer), row.err);
    EXPECT_EQ(json_member_text(answer, "refused"), row.refused);
    EXPECT_EQ(json_member_text(answer, "roomEpoch"), "1");
    EXPECT_EQ(json_member_text(answer, "roomGroup"), hex_encode(kGroup));
  }
}

TEST_F(RelayTest, MalformedFramesAndRequestsGetTheirErrorForms) {
  WsClient alice = connect_device(port(), alice_laptop_);
  struct Row {
    const char* name;
    std::string frame;
    std::string answer;  // empty: the frame is ignored
  };
  const Row rows[] = {
      {"not JSON", "{{{", ""},
      {"an array", "[1,2]", ""},
      {"no id", R"({"t":"read"})", ""},
      {"id zero", R"({"t":"read","id":0})", ""},
      {"id as text", R"({"t":"read","id":"5"})", ""},
      {"id with a fraction", R"({"t":"read","id":5.0})", ""},
      {"an unknown request", R"({"t":"fileStart","id":1007})",
       R"({"t":"re","id":1007,"err":"unknown request fileStart"})"},
      {"a later area", R"({"t":"putSetting","id":1008})",
       R"({"t":"re","id":1008,"err":"unknown request putSetting"})"},
      {"t not text", R"({"t":5,"id":1009})",
       R"({"t":"re","id":1009,"err":"malformed request: t is not text"})"},
      {"room not text", R"({"t":"read","id":1010,"room":5,"from":0})",
       R"({"t":"re","id":1010,"err":"malformed request: room is not text"})"},
      {"from not whole", R"({"t":"read","id":1011,"room":"r","from":1.5})",
       R"({"t":"re","id":1011,"err":"malformed request: from is not a whole number"})"},
      {"the largest id", R"({"t":"nothing","id":18446744073709551615})",
       R"({"t":"re","id":18446744073709551615,"err":"unknown request nothing"})"},
      {"bytes not base64", R"({"t":"publishKeyPackage","id":1012,"bytes":"a-b_"})",
       R"({"t":"re","id":1012,"err":"malformed request: bytes is not base64"})"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), ""},
      // A key given twice could be read two ways; the request is refused, not guessed at.
      {"a key twice", R"({"t":"read","id":1013,"room":"r","room":"s","from":0})",
       R"({"t":"re","id":1013,"err":"malformed request: duplicate field `room` at line 1 column 39"})"},
      {"an inner key twice",
       R"({"t":"setRoles","id":1014,"room":"r","record":{"record":"a","sig":"b","sig":"c"}})",
       R"({"t":"re","id":1014,"err":"malformed request: duplicate field `sig` at line 1 column 75"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    alice.send_text(row.frame);
    // A following request shows whether the frame got an answer first.
    std::string probe = alice.request(R"({"t":"probe"})");
    if (row.answer.empty()) {
      EXPECT_EQ(err_of(probe), "unknown request probe") << probe;
    } else {
      auto got = alice.next_notice();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.answer);
    }
  }
  alice.send_binary("binary");
  EXPECT_FALSE(alice.read_text());
  EXPECT_TRUE(relay_->running());
  WsClient again = connect_device(port(), alice_laptop_);
  EXPECT_EQ(err_of(again.request(R"({"t":"probe"})")), "unknown request probe");
}

TEST_F(RelayTest, NoticesReachEveryConnectionButTheSendingOne) {
  WsClient first = connect_device(port(), alice_laptop_);
  WsClient second = connect_device(port(), alice_laptop_);
  open_room(first, "both");
  EXPECT_EQ(ok_of(first.request(send_request("both", application_message(kGroup, 0, "one")))),
            R"({"seq":1})");
  auto notice = second.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, R"({"t":"new","room":"both","upTo":2})");
  // The answer goes only to the asking connection: the next frame the first
  // connection sees is its own next answer, not a notice.
  std::string answer = first.request(R"({"t":"probe"})");
  EXPECT_EQ(err_of(answer), "unknown request probe");
  EXPECT_EQ(ok_of(second.request(send_request("both", application_message(kGroup, 0, "two")))),
            R"({"seq":2})");
  notice = first.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, R"({"t":"new","room":"both","upTo":3})");
}

}  // namespace
}  // namespace nolvane::relay::testing
