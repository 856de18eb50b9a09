// End-to-end: faults found by attacking the relay from outside, and the
// corrections to rooms and key packages, each against a real nolvane-relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "mls/key_packages.h"
#include "relay/relay.h"
#include "relay/relay_fixture.h"
#include "relay/requests.h"

namespace nolvane::relay::testing {
namespace {

// Both ids are spliced in without escaping, so they must hold nothing that JSON would escape. The
// place is fixed at 1, which suits rooms where the welcome follows the first commit; the tests of
// limits and catch-up use it without any commit.
std::string welcome_request(const std::string& to, const std::string& room, BytesView bytes) {
  return R"({"t":"welcome","to":")" + to + R"(","room":")" + room + R"(","seq":1,"bytes":")" + b64(bytes) +
         R"("})";
}

// The signature covers the raw record text, while the member carries that text as a quoted JSON
// string. Signing the quoted form instead would not match what the relay reads back after parsing.
std::string signed_member(const TestPerson& signer, const std::string& text) {
  return R"({"record":)" + quote(text) + R"(,"sig":")" + sign_record(signer, text) + R"("})";
}

// 32 lower-case hex person ids, ascending.
std::vector<std::string> made_up_people(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Each number has seven digits, so its hex is 14 characters and 18 'a's pad it to 32: i = 0
    // gives "1000000", then "31303030303030" behind the padding. Equal lengths and distinct digits
    // keep the ids distinct.
    std::string hex = hex_encode(to_bytes(std::to_string(1000000 + i)));
    out.push_back(std::string(32 - hex.size(), 'a') + hex);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- corrections ---------------------------------------------------------------------

TEST_F(RelayTest, AKeyPackageMustCheckOutAndTheNewestLastResortReplacesTheOld) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  Bytes flipped = key_package(bob_desk_.identity, bob_desk_.key, false, "flipped");
  flipped.back() ^= 0x01;  // the last byte of the package's own signature
  // The flipped package must still parse and fail only in validation. The same validator runs here
  // on the same bytes, so the relay's refusal is compared with that validator's own wording rather
  // than a copy of it.
  auto read = mls::read_key_package_message(flipped);
  ASSERT_TRUE(read);
  auto checked = mls::validate_key_package(*read, now_ms());
  ASSERT_FALSE(checked);
  EXPECT_EQ(err_of(bob.request(R"({"t":"publishKeyPackage","bytes":")" + b64(flipped) + R"("})")),
            "the key package does not check out: " + checked.error().text);

  // The flag true makes each of these a last-resort package, and the salt makes their bytes
  // differ, so that the test can tell which of the two the relay kept.
  auto publish = [&](const std::string& salt) {
    return ok_of(bob.request(R"({"t":"publishKeyPackage","bytes":")" +
                             b64(key_package(bob_desk_.identity, bob_desk_.key, true, salt)) + R"("})"));
  };
  ASSERT_EQ(publish("old"), "{}");
  ASSERT_EQ(publish("new"), "{}");
  // The refused package was never stored, hence zero single-use ones, and two last-resort uploads
  // still show as a single yes.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"keyPackages","identity":")" + bob_desk_.identity + R"("})")),
            R"({"singleUse":0,"lastResort":true})");
  // The expected bytes are built again from the same arguments, so this comparison needs
  // key_package to give the same output for the same input.
  EXPECT_EQ(json_member_text(
                ok_of(alice.request(R"({"t":"takeKeyPackage","identity":")" + bob_desk_.identity + R"("})")),
                "bytes"),
            b64(key_package(bob_desk_.identity, bob_desk_.key, true, "new")));
}

TEST_F(RelayTest, ARetriedOpenPrivateWithAFreshRecordIsAcceptedAndPlaceZeroKeepsTheFirst) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "shared");
  add_bob(alice, bob, "shared", 0);
  // Returns the record text along with the answer, because the caller later checks which record
  // was kept. The time goes into the record, so two calls with different times give different
  // texts for the same room and pair.
  auto open_private = [&](std::int64_t at, const std::string& via) {
    std::string record = private_record("pv", alice_.person, bob_.person, alice_.person, at);
    std::string answer = alice.request(
        R"({"t":"openPrivate","room":"pv","groupInfo":")" + b64(group_info(kGroup, 0)) + R"(","with":")" +
        bob_.person + R"(","via":")" + via + R"(","record":)" + signed_member(alice_, record) + "}");
    return std::pair{record, answer};
  };
  auto [first, answer] = open_private(now_ms(), "shared");
  ASSERT_EQ(ok_of(answer), "{}") << answer;
  // What tells a retry from another opening survives a restart.
  restart();
  // The restart ended the old connections, so both clients are replaced in place. The lambda holds
  // alice by reference and therefore sends its next request over the new connection.
  alice = connect_device(port(), alice_laptop_);
  bob = connect_device(port(), bob_desk_);
  // The added 5 ms keeps the second record different from the first even if both were made within
  // one millisecond. With equal texts the test would not show that a changed record still counts
  // as a retry.
  auto [second, retried] = open_private(now_ms() + 5, "shared");
  ASSERT_NE(first, second);
  EXPECT_EQ(ok_of(retried), "{}") << retried;
  // One entry means the retry was answered without placing anything, and its record is the first
  // opening's, not the one the retry carried.
  auto page = Json::parse(ok_of(alice.request(read_request("pv", 0))));
  ASSERT_EQ(page.at("entries").size(), 1u);
  EXPECT_EQ(page.at("entries")[0].at("record").at("record").text(), first);
  // Bob opening the same id is no retry of Alice's.
  std::string bobs = private_record("pv", alice_.person, bob_.person, bob_.person, now_ms());
  EXPECT_EQ(err_of(bob.request(R"({"t":"openPrivate","room":"pv","groupInfo":")" +
                               b64(group_info(kGroup, 0)) + R"(","with":")" + alice_.person +
                               R"(","via":"shared","record":)" + signed_member(bob_, bobs) + "}")),
            "this room already exists");
}

TEST_F(RelayTest, AfterAnAccountResetANewDeviceRejoinsAndIsListed) {
  WsClient alice = connect_device(port(), alice_laptop_);
  {
    // Bob's desk joins and disconnects inside this scope, so it is a member with no open
    // connection when the account is reset.
    WsClient bob = connect_device(port(), bob_desk_);
    open_room(alice, "before");
    add_bob(alice, bob, "before", 0);
  }
  crypto::Ed25519KeyPair fresh = crypto::ed25519_from_seed(Bytes(32, 9));
  auto reset =
      http_call(port(), "POST", "/account/reset",
                R"({"accountKey":")" + hex_encode(fresh.public_key) + R"("})", "Bearer " + bob_.session);
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The key is moved only after its public half has been written into the request above. From here
  // bob_ holds the new account key, which the phone published on the next line needs in place of
  // the old one.
  bob_.account = std::move(fresh);
  TestDevice phone = publish_device(port(), bob_, "phone-f0f0f0");
  WsClient bob_phone = connect_device(port(), phone);
  EXPECT_EQ(ok_of(bob_phone.request(R"({"t":"rejoin","room":"before"})")), "{}");
  auto page = Json::parse(ok_of(alice.request(read_request("before", 0))));
  // One read tells the remaining member both halves of the change: the new device waits to be
  // added, and the old desk, which the reset left behind, is to be taken out.
  EXPECT_EQ(page.at("rejoins").write(), "[" + quote(phone.identity) + "]");
  EXPECT_EQ(page.at("removals").write(), "[" + quote(bob_desk_.identity) + "]");
}

class IdleTest : public RelayTest {
  std::vector<std::string> extra_args() override { return {"--idle-timeout-ms", "300"}; }
};

TEST_F(IdleTest, AnIdleConnectionGetsA4408CloseFrame) {
  WsClient quiet = connect_device(port(), alice_laptop_);
  // The client sends nothing after signing in, so this read blocks until the relay closes the
  // connection and then comes back empty. Only then are the close code and reason there to check.
  EXPECT_FALSE(quiet.read_text());
  EXPECT_EQ(quiet.close_code(), 4408);
  // The wording does not follow the flag: it says 90 s here although this relay was started with
  // 300 ms.
  EXPECT_EQ(quiet.close_reason(), "nothing was received for 90 s");
}

// --- faults ---------------------------------------------------------------------------

TEST_F(RelayTest, UpgradesWithoutAHelloDoNotLockTheirIdentityOut) {
  // Each stranger is destroyed at the end of its turn without having answered the challenge.
  // Twelve such attempts name Bob's identity, and the real device must still get both its upgrade
  // and its handshake afterwards.
  for (int i = 0; i < 12; ++i) {
    WsClient stranger;
    ASSERT_TRUE(stranger.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
  }
  WsClient bob;
  ASSERT_TRUE(bob.upgrade(port(), "/connect?identity=" + bob_desk_.identity))
      << bob.refused_status() << " " << bob.refused_body();
  EXPECT_TRUE(bob.handshake(bob_desk_.identity, bob_desk_.key.seed));
}

class FewFailedConnectsTest : public RelayTest {
  std::vector<std::string> extra_args() override { return {"--failed-connects-per-address", "3"}; }
};

TEST_F(FewFailedConnectsTest, UpgradesThatNeverPassAHelloCountAgainstTheirAddress) {
  // A signed-in connection does not count.
  WsClient alice = connect_device(port(), alice_laptop_);
  // Three attempts use up the allowance of three exactly. If Alice's signed-in connection counted
  // too, the third upgrade would already be refused and the assertion inside the loop would fail.
  for (int i = 0; i < 3; ++i) {
    WsClient stranger;
    ASSERT_TRUE(stranger.upgrade(port(), "/connect?identity=" + bob_desk_.identity));
    ASSERT_TRUE(stranger.read_text());  // the challenge, then it goes
  }
  // The relay counts each one as it notices it gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This attempt names Alice's laptop, not the identity the strangers used, so a refusal can only
  // come from the count kept for the address.
  WsClient next;
  EXPECT_FALSE(next.upgrade(port(), "/connect?identity=" + alice_laptop_.identity));
  EXPECT_EQ(next.refused_status(), 429);
  EXPECT_EQ(json_member_text(next.refused_body(), "error"), "slow down; try again in a moment");
}

TEST_F(RelayTest, ARemovedIdentityReadsNothingMoreAndLosesItsWelcomes) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "gone");
  TestDevice spare = publish_device(port(), bob_, "spare-abcdef");
  // The commit at epoch 0 takes place 1 and moves the room to epoch 1, which is why the later
  // application message is built for epoch 1.
  ASSERT_EQ(ok_of(alice.request(send_request("gone", commit_message(kGroup, 0, "add spare")))),
            R"({"seq":1})");
  // The spare has not connected yet, so the relay has to store this Welcome. The removal that
  // follows must delete the stored copy, or it would be delivered at the first connect.
  ASSERT_EQ(ok_of(alice.request(welcome_request(spare.identity, "gone", to_bytes("welcome")))), "{}");
  ASSERT_EQ(ok_of(alice.request(R"({"t":"removal","room":"gone","identity":")" + spare.identity + R"("})")),
            "{}");
  ASSERT_EQ(ok_of(alice.request(send_request("gone", application_message(kGroup, 1, "after")))),
            R"({"seq":2})");

  WsClient removed = connect_device(port(), spare);
  struct Row {
    const char* name;
    std::string request;
  };
  // The rows cover both sides of the removal: place 1 was posted while the spare was being added,
  // place 2 after it was taken out. Both are refused, so what counts is membership now, not when
  // the entry was placed.
  const Row rows[] = {
      {"the commit it was added by", R"({"t":"keyChange","room":"gone","seq":1})"},
      {"an entry posted after the removal", R"({"t":"keyChange","room":"gone","seq":2})"},
      {"a read", read_request("gone", 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(err_of(removed.request(row.request)), "removed from this room");
  }
  // The Welcome was dropped: nothing came after ready.
  EXPECT_EQ(removed.kept_notices(), 0u);
}

TEST_F(RelayTest, APostCarriesAtMost32FileReferences) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "files");
  auto post = [&](std::size_t refs, std::uint64_t epoch) {
    std::string list;
    // Only the first item goes without a leading comma: two references give "ref0","ref1". The
    // closing quote is added after the number.
    for (std::size_t i = 0; i < refs; ++i) list += (i ? ",\"ref" : "\"ref") + std::to_string(i) + "\"";
    return alice.request(R"({"t":"send","room":"files","bytes":")" +
                         b64(application_message(kGroup, epoch, "with files")) + R"(","files":[)" + list +
                         "]}");
  };
  EXPECT_EQ(ok_of(post(32, 0)), R"({"seq":1})");
  // The epoch stays 0 because an application message, unlike a commit, does not advance it. The
  // count of 33 is thus the one thing that differs from a post the relay accepts.
  std::string refused = post(33, 0);
  EXPECT_EQ(err_of(refused), "malformed request: files holds more than 32 references");
  EXPECT_EQ(json_member_text(refused, "refused"), "malformed");
}

TEST_F(RelayTest, RoleRecordsAreCappedWhereTheRelayAcceptsThem) {
  WsClient alice = connect_device(port(), alice_laptop_);
  std::string opening = open_room(alice, "roles");
  struct Row {
    const char* name;
    std::size_t admins;
    std::string err;
  };
  // An id takes 35 bytes in the list with its quotes and comma. So 201 ids are about 7 KB and trip
  // the count alone, while 500 are about 17,500 bytes, over 16,384. That last list breaks both
  // limits, and the answer names the size, so the size is tested first.
  const Row rows[] = {
      {"the most admins", 200, ""},
      // One more than the list cap.
      {"too many admins", 201, "the role record lists too many people"},
      // 500 ids are over 16 KiB of text.
      {"a record too large", 500, "the role record is too large"},
  };
  // The chain starts at the opening record, number 0. Every further record carries the next number
  // and the hash of the last accepted one.
  std::string head = opening;
  std::uint64_t n = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string record = ordinary_record("roles", n, record_hash(head), alice_.person,
                                         made_up_people(row.admins), alice_.person, now_ms());
    std::string answer =
        alice.request(R"({"t":"setRoles","room":"roles","record":)" + signed_member(alice_, record) + "}");
    EXPECT_EQ(err_of(answer), row.err) << answer;
    // Only an accepted record moves the chain on. After the first row the head is the record with
    // 200 admins and n is 2, and the two refused rows both try to become number 2.
    if (row.err.empty()) {
      head = record;
      ++n;
    }
    // The same list goes into the opening record of a new room, number 0 with no previous hash.
    // Both ways in have to apply the same limits, or a room could be opened with a record that
    // setRoles would refuse. The list length in the room id keeps the ids apart.
    std::string opened = alice.request(
        R"({"t":"open","room":"other)" + std::to_string(row.admins) + R"(","groupInfo":")" +
        b64(group_info(kGroup, 0)) + R"(","record":)" +
        signed_member(alice_, ordinary_record("other" + std::to_string(row.admins), 0, "", alice_.person,
                                              made_up_people(row.admins), alice_.person, now_ms())) +
        "}");
    EXPECT_EQ(err_of(opened), row.err) << opened;
  }
}

class ShortChainTest : public RelayTest {
  std::vector<std::string> extra_args() override { return {"--max-role-chain-bytes", "300000"}; }
};

TEST_F(ShortChainTest, TheRoleChainStopsGrowingAtItsCap) {
  WsClient alice = connect_device(port(), alice_laptop_);
  std::string head = open_room(alice, "long");
  // The same 200 people as a bare JSON list body, quoted and separated by commas, ready to be put
  // between the brackets of a second list in the record.
  std::string admins_list;
  for (const auto& p : made_up_people(200)) admins_list += (admins_list.empty() ? "\"" : ",\"") + p + "\"";
  // Records at the list caps, each some 14 KiB.
  auto next_record = [&](std::uint64_t n) {
    std::string text = ordinary_record("long", n, record_hash(head), alice_.person, made_up_people(200),
                                       alice_.person, now_ms());
    // The searched text is 13 characters long, the same count that replace takes out. It must
    // occur in the record exactly so: if ordinary_record wrote it differently, find would return
    // npos and replace would throw std::out_of_range. Filling a second list brings the two to
    // about 14,000 bytes.
    auto at = text.find(R"("noAgents":[])");
    return text.replace(at, 13, R"("noAgents":[)" + admins_list + "]");
  };
  std::uint64_t n = 1;
  std::string refused;
  // The bound only stops the loop if the relay never refuses; refused then stays empty and the
  // check after the loop fails.
  for (; n < 2000; ++n) {
    std::string record = next_record(n);
    std::string answer =
        alice.request(R"({"t":"setRoles","room":"long","record":)" + signed_member(alice_, record) + "}");
    if (!json_has(answer, "ok")) {
      // Leaving the loop here skips the increment, so n stays the number of the refused record.
      // Numbers 0 to n - 1 were accepted, which makes n the length of the chain: a refusal of
      // number 20 leaves 20 records, 0 to 19.
      refused = err_of(answer);
      break;
    }
    head = record;
  }
  EXPECT_EQ(refused, "the room's role chain is full");
  // Some 14.5 KiB a record: the cap is reached after about twenty.
  EXPECT_GE(n, 18u);
  // 300,000 bytes divided by some 14,500 gives about 20.7 records. The bounds leave room for small
  // changes in the size of a record, but not for a cap that is off by a multiple.
  EXPECT_LE(n, 22u);
  std::string page = alice.request(read_request("long", 0));
  ASSERT_TRUE(json_has(page, "ok"));
  EXPECT_EQ(Json::parse(ok_of(page)).at("rolesChain").size(), n);
}

class SmallQueueTest : public RelayTest {
  std::vector<std::string> extra_args() override { return {"--max-queued-bytes", "1048576"}; }
};

TEST_F(SmallQueueTest, AConnectionThatDoesNotReadIsClosedPastTheByteCap) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "big");
  Bytes large = application_message(kGroup, 0, std::string(200'000, 'z'));
  // 200,000 bytes become 266,668 characters of base64, so a page with all four entries is about
  // 1,066,700, a little over the 1,048,576 this relay may queue.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(json_has(alice.request(send_request("big", large)), "ok"));
  // Pipelined reads of a page of some 1 MiB each, none of them read.
  for (int i = 0; i < 60; ++i) {
    // Sixty answers come to some 64 MB. They must far exceed what the socket buffers on both sides
    // can take in, because the relay's queue only starts to grow once those are full.
    alice.send_text(R"({"t":"read","room":"big","from":0,"id":)" + std::to_string(9000 + i) + "}");
  }
  // Drains the answers that got out before the cap was reached. The close frame comes behind them,
  // and the code and reason are known only once a read comes back empty.
  while (alice.read_text()) {
  }
  EXPECT_EQ(alice.close_code(), 1008);
  EXPECT_EQ(alice.close_reason(), "too many frames unread");
}

TEST_F(SmallQueueTest, CatchUpSendsManyLargeWelcomesInBatchesUnderTheCap) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "many");
  // Bob is offline, so all eight are stored. Each is filled with its own index, which lets the
  // loop below check order as well as content. In base64 each is 533,336 characters: two are
  // already over the 1 MiB cap and all eight are about four times it.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(ok_of(alice.request(welcome_request(bob_desk_.identity, "many", Bytes(400'000, i)))), "{}");
  }
  WsClient bob = connect_device(port(), bob_desk_);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto notice = bob.next_notice();
    // A relay that queued everything at once would close Bob for unread frames. The close code and
    // reason are printed for that case.
    ASSERT_TRUE(notice) << bob.close_code() << " " << bob.close_reason();
    EXPECT_EQ(json_member_text(*notice, "bytes"), b64(Bytes(400'000, i)));
  }
}

class FewWelcomesTest : public RelayTest {
  std::vector<std::string> extra_args() override {
    return {"--welcomes-per-target", "2", "--welcomes-per-sender", "3"};
  }
};

TEST_F(FewWelcomesTest, StoredWelcomesAreLimitedPerSendersPersonAndTargetAndPerSender) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "alices");
  // Carol shares no room with Alice or Bob. She opens a room of her own so that her device has one
  // to send welcomes from.
  TestPerson carol = sign_up(port(), "carol@example.com", "carol.789");
  TestDevice carol_phone = publish_device(port(), carol, "phone-cccccc");
  WsClient stranger = connect_device(port(), carol_phone);
  std::string record = ordinary_record("carols", 0, "", carol.person, {}, carol.person, now_ms());
  ASSERT_EQ(
      ok_of(stranger.request(R"({"t":"open","room":"carols","groupInfo":")" + b64(group_info(kGroup, 0)) +
                             R"(","record":)" + signed_member(carol, record) + "}")),
      "{}");
  // A second device of Bob's, and so a second target. It lets Alice reach her limit as a sender
  // after her limit for the desk is used up.
  TestDevice bob_phone = publish_device(port(), bob_, "phone-bbbbbb");

  struct Row {
    const char* name;
    WsClient* sender;
    std::string room;
    std::string to;
    bool accepted;
  };
  // The rows run in order and build on the counts left by those before. Alice's refused third
  // welcome to the desk is not counted: she has two stored, the one to the phone makes three, and
  // the next is refused by the sender limit of 3, although the phone has had only one.
  const Row rows[] = {
      {"a stranger's first", &stranger, "carols", bob_desk_.identity, true},
      {"a stranger's second", &stranger, "carols", bob_desk_.identity, true},
      // The stranger's allowance for the target is used up.
      {"a stranger's third", &stranger, "carols", bob_desk_.identity, false},
      // Alice's own allowance for the same target is untouched.
      {"Alice's first", &alice, "alices", bob_desk_.identity, true},
      {"Alice's second", &alice, "alices", bob_desk_.identity, true},
      {"Alice's third to the target", &alice, "alices", bob_desk_.identity, false},
      {"Alice's third in all", &alice, "alices", bob_phone.identity, true},
      // Alice's allowance as a sender is used up.
      {"Alice's fourth in all", &alice, "alices", bob_phone.identity, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer = row.sender->request(welcome_request(row.to, row.room, to_bytes("w")));
    if (row.accepted) {
      EXPECT_EQ(ok_of(answer), "{}") << answer;
    } else {
      // Both limits give the same text and the same refusal word, so a client cannot tell from the
      // answer which of them it met.
      EXPECT_EQ(err_of(answer), "slow down; try again in a moment");
      EXPECT_EQ(json_member_text(answer, "refused"), "rate limit");
    }
  }
}

TEST_F(RelayTest, ACommitThatWouldWrapTheEpochIsRefused) {
  WsClient alice = connect_device(port(), alice_laptop_);
  // This is 2^64 - 1, the highest epoch the type can hold. The room is opened there directly,
  // since no test could reach it by commits; one more would take the number round to 0.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  std::string record = ordinary_record("end", 0, "", alice_.person, {}, alice_.person, now_ms());
  ASSERT_EQ(ok_of(alice.request(R"({"t":"open","room":"end","groupInfo":")" + b64(group_info(kGroup, kLast)) +
                                R"(","record":)" + signed_member(alice_, record) + "}")),
            "{}");
  std::string refused = alice.request(send_request("end", commit_message(kGroup, kLast, "wrap")));
  EXPECT_EQ(err_of(refused), "the room's epoch cannot advance any further");
  // Compared as text, so all 20 digits must match. A value that passed through a double on its way
  // would be rounded to 2^64 and fail.
  EXPECT_EQ(json_member_text(refused, "roomEpoch"), std::to_string(kLast));
  // Only the advance is refused: a message that stays in the epoch is still accepted. It gets
  // place 1, which shows that the refused commit took none.
  EXPECT_EQ(ok_of(alice.request(send_request("end", application_message(kGroup, kLast, "still")))),
            R"({"seq":1})");
}

TEST(RelaySignIn, TheTestProviderAnswersOnlyBehindItsFlag) {
  TempDir dir;
  // The third argument false starts the relay without the test provider's flag. The relays made
  // without that argument, such as the one at the end of this test, run with it.
  RelayProcess relay(dir.path(), {}, false);
  struct Row {
    const char* name;
    std::string method, target, body;
    bool protocol;
  };
  // The provider's own pages must answer just as the start of a sign-in does, with 503 and the
  // same text, so that nothing of the test provider can be reached. The protocol value is handed
  // to http_call as its last argument.
  const Row rows[] = {
      {"starting a sign-in", "POST", "/auth/start",
       R"({"provider":"google","challenge":")" + std::string(43, 'a') + R"(","port":45678})", true},
      {"the provider's page", "GET", "/auth/provider/google?state=abc", "", false},
      {"the provider's answer", "GET", "/auth/provider/google/done?state=abc&email=a@b.c", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = http_call(relay.port(), row.method, row.target, row.body, "", row.protocol);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(json_member_text(answer.body, "error"), "this relay has no sign-in provider configured");
  }
  // The flag is refused off loopback.
  TempDir other;
  EXPECT_THROW(RelayProcess(other.path(), {"--listen", "0.0.0.0:0"}), std::runtime_error);
}

// Drops whatever the relay wants to send and reports nobody as connected. The storage tests can so
// run a Relay and its request handling inside the test process, without sockets.
class NullHub : public Hub {
 public:
  void send(const std::string&, const std::string&, const void*) override {}
  void close_identity(const std::string&, const std::string&) override {}
  bool is_live(const std::string&) const override { return false; }
};

TEST(RelayStorage, WritesWaitForTheirSyncAndTheLogIsSynced) {
  TempDir dir;
  NullHub hub;
  RelaySettings settings;
  settings.data_dir = dir.path();
  Relay relay(settings, hub);
  EXPECT_FALSE(relay.unsynced());
  // Written past the request handlers, straight through the relay's database. The pending mark
  // must therefore come from the database layer and not from the handling of a request.
  ASSERT_TRUE(relay.db().execute("INSERT INTO sessions (token, person, expires) VALUES ('t', 'p', 1)", {}));
  // The answer that confirms this write waits.
  EXPECT_TRUE(relay.unsynced());
  relay.sync_writes();
  EXPECT_FALSE(relay.unsynced());
  // In write-ahead mode SQLite keeps its log beside the database under this name, so the file
  // shows that the mode is on.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/relay.db-wal"));
}

// The work of a request as SQLite counts it: the steps of its virtual
// machine over every statement the relay holds prepared.
std::int64_t steps_of(Relay& relay, const std::function<void()>& request) {
  sqlite3* db = relay.db().handle();
  // The last argument 1 sets each counter to zero as it is read, so earlier work does not count.
  // The second loop reads them after the request, including statements first prepared during it.
  // Steps are compared instead of time because they do not vary with the load on the machine.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
  request();
  std::int64_t steps = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 0);
  return steps;
}

// A room of `entries` day-old posts of its agent, whose role record caps
// agent posts, with the owner's device and the agent as members, written as
// the relay keeps them.
void fill_room(Relay& relay, const std::string& room, const Sender& device, const Sender& agent,
               int entries) {
  Db& db = relay.db();
  // 86,400,000 ms is one day, counted from the relay's own clock, so a test with a manual clock
  // gets entries that fit that clock.
  const std::int64_t day_ago = relay.now() - 86'400'000;
  const std::string record = ordinary_record(room, 0, "", device.person, {}, device.person, day_ago, "600");
  // A single transaction for the whole room: 20,000 inserts are committed once, not one by one. An
  // ASSERT that fails in here returns from this function only; the calling test goes on.
  ASSERT_TRUE(db.execute_batch("BEGIN IMMEDIATE"));
  // next_seq is the number of entries, as their places run from 0: a room filled with 200 holds 0
  // to 199 and gives 200 to the next post. With 0 entries the room is simply empty and starts at
  // place 0.
  ASSERT_TRUE(
      db.execute("INSERT INTO rooms (room, private, creator, pair_a, pair_b, group_id, epoch, next_seq, "
                 "open_record, open_identity) VALUES (?1, 0, ?2, '', '', ?3, 0, ?4, ?5, ?6)",
                 {room, device.person, kGroup, std::int64_t{entries}, record, device.identity}));
  // The signature is left empty, because these rows are written directly and pass none of the
  // checks a setRoles or open request goes through.
  ASSERT_TRUE(db.execute("INSERT INTO roles (room, n, record, sig, hash) VALUES (?1, 0, ?2, '', ?3)",
                         {room, record, record_hash(record)}));
  for (const Sender* m : {&device, &agent}) {
    ASSERT_TRUE(db.execute("INSERT INTO members (room, identity, person) VALUES (?1, ?2, ?3)",
                           {room, m->identity, m->person}));
  }
  const Bytes bytes = application_message(kGroup, 0, std::string(200, 'e'));
  for (int seq = 0; seq < entries; ++seq) {
    // The third parameter fills both at and placed, so the two times start out equal. They grow by
    // one millisecond with each place, which keeps the order by time the same as the order by
    // place.
    ASSERT_TRUE(db.execute(
        "INSERT INTO entries (room, seq, at, placed, sender, bytes, agent_key, group_before, epoch_before) "
        "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, 0)",
        {room, std::int64_t{seq}, day_ago + seq, agent.identity, bytes, agent.person + "/" + agent.agent_id,
         kGroup}));
  }
  ASSERT_TRUE(db.execute_batch("COMMIT"));
}

// A relay's folder with one person's desk device, for the storage tests.
struct DeskFolder {
  TempDir dir;
  NullHub hub;
  RelaySettings settings;
  // Must stay above device, whose initializer reads it: members are initialized in the order of
  // their declaration.
  const std::string person = std::string(32, 'a');
  const Sender device{person + "/desk-000000", person, false, "", "desk-000000", nullptr};

  DeskFolder() { settings.data_dir = dir.path(); }
  Sender agent(const std::string& id) const {
    return Sender{person + "/agent." + id + ".desk-000000", person, true, id, "desk-000000", nullptr};
  }
};

// A page read and an agent's post cost the same in a long room as in a short
// one: neither the drop of old entries on a read nor the room's agent
// ceiling walks the room's history; and a read that drops entries past the
// keep time costs the same beside many file references of other rooms as
// beside none. Also in a folder a relay of before wrote, whose entries and
// file references had no index.
TEST(RelayStorage, ReadsAndAgentPostsCostTheSameWhateverTheRoomsLength) {
  DeskFolder folder;
  const RelaySettings& settings = folder.settings;
  NullHub& hub = folder.hub;
  const Sender& device = folder.device;
  constexpr int kShort = 200;
  constexpr int kLong = 20'000;
  constexpr int kAged = 5;
  // One agent per room: an agent may post once a minute.
  const Sender short_agent = folder.agent("0123456789ab");
  const Sender long_agent = folder.agent("ba9876543210");
  {
    // Stands in for a folder written without the indexes: they are dropped before the rows go in,
    // and this relay is closed at the end of the scope. The relay opened after it has to build
    // them over rows that are already there.
    Relay before(settings, hub);
    ASSERT_TRUE(before.db().execute_batch(
        "DROP INDEX IF EXISTS entries_room_placed; DROP INDEX IF EXISTS entries_room_agent_placed; "
        "DROP INDEX IF EXISTS entries_agent_placed; DROP INDEX IF EXISTS entry_files_room_seq"));
    fill_room(before, "short", device, short_agent, kShort);
    fill_room(before, "long", device, long_agent, kLong);
    // Two rooms whose first kAged entries, each with a file reference, are
    // past the keep time.
    for (const char* room : {"aged", "aged-beside"}) {
      fill_room(before, room, device, short_agent, kShort);
      // Only placed is moved back, not at, since the keep time goes by the placing. The entries
      // were a day old before, so taking off the whole keep time puts the first five past it.
      ASSERT_TRUE(before.db().execute("UPDATE entries SET placed = placed - ?2 WHERE room = ?1 AND seq < ?3",
                                      {std::string_view(room), settings.entry_keep_ms, std::int64_t{kAged}}));
      ASSERT_TRUE(before.db().execute(
          "INSERT INTO entry_files (room, seq, ref) SELECT room, seq, 'f' || seq FROM entries "
          "WHERE room = ?1 AND seq < ?2",
          {std::string_view(room), std::int64_t{kAged}}));
    }
  }
  Relay relay(settings, hub);
  auto read_at = [&](const std::string& room, double place, int length) {
    // Place 0 starts at the first entry and place 1 at the last hundred: 100 of 200, or 19,900 of
    // 20,000. At 0.5 the short room starts at 50 and the long one at 9,950. The check on "more"
    // makes sure that only the last of these reads reaches the end.
    const int from = static_cast<int>(place * (length - 100));
    return steps_of(relay, [&] {
      const std::string answer = handle_frame(
          relay, device,
          R"({"t":"read","room":")" + room + R"(","from":)" + std::to_string(from) + R"(,"id":1})");
      EXPECT_EQ(json_member_text(json_member_text(answer, "ok"), "more"), place < 1 ? "true" : "false")
          << answer;
    });
  };
  for (double place : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE("a page read at " + std::to_string(place));
    const std::int64_t short_steps = read_at("short", place, kShort);
    // The long room has a hundred times the entries, so any walk over its history would go far
    // past the factor of one and a half. That margin only takes up small differences in the depth
    // of the indexes.
    EXPECT_LT(read_at("long", place, kLong), short_steps * 3 / 2) << short_steps;
  }
  {
    SCOPED_TRACE("a read that drops aged entries");
    // A room can be measured like this only once, as the first read removes its aged entries. This
    // is why there are two rooms filled alike.
    auto read_dropping = [&](const std::string& room) {
      return steps_of(relay, [&] {
        const std::string answer = handle_frame(
            relay, device,
            R"({"t":"read","room":")" + room + R"(","from":)" + std::to_string(kAged) + R"(,"id":1})");
        EXPECT_FALSE(json_member_text(json_member_text(answer, "ok"), "entries").empty()) << answer;
      });
    };
    // Has to be measured before the 20,000 references of the long room are added, since it is the
    // figure for a table without them.
    const std::int64_t alone_steps = read_dropping("aged");
    // References of entries the long room keeps.
    ASSERT_TRUE(relay.db().execute(
        "INSERT INTO entry_files (room, seq, ref) SELECT room, seq, 'f' || seq FROM entries WHERE room = ?1",
        {std::string_view("long")}));
    EXPECT_LT(read_dropping("aged-beside"), alone_steps * 3 / 2) << alone_steps;
    // The aged room had references only for its five aged entries, so finding none shows that they
    // went together with the entries.
    EXPECT_FALSE(
        exists(relay.db(), "SELECT 1 FROM entry_files WHERE room = ?1", {std::string_view("aged-beside")}));
  }
  auto post = [&](const std::string& room, const Sender& agent) {
    return steps_of(relay, [&] {
      const std::string answer =
          handle_frame(relay, agent,
                       R"({"t":"send","room":")" + room + R"(","bytes":")" +
                           b64(application_message(kGroup, 0, "agent post")) + R"(","id":1})");
      EXPECT_FALSE(json_member_text(json_member_text(answer, "ok"), "seq").empty()) << answer;
    });
  };
  SCOPED_TRACE("an agent's post");
  const std::int64_t short_steps = post("short", short_agent);
  EXPECT_LT(post("long", long_agent), short_steps * 3 / 2) << short_steps;
}

// Clients order a room by entry time, then id, so each entry's time passes
// the one before whatever the relay's clock does: through a clock stepped
// back, a restart on a folder from before the placing was kept apart, and
// the drop of every entry. The posting limits and the keep time go by the
// clock's own time of placing, so that what is placed after a step back
// waits no longer for it.
TEST(RelayStorage, EntryTimesGrowThroughAClockSteppedBackWhileLimitsAndTheKeepGoByThePlacing) {
  DeskFolder folder;
  folder.settings.entry_keep_ms = 3'600'000;
  const std::int64_t window = folder.settings.posting_window_ms;
  const Sender& device = folder.device;
  const Sender agent = folder.agent("0123456789ab");
  const std::int64_t start = 1'800'000'000'000;
  ManualClock clock(start);
  // Held by pointer so that the test can close the relay and open another on the same folder. The
  // lambdas below refer to the pointer and so reach whichever relay is current.
  auto relay = std::make_unique<Relay>(folder.settings, folder.hub, &clock);
  fill_room(*relay, "room", device, agent, 0);
  auto send = [&](const Sender& sender, const std::string& text) {
    return handle_frame(*relay, sender,
                        R"({"t":"send","room":"room","bytes":")" + b64(application_message(kGroup, 0, text)) +
                            R"(","id":1})");
  };
  auto read_from = [&](std::uint64_t from) {
    return Json::parse(json_member_text(
        handle_frame(*relay, device,
                     R"({"t":"read","room":"room","id":1,"from":)" + std::to_string(from) + "}"),
        "ok"));
  };
  auto times = [&](std::uint64_t from) {
    const Json entries = read_from(from).at("entries");
    std::vector<std::int64_t> at;
    for (std::size_t i = 0; i < entries.size(); ++i) at.push_back(entries[i].at("at").whole());
    return at;
  };
  ASSERT_TRUE(json_has(send(device, "hello"), "ok"));
  relay.reset();
  {
    auto before = sqlite::Connection::open(folder.dir.path() + "/relay.db", false);
    ASSERT_TRUE(before) << before.error().message();
    // Takes the folder back to a layout without the placing and the last time of a room. The
    // indexes go first, as SQLite refuses to drop a column that an index uses.
    ASSERT_TRUE((*before)->execute_batch(
        "DROP INDEX entries_room_placed; DROP INDEX entries_room_agent_placed; DROP INDEX "
        "entries_agent_placed; "
        "ALTER TABLE entries DROP COLUMN placed; ALTER TABLE rooms DROP COLUMN last_at"));
  }
  relay = std::make_unique<Relay>(folder.settings, folder.hub, &clock);
  clock.set_ms(start - 120'000);
  ASSERT_TRUE(json_has(send(device, "1"), "ok"));
  // The clock stands two minutes before the first entry, so the second takes that entry's time
  // plus one instead of the clock's.
  EXPECT_EQ(times(0), (std::vector{start, start + 1}));
  {
    SCOPED_TRACE("an agent's posts a window apart after the step back");
    EXPECT_TRUE(json_has(send(agent, "agent 1"), "ok"));
    clock.set_ms(start - 120'000 + window + 1);
    // One window and 1 ms after the first agent post by the clock, and so allowed. Measured by the
    // entry times, start + 2 for the first post, the clock would still be behind it.
    EXPECT_TRUE(json_has(send(agent, "agent 2"), "ok"));
    const std::string limited = send(agent, "agent 3");
    EXPECT_EQ(json_member_text(limited, "refused"), "posting limit") << limited;
    // The second agent post was placed at the present clock reading, so the whole window is still
    // to wait.
    EXPECT_EQ(json_member_text(limited, "retryAfter"), std::to_string(window)) << limited;
  }
  {
    SCOPED_TRACE("the keep time after the step back");
    clock.set_ms(start + folder.settings.entry_keep_ms);
    // Four entries were placed, 0 to 3. The first took its placing from its entry time, start, on
    // upgrade and is now exactly the keep time old; the others were placed earlier still. All are
    // dropped, and the first place kept is 4.
    EXPECT_EQ(read_from(0).at("away").at("keptFrom").whole(), 4);
    clock.set_ms(start - 600'000);
    ASSERT_TRUE(json_has(send(device, "2"), "ok"));
    // No entry is left to count on from, and the clock is ten minutes before start. The time still
    // follows the dropped entry 3, whose time was start + 3, so the last time has to be kept apart
    // from the entries.
    EXPECT_EQ(times(4), std::vector{start + 4});
  }
  {
    SCOPED_TRACE("an agent's post placed before a step back does not hold it for the step");
    const std::int64_t later = start + 10 * folder.settings.entry_keep_ms;
    clock.set_ms(later);
    ASSERT_TRUE(json_has(send(agent, "agent 4"), "ok"));
    clock.set_ms(later - 3 * 3'600'000);
    // The agent's previous post now lies three hours in the future by the clock. A limit that
    // waited for that time to pass would hold the agent for those hours; the post must go through
    // at once.
    EXPECT_TRUE(json_has(send(agent, "agent 5"), "ok"));
    const std::string limited = send(agent, "agent 6");
    // The wait counts from "agent 5", placed at this same clock reading, and is one window, not
    // three hours and a window.
    EXPECT_EQ(json_member_text(limited, "retryAfter"), std::to_string(window)) << limited;
  }
}

// A folder of before whose upgrade is cut short (a relay stopped while it fills the new columns) is upgraded
// whole by the next start; a room whose entries were all dropped before still orders its next entry after
// every time its members were given.
TEST(RelayStorage, AnUpgradeCutShortIsDoneWholeAtTheNextStart) {
  DeskFolder folder;
  const Sender agent = folder.agent("0123456789ab");
  const std::int64_t start = 1'800'000'000'000;
  ManualClock clock(start);
  {
    Relay relay(folder.settings, folder.hub, &clock);
    fill_room(relay, "room", folder.device, agent, 20);
    fill_room(relay, "emptied", folder.device, agent, 3);
    // Leaves a room whose places have been used but whose entries are gone, so an upgrade finds no
    // entry there to take the last time from.
    ASSERT_TRUE(relay.db().execute_batch("DELETE FROM entries WHERE room = 'emptied'"));
  }
  {
    auto before = sqlite::Connection::open(folder.dir.path() + "/relay.db", false);
    ASSERT_TRUE(before) << before.error().message();
    // The trigger makes every UPDATE of an entry fail, which stops the upgrade at the point where
    // it fills the new column of rows that already exist.
    ASSERT_TRUE((*before)->execute_batch(
        "DROP INDEX entries_room_placed; DROP INDEX entries_room_agent_placed; DROP INDEX "
        "entries_agent_placed; "
        "ALTER TABLE entries DROP COLUMN placed; ALTER TABLE rooms DROP COLUMN last_at; "
        "CREATE TRIGGER cut BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'the relay stopped'); END;"));
  }
  clock.set_ms(start - 7'200'000);
  // The failed upgrade must surface from the constructor. What it leaves in the folder is what the
  // second start below has to cope with.
  EXPECT_THROW(Relay(folder.settings, folder.hub, &clock), StorageFailure);
  {
    auto outside = sqlite::Connection::open(folder.dir.path() + "/relay.db", false);
    ASSERT_TRUE(outside) << outside.error().message();
    ASSERT_TRUE((*outside)->execute_batch("DROP TRIGGER cut"));
  }
  Relay relay(folder.settings, folder.hub, &clock);
  auto count = [&](const char* sql) {
    return must(
        relay.db().query_one<std::int64_t>(sql, {}, [](const sqlite::Row& r) { return r.integer(0); }));
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE room = 'room'"), 20);
  // Rows from before have no placing of their own, so each must get its entry time. A start that
  // took a half-done upgrade for finished would leave some rows that differ.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE placed != at"), 0);
  // Nothing in the emptied room tells its last time, so the value must be at least the newest
  // entry time in the folder, here taken from the other room.
  EXPECT_GE(count("SELECT last_at FROM rooms WHERE room = 'emptied'"),
            count("SELECT MAX(at) FROM entries WHERE room = 'room'"));
}

// No read needs an index to be there: with a room's indexes by time dropped
// by another program while the relay runs, a read that drops aged entries
// and an agent's post under the room's agent ceiling are still served.
TEST(RelayStorage, ReadsAndAgentPostsAreServedWithTheirIndexesDropped) {
  DeskFolder folder;
  const Sender& device = folder.device;
  const Sender agent = folder.agent("0123456789ab");
  Relay relay(folder.settings, folder.hub);
  fill_room(relay, "room", device, agent, 20);
  ASSERT_TRUE(relay.db().execute("UPDATE entries SET placed = placed - ?1 WHERE room = 'room' AND seq < 5",
                                 {folder.settings.entry_keep_ms}));
  {
    // A second connection changes the schema while the relay has its own open. A statement that
    // named one of these indexes with INDEXED BY would then fail with an error instead of falling
    // back to another plan.
    auto outside = sqlite::Connection::open(folder.dir.path() + "/relay.db", false);
    ASSERT_TRUE(outside) << outside.error().message();
    ASSERT_TRUE(
        (*outside)->execute_batch("DROP INDEX entries_room_placed; DROP INDEX entries_room_agent_placed; "
                                  "DROP INDEX entries_agent_placed"));
  }
  const struct {
    const char* name;
    const Sender& sender;
    std::string frame;
  } rows[] = {
      {"a read that drops aged entries", device, R"({"t":"read","room":"room","from":5,"id":1})"},
      {"an agent's post", agent,
       R"({"t":"send","room":"room","bytes":")" + b64(application_message(kGroup, 0, "agent post")) +
           R"(","id":2})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A database error leaves handle_frame as an exception. It is caught for each row, so that a
    // failure of the read is reported and the agent's post is still tried.
    try {
      const std::string answer = handle_frame(relay, row.sender, row.frame);
      EXPECT_TRUE(json_has(answer, "ok")) << answer;
    } catch (const StorageFailure& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // The read must also have done its work without the index: entries 0 to 4 were past the keep
  // time and are gone.
  EXPECT_EQ(must(relay.db().query_one<std::int64_t>("SELECT MIN(seq) FROM entries WHERE room = 'room'", {},
                                                    [](const sqlite::Row& r) { return r.integer(0); })),
            5);
}

// --- the relay's sockets and descriptors, seen from outside -----------------------------

std::int64_t cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses, which may itself hold spaces or
  // parentheses. Cutting behind the last ')' and the space after it leaves the third field first.
  // The process must still exist: an empty text makes substr throw.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  // Counting starts at 3 to match the numbering in proc(5), where 14 is user time and 15 is system
  // time, both in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Opens a plain TCP connection on loopback and sends nothing. The caller owns the descriptor and
// closes it; -1 means no connection, also when no socket could be made, since connect then fails
// on the invalid descriptor.
int raw_connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RelayDescriptors, TheSoftLimitIsRaisedToTheHardOneAtStartUp) {
  TempDir dir;
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit lowered = mine;
  // A child process inherits its limits, so the soft limit is lowered before the relay is started
  // and put back right after. The hard limit is left alone, because a process without privileges
  // could not raise it again.
  lowered.rlim_cur = std::min<rlim_t>(mine.rlim_max, 200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RelayProcess relay(dir.path());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit theirs{};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, theirs.rlim_max);
}

TEST(RelayDescriptors, RunningOutOfDescriptorsNeitherSpinsNorStopsTheRelay) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own type checks need a free descriptor (a pipe) and
  // abort the relay when none is left; this runs in unsanitized builds.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  TempDir dir;
  RelayProcess relay(dir.path());
  // Leave the relay four descriptors, then connect more clients than that.
  rlimit roomy{};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, nullptr, &roomy), 0);
  rlimit tight = roomy;
  // Only the soft limit changes here. The hard one stays as it was, so the relay's former limit
  // can be restored at the end without privileges.
  tight.rlim_cur = open_descriptors(relay.pid()) + 4;
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> clients;
  // The kernel completes these connections from the listening queue, even those the relay has no
  // descriptor to accept. They stay pending and keep the listening socket readable, which is what
  // would make a careless accept loop spin.
  for (int i = 0; i < 12; ++i) clients.push_back(raw_connect(relay.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::int64_t before = cpu_ticks(relay.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A relay that retried at once would have used the whole second.
  EXPECT_LT(cpu_ticks(relay.pid()) - before, sysconf(_SC_CLK_TCK) / 4);
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &roomy, nullptr), 0);
  // With descriptors free again the relay has to accept and answer as usual, which shows that it
  // had not given up listening.
  EXPECT_EQ(http_call(relay.port(), "GET", "/updates/linux/x86_64/1.0.0", "", "", false).status, 204);
  EXPECT_TRUE(relay.running());
}

TEST_F(RelayTest, AcceptedSocketsSendWithoutDelay) {
  WsClient alice = connect_device(port(), alice_laptop_);
  // The option can only be read through a descriptor of the socket itself. A pidfd lets
  // pidfd_getfd copy the relay's descriptors into this process, where they refer to the same
  // sockets.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, relay_->pid(), 0));
  ASSERT_GE(pidfd, 0);
  int checked = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(relay_->pid()) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor may be closed between listing it and reading its link, and files and pipes are
    // of no interest; both are passed over.
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0 && errno == EPERM) {
      ::close(pidfd);
      GTEST_SKIP() << "this system does not let the test look at the relay's sockets";
    }
    ASSERT_GE(fd, 0);
    int listening = 0, protocol = 0, nodelay = 0;
    socklen_t size = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
    // Leaves out the listening socket and sockets that are not TCP, since the claim is about
    // accepted connections. Alice's connection stays open during the scan, so there is one to
    // find.
    if (!listening && protocol == IPPROTO_TCP) {
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
      EXPECT_NE(nodelay, 0);
      ++checked;
    }
    ::close(fd);
  }
  ::close(pidfd);
  // Without this the test would also pass if the scan found no accepted socket at all.
  EXPECT_GE(checked, 1);
}

}  // namespace
}  // namespace nolvane::relay::testing
