// End-to-end tests: a real nolvane-relay process on 127.0.0.1 port 0, talked
// to over real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/sqlite.h"
#include "relay/power_cut.h"
#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

// The room's entries as a read serves them: dense from place 1 on, and
// holding every answered entry (place to bytes) byte for byte.
void expect_kept(WsClient& client, const std::string& room,
                 const std::map<std::int64_t, std::string>& answered) {
  std::map<std::int64_t, std::string> kept;
  for (bool more = true; more;) {
    const Json page = Json::parse(ok_of(client.request(read_request(room, kept.size() + 1))));
    const Json entries = page.at("entries");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      kept[entries[i].at("seq").whole()] = entries[i].at("bytes").text();
    }
    more = page.at("more").flag() && !entries.empty();
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.rbegin()->first, static_cast<std::int64_t>(kept.size()));
  for (const auto& [seq, bytes] : answered) {
    SCOPED_TRACE(seq);
    ASSERT_TRUE(kept.contains(seq));
    EXPECT_EQ(kept.at(seq), bytes);
  }
}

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

// Answers of each length class a frame header tells apart (7-bit, 16-bit
// and 64-bit lengths, one frame or several past Beast's write buffer)
// arrive whole, whichever way the relay framed them.
TEST_F(RelayTest, AnswersOfEveryFrameLengthArriveWhole) {
  WsClient alice = connect_device(port(), alice_laptop_);
  // The refusal of an unknown request names it, so its name sets the answer's length.
  auto ask = [&](std::size_t name_bytes) {
    alice.send_text(R"({"t":")" + std::string(name_bytes, 'q') + R"(","id":7})");
    return alice.read_text().value_or("");
  };
  const std::size_t overhead = ask(1).size() - 1;
  for (std::size_t length : {125, 126, 127, 4095, 4096, 4097, 65535, 65536, 70000}) {
    SCOPED_TRACE(length);
    const std::string answer = ask(length - overhead);
    EXPECT_EQ(answer.size(), length);
    EXPECT_EQ(json_member_text(answer, "err"), "unknown request " + std::string(length - overhead, 'q'));
  }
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
      {"an unknown request", R"({"t":"transfer","id":1007})",
       R"({"t":"re","id":1007,"err":"unknown request transfer"})"},
      {"a setting without its name", R"({"t":"putSetting","id":1008})",
       R"({"t":"re","id":1008,"err":"malformed request: no name"})"},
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
      {"a setting name that is not text", R"({"t":"putSetting","id":1701,"name":5,"body":"AAAA"})",
       R"({"t":"re","id":1701,"err":"malformed request: name is not text"})"},
      {"a setting body that is not base64", R"({"t":"putSetting","id":1702,"name":"n","body":"a-b_"})",
       R"({"t":"re","id":1702,"err":"malformed request: body is not base64"})"},
      {"a settings page after a negative version", R"({"t":"settings","id":1703,"after":-1})",
       R"({"t":"re","id":1703,"err":"malformed request: after is not a whole number"})"},
      {"an ask of an unknown kind", R"({"t":"ask","id":1704,"kind":"photos","room":"r"})",
       R"({"t":"re","id":1704,"err":"malformed request: kind is neither files nor history"})"},
      {"a files ask whose refs is no list",
       R"({"t":"ask","id":1705,"kind":"files","room":"r","refs":"ref-1"})",
       R"({"t":"re","id":1705,"err":"malformed request: refs is not a list"})"},
      {"a files ask with a ref that is no ref",
       R"({"t":"ask","id":1706,"kind":"files","room":"r","refs":["a/b"]})",
       R"({"t":"re","id":1706,"err":"malformed request: refs holds something that is not a file reference"})"},
      {"a history ask that ends before it starts",
       R"({"t":"ask","id":1707,"kind":"history","room":"r","from":5,"to":4})",
       R"({"t":"re","id":1707,"err":"malformed request: to is before from"})"},
      {"an answer to nothing", R"({"t":"answer","id":1708})",
       R"({"t":"re","id":1708,"err":"malformed request: no request"})"},
      {"an answer whose ask is no text", R"({"t":"answer","id":1709,"ask":5})",
       R"({"t":"re","id":1709,"err":"malformed request: ask is not text"})"},
      {"setAgents without a list", R"({"t":"setAgents","id":1710,"agents":"0123456789ab"})",
       R"({"t":"re","id":1710,"err":"malformed request: agents is not a list"})"},
      {"setAgents with an upper-case agent id", R"({"t":"setAgents","id":1711,"agents":["0123456789AB"]})",
       R"({"t":"re","id":1711,"err":"malformed request: agents holds something that is not an agent id"})"},
      {"a posting limit for no agent id", R"({"t":"setAgentLimit","id":1712,"agent":"x","perMinute":5})",
       R"({"t":"re","id":1712,"err":"malformed request: agent is not an agent id"})"},
      {"a posting limit with a fraction",
       R"({"t":"setAgentLimit","id":1713,"agent":"0123456789ab","perMinute":1.5})",
       R"({"t":"re","id":1713,"err":"a posting limit is a whole number from 1 to 600"})"},
      {"a request id that starts with a dash",
       R"({"t":"request","id":1714,"request":"-r","agent":"0123456789ab","body":"AAAA"})",
       R"({"t":"re","id":1714,"err":"malformed request: request is not a request id"})"},
      {"a request body that is not base64",
       R"({"t":"request","id":1715,"request":"r","agent":"0123456789ab","body":"a-b_"})",
       R"({"t":"re","id":1715,"err":"malformed request: body is not base64"})"},
      {"a status without its request", R"({"t":"status","id":1716})",
       R"({"t":"re","id":1716,"err":"malformed request: no request"})"},
      {"a claim id of another form", R"({"t":"claim","id":1717,"claimId":"claim-XYZ","timeLimitSecs":300})",
       R"({"t":"re","id":1717,"err":"malformed request: claimId is not a claim id"})"},
      {"a claim time limit under 300 s",
       R"({"t":"claim","id":1718,"claimId":"claim-0123456789ab","timeLimitSecs":299})",
       R"({"t":"re","id":1718,"err":"malformed request: timeLimitSecs is not from 300 to 3600"})"},
      {"an empty draft id", R"({"t":"putDraft","id":1719,"draft":"","body":"AAAA"})",
       R"({"t":"re","id":1719,"err":"malformed request: draft is not a draft id"})"},
      {"a drafts page without after", R"({"t":"drafts","id":1720})",
       R"({"t":"re","id":1720,"err":"malformed request: no after"})"},
      {"a draft both posted and discarded",
       R"({"t":"deleteDraft","id":1721,"draft":"d","posted":"m","discarded":true})",
       R"({"t":"re","id":1721,"err":"malformed request: a draft is either posted or discarded"})"},
      {"a draft neither posted nor discarded", R"({"t":"deleteDraft","id":1722,"draft":"d"})",
       R"({"t":"re","id":1722,"err":"malformed request: no posted or discarded"})"},
      {"a draft discarded false", R"({"t":"deleteDraft","id":1723,"draft":"d","discarded":false})",
       R"({"t":"re","id":1723,"err":"malformed request: discarded is not true"})"},
      {"a draft posted as no message id", R"({"t":"deleteDraft","id":1724,"draft":"d","posted":"m/1"})",
       R"({"t":"re","id":1724,"err":"malformed request: posted is not a message id"})"},
      {"fileStart without a room", R"({"t":"fileStart","id":1101,"size":16,"sha256":"00"})",
       R"({"t":"re","id":1101,"err":"malformed request: no room"})"},
      {"fileStart with a fractional size", R"({"t":"fileStart","id":1102,"room":"r","size":1.5})",
       R"({"t":"re","id":1102,"err":"malformed request: size is not a whole number"})"},
      {"fileStart with an upper-case hash",
       R"({"t":"fileStart","id":1103,"room":"r","size":16,"sha256":")" + std::string(64, 'A') + R"("})",
       R"({"t":"re","id":1103,"err":"malformed request: sha256 is not 64 lower-case hex digits"})"},
      {"fileGet with a path for a ref", R"({"t":"fileGet","id":1104,"room":"r","ref":"a/b"})",
       R"({"t":"re","id":1104,"err":"malformed request: ref is not a file reference"})"},
      {"blobStart of another kind", R"({"t":"blobStart","id":1105,"kind":"backup","size":16,"sha256":"00"})",
       R"({"t":"re","id":1105,"err":"malformed request: kind is not \"transfer\""})"},
      {"blobStart with a negative size", R"({"t":"blobStart","id":1106,"kind":"transfer","size":-1})",
       R"({"t":"re","id":1106,"err":"malformed request: size is not a whole number"})"},
      {"blobGet with a number", R"({"t":"blobGet","id":1107,"blob":7})",
       R"({"t":"re","id":1107,"err":"malformed request: blob is not text"})"},
      {"blobGet with a path", R"({"t":"blobGet","id":1108,"blob":"../x"})",
       R"({"t":"re","id":1108,"err":"malformed request: blob is not a blob id"})"},
      {"inviteMail without an address", R"({"t":"inviteMail","id":1109})",
       R"({"t":"re","id":1109,"err":"malformed request: no email"})"},
      {"inviteMail to no address", R"({"t":"inviteMail","id":1110,"email":"carol at example"})",
       R"({"t":"re","id":1110,"err":"that email address does not look right"})"},
      {"takeBackInvite without an invitation", R"({"t":"takeBackInvite","id":1111})",
       R"({"t":"re","id":1111,"err":"malformed request: no invite"})"},
      {"takeBackInvite with a path", R"({"t":"takeBackInvite","id":1112,"invite":"a/b"})",
       R"({"t":"re","id":1112,"err":"malformed request: invite is not an invitation id"})"},
      {"report without text", R"({"t":"report","id":1113})",
       R"({"t":"re","id":1113,"err":"malformed request: no text"})"},
      {"report with a list", R"({"t":"report","id":1114,"text":["a"]})",
       R"({"t":"re","id":1114,"err":"malformed request: text is not text"})"},
      {"pairOpen without a pairing", R"({"t":"pairOpen","id":1015})",
       R"({"t":"re","id":1015,"err":"malformed request: no pairing"})"},
      // Neither "code" nor 32 lower-case hex digits.
      {"pairOpen with a made-up pairing", R"({"t":"pairOpen","id":1016,"pairing":"CODE"})",
       R"({"t":"re","id":1016,"err":"malformed request: pairing is not a pairing"})"},
      {"pairSend without an attempt", R"({"t":"pairSend","id":1017,"pairing":"code","bytes":"AA=="})",
       R"({"t":"re","id":1017,"err":"malformed request: no attempt"})"},
      {"pairSend bytes not base64",
       R"({"t":"pairSend","id":1018,"pairing":"code","attempt":"a","bytes":"A"})",
       R"({"t":"re","id":1018,"err":"malformed request: bytes is not base64"})"},
      {"pairEnd attempt not text", R"({"t":"pairEnd","id":1019,"pairing":"code","attempt":7})",
       R"({"t":"re","id":1019,"err":"malformed request: attempt is not text"})"},
      {"pairEnd with another reason",
       R"({"t":"pairEnd","id":1020,"pairing":"code","attempt":"a","reason":"bored"})",
       R"({"t":"re","id":1020,"err":"malformed request: reason is not \"wrong code\""})"},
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

// A connection whose frames wait unwritten (here behind large pages it
// does not read) gets one `new` notice per room, naming the newest place,
// rather than one per entry.
TEST_F(RelayTest, AConnectionThatFallsBehindGetsOneNewNoticePerRoom) {
  WsClient first = connect_device(port(), alice_laptop_);
  WsClient second = connect_device(port(), alice_laptop_);
  open_room(first, "behind");
  Bytes large = application_message(kGroup, 0, std::string(200'000, 'z'));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(json_has(first.request(send_request("behind", large)), "ok"));
  // Some 20 MiB of pages, more than the sockets between hold.
  for (int i = 0; i < 20; ++i) {
    second.send_text(R"({"t":"read","room":"behind","from":0,"id":)" + std::to_string(9000 + i) + "}");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        json_has(first.request(send_request("behind", application_message(kGroup, 0, "small"))), "ok"));
  }
  std::vector<std::int64_t> later;  // upTo of the notices after the large entries
  int pages = 0;
  while (pages < 20 || later.empty() || later.back() < 25) {
    auto frame = second.read_text();
    ASSERT_TRUE(frame) << second.close_code() << " " << second.close_reason();
    if (json_member_text(*frame, "t") == "re") {
      ++pages;
    } else if (json_member_text(*frame, "t") == "new" && std::stoll(json_member_text(*frame, "upTo")) > 5) {
      later.push_back(std::stoll(json_member_text(*frame, "upTo")));
    }
  }
  EXPECT_LT(later.size(), 5u);
  EXPECT_EQ(later.back(), 25);
}

// Entries sent back to back share a commit; each one answered is still
// there, at its place and byte for byte, after the power goes: at once, also
// with a log so short that it is checkpointed and begun again from its start
// while they stream in, and right before or after a sync of the log (an
// entry batch's commit) or of the database (a checkpoint's). A cut in the
// log comes at its first sync once a third of the entries are answered and
// the rest are sent, however many entries each sync carries.
TEST_F(RelayTest, AnsweredEntriesSurviveAPowerCut) {
  enum class Cut { kAtOnce, kAfter, kBefore };
  struct Row {
    const char* name;
    bool short_log;
    Cut cut;
    const char* path = "";
    int count = 0;
    int armed_at = 0;  // answers read before the rest are sent and the cut is armed
  };
  constexpr int kSends = 300;
  // The relay syncs the log and the database once as it starts; a cut
  // armed at no answers counts from right after the start.
  const Row rows[] = {
      {"the usual log, at once", false, Cut::kAtOnce},
      {"a short log, at once", true, Cut::kAtOnce},
      {"after a sync of the log", true, Cut::kAfter, "relay.db-wal", 1, kSends / 3},
      {"before a sync of the log", true, Cut::kBefore, "relay.db-wal", 1, kSends / 3},
      {"after the 1st checkpoint's sync", true, Cut::kAfter, "relay.db", 2},
      {"before the 1st checkpoint's sync", true, Cut::kBefore, "relay.db", 1},
  };
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    const std::string room = "kept-" + std::to_string(r);
    PowerCut power(dir_.path());
    relay_.reset();
    std::vector<std::string> args = extra_args();
    if (row.short_log) args.insert(args.end(), {"--checkpoint-pages", "400", "--log-restart-pages", "24"});
    if (row.cut == Cut::kBefore) power.cut_before_sync_of(row.path, row.count);
    if (row.cut == Cut::kAfter && row.armed_at > 0) power.cut_after_sync_of(row.path, row.count);
    relay_ = row.cut == Cut::kAfter && row.armed_at == 0 ? power.start(args, row.path, row.count)
                                                         : power.start(args);
    if (row.cut == Cut::kBefore && row.armed_at == 0) power.arm();
    WsClient alice = connect_device(port(), alice_laptop_);
    open_room(alice, room);
    // Long enough that every commit writes pages of its own.
    auto bytes_of = [](std::int64_t n) {
      return b64(application_message(kGroup, 0, "entry " + std::to_string(n) + std::string(1500, 'x')));
    };
    auto send = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        alice.send_text(R"({"t":"send","room":")" + room + R"(","bytes":")" + bytes_of(i) + R"(","id":)" +
                        std::to_string(1000 + i) + "}");
      }
    };
    std::map<std::int64_t, std::string> answered;
    auto take_answer = [&](const std::string& frame) {
      const std::string seq = json_member_text(ok_of(frame), "seq");
      ASSERT_FALSE(seq.empty()) << frame;
      answered[std::stoll(seq)] = bytes_of(std::stoll(json_member_text(frame, "id")) - 1000);
    };
    if (row.armed_at > 0) {
      send(0, row.armed_at);
      while (answered.size() < static_cast<std::size_t>(row.armed_at)) {
        auto frame = alice.read_text();
        ASSERT_TRUE(frame);
        take_answer(*frame);
      }
      power.arm();
      send(row.armed_at, kSends);
    } else {
      send(0, kSends);
    }
    // Killed with half of them answered and the rest in flight, or as the
    // sync counted comes: the connection then ends.
    while (row.cut != Cut::kAtOnce || answered.size() < kSends / 2) {
      auto frame = alice.read_text();
      if (!frame && row.cut != Cut::kAtOnce) break;
      ASSERT_TRUE(frame);
      take_answer(*frame);
    }
    if (row.cut != Cut::kAtOnce) {
      // Its sockets close as it dies, a moment before it has exited; the
      // process is left for the cut to collect.
      siginfo_t exited{};
      for (int i = 0; i < 200 && exited.si_pid == 0; ++i) {
        if (waitid(P_PID, static_cast<id_t>(relay_->pid()), &exited, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (exited.si_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(exited.si_pid, relay_->pid()) << "the power never went";
      EXPECT_LT(answered.size(), static_cast<std::size_t>(kSends));
    }
    power.cut(relay_);
    relay_.reset();
    relay_ = std::make_unique<RelayProcess>(dir_.path(), args);
    WsClient again = connect_device(port(), alice_laptop_);
    expect_kept(again, room, answered);
  }
}

// A program that opens the database while the relay runs, reads and closes
// it again (the sqlite3 shell counting entries, a monitoring script) leaves
// the relay's log alone: the entries answered before and after it are there
// after a kill. The test is that program, in a process of its own.
TEST_F(RelayTest, AnsweredEntriesSurviveAKillAfterAnOutsideRead) {
  WsClient alice = connect_device(port(), alice_laptop_);
  const std::string room = "read-from-outside";
  open_room(alice, room);
  std::map<std::int64_t, std::string> answered;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string bytes =
          b64(application_message(kGroup, 0, "entry " + std::to_string(answered.size())));
      const std::string seq = json_member_text(
          ok_of(alice.request(R"({"t":"send","room":")" + room + R"(","bytes":")" + bytes + R"("})")), "seq");
      ASSERT_FALSE(seq.empty());
      answered[std::stoll(seq)] = bytes;
    }
  };
  send(50);
  {
    auto outside = sqlite::Connection::open(dir_.path() + "/relay.db", false);
    ASSERT_TRUE(outside) << outside.error().message();
    auto count = (*outside)->query_one<std::int64_t>("SELECT count(*) FROM entries WHERE bytes IS NOT NULL",
                                                     {}, [](const sqlite::Row& r) { return r.integer(0); });
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 50);
  }
  send(50);
  ::kill(relay_->pid(), SIGKILL);
  relay_.reset();
  relay_ = std::make_unique<RelayProcess>(dir_.path(), extra_args());
  WsClient again = connect_device(port(), alice_laptop_);
  expect_kept(again, room, answered);
}

// Checkpoints keep the log short while entries keep coming, each written
// while the one before is still being synced, and nothing is lost to them:
// in rounds of a few sends, and in a stream that keeps many in flight with
// no pause, where the checkpoint thread is seldom idle. A log that began
// again is cut back to its length on disk.
TEST_F(RelayTest, TheLogStaysShortUnderAStreamOfEntries) {
  struct Row {
    const char* name;
    int in_flight;
    int sends;
    bool pauses;  // each round's answers are awaited before the next round
  };
  const Row rows[] = {
      {"rounds of 5", 5, 300, true},
      {"64 in flight, no pauses", 64, 1500, false},
  };
  constexpr std::uintmax_t kFrame = 4096 + 24;
  constexpr std::uintmax_t kRestartPages = 24;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string room = std::string("stream-") + std::to_string(row.in_flight);
    relay_.reset();
    relay_ = std::make_unique<RelayProcess>(
        dir_.path(), std::vector<std::string>{"--checkpoint-pages", "400", "--log-restart-pages",
                                              std::to_string(kRestartPages)});
    WsClient alice = connect_device(port(), alice_laptop_);
    open_room(alice, room);
    auto bytes_of = [](int n) {
      return b64(application_message(kGroup, 0, std::to_string(n) + std::string(3000, 'y')));
    };
    const std::string log = dir_.path() + "/relay.db-wal";
    std::uintmax_t longest = 0;
    int sent = 0;
    auto send_next = [&] {
      alice.send_text(R"({"t":"send","room":")" + room + R"(","bytes":")" + bytes_of(sent) + R"(","id":)" +
                      std::to_string(1 + sent) + "}");
      ++sent;
    };
    for (int i = 0; i < row.in_flight; ++i) send_next();
    for (int answered = 0; answered < row.sends;) {
      auto frame = alice.read_text();
      ASSERT_TRUE(frame);
      ASSERT_FALSE(json_member_text(ok_of(*frame), "seq").empty()) << *frame;
      ++answered;
      const bool round_over = answered % row.in_flight == 0;
      if (!row.pauses || round_over) longest = std::max(longest, std::filesystem::file_size(log));
      if (sent == row.sends) continue;
      if (!row.pauses) {
        send_next();
      } else if (round_over) {
        for (int i = 0; i < row.in_flight && sent < row.sends; ++i) send_next();
      }
    }
    // Past its length the log holds at most a batch or two more: under a
    // page per entry and a few of the room's and the indexes' (the stream
    // makes 300 pages and more).
    const std::uintmax_t bound =
        (kRestartPages + 2 * static_cast<std::uintmax_t>(row.in_flight) + 16) * kFrame;
    EXPECT_LT(longest, bound);
    // Quiet now: a few pages a send, the log soon begins again, and its
    // file is cut back to the log's length.
    const std::uintmax_t cut_back = kRestartPages * kFrame + 32;
    for (int i = 0; i < 12 && std::filesystem::file_size(log) > cut_back; ++i) {
      const std::string answer = alice.request(send_request(room, application_message(kGroup, 0, "last")));
      ASSERT_FALSE(json_member_text(ok_of(answer), "seq").empty()) << answer;
    }
    EXPECT_LE(std::filesystem::file_size(log), cut_back);
    restart();
    WsClient again = connect_device(port(), alice_laptop_);
    int n = 0;
    for (bool more = true; more;) {
      const Json page = Json::parse(ok_of(again.request(read_request(room, n + 1))));
      const Json entries = page.at("entries");
      for (std::size_t i = 0; i < entries.size() && n < row.sends; ++i, ++n) {
        ASSERT_EQ(entries[i].at("seq").whole(), n + 1);
        EXPECT_EQ(entries[i].at("bytes").text(), bytes_of(n));
      }
      more = page.at("more").flag() && !entries.empty() && n < row.sends;
    }
    EXPECT_EQ(n, row.sends);
  }
}

// Nothing tells of an entry before its sync: with the power going right
// before that sync, its sender never hears its place nor a member of it,
// and after the cut it is gone, as the silence promised.
TEST_F(RelayTest, AnEntryWhoseSyncNeverEndsIsNeitherAnsweredNorNoticed) {
  PowerCut power(dir_.path());
  power.cut_before_sync_of("relay.db-wal");
  relay_.reset();
  relay_ = power.start(extra_args());
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "held");
  add_bob(alice, bob, "held", 0);
  // One entry synced as usual: answered, and noticed by Bob.
  const std::string kept = alice.request(send_request("held", application_message(kGroup, 1, "kept")));
  ASSERT_EQ(json_member_text(ok_of(kept), "seq"), "2") << kept;
  auto notice = bob.next_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(json_member_text(*notice, "t"), "new");
  EXPECT_EQ(json_member_text(*notice, "upTo"), "3");

  power.arm();
  alice.send_text(R"({"t":"send","room":"held","bytes":")" + b64(application_message(kGroup, 1, "lost")) +
                  R"(","id":77})");
  // The relay dies before the sync: both connections end with nothing more.
  const auto answered = alice.read_text();
  EXPECT_FALSE(answered) << *answered;
  const auto noticed = bob.read_text();
  EXPECT_FALSE(noticed) << *noticed;

  power.cut(relay_);
  restart();
  WsClient again = connect_device(port(), alice_laptop_);
  const Json page = Json::parse(ok_of(again.request(read_request("held", 2))));
  ASSERT_EQ(page.at("entries").size(), 1u);
  EXPECT_EQ(page.at("entries")[0].at("seq").whole(), 2);
}

}  // namespace
}  // namespace nolvane::relay::testing
