// End-to-end: linking a new computer through a real nolvane-relay. Alice's
// laptop is the computer in use; the new computer joins over /pair with her
// sign-in session.
#include <gtest/gtest.h>

#include <thread>

#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

// Tests linking a new computer from both ends at once: a signed-in device opens an attempt over
// its WebSocket, while a second socket upgrades on /pair with a sign-in session. The attempt id
// from the pairOpen answer goes into the later pairSend and pairEnd requests and is expected back
// in each notice, so a test opens first and joins second. Notices and close reasons are compared
// as exact text, and in the order they arrive. Two subclasses swap the relay's flags to bring
// another limit within reach of a test.
class PairingTest : public RelayTest {
 protected:
  // Milliseconds, short enough for an unjoined attempt to expire within a test. The 3.5 s quiet
  // spell further down has to outlast both windows, so raising either one may mean lengthening
  // that loop.
  std::vector<std::string> extra_args() override {
    return {"--pair-unjoined-ms", "1500", "--idle-timeout-ms", "2500"};
  }

  // The pairing is named "code" here, in open_attempt and in pair_notice; the three must stay the
  // same for a join to meet the attempt that was opened.
  std::string pair_path(const std::string& person) const {
    return "/pair?person=" + person + "&pairing=code";
  }

  // The attempt of a pairOpen answer.
  std::string open_attempt(WsClient& e) {
    std::string answer = e.request(R"({"t":"pairOpen","pairing":"code"})");
    std::string attempt = json_member_text(ok_of(answer), "attempt");
    // ASSERT_ macros return without a value, so a helper that has a result is left with EXPECT_:
    // after a failed open the test runs on with an empty attempt.
    EXPECT_FALSE(attempt.empty()) << answer;
    return attempt;
  }

  // The new computer joined with Alice's session, past its opened frame.
  WsClient join_as_alice() {
    WsClient n;
    EXPECT_TRUE(n.upgrade(port(), pair_path(alice_.person), true, "Bearer " + alice_.session))
        << n.refused_status() << " " << n.refused_body();
    // Reading the first frame here means a test's next read_text sees what came after the join. A
    // socket that closed instead gives an empty optional, which value_or turns into "".
    auto opened = n.read_text();
    EXPECT_EQ(json_member_text(opened.value_or(""), "t"), "opened");
    return n;
  }

  // The order of members counts, since the text is compared whole. For attempt "a1" and rest
  // "joined":true this gives {"t":"pair","pairing":"code","attempt":"a1","joined":true}.
  static std::string pair_notice(const std::string& attempt, const std::string& rest) {
    return R"({"t":"pair","pairing":"code","attempt":")" + attempt + R"(",)" + rest + "}";
  }
};

TEST_F(PairingTest, TheRightCodePassesBytesBothWaysUntilTheEnd) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string attempt = open_attempt(e);
  WsClient n = join_as_alice();
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("joined":true)"));

  // The new computer's key-exchange message, then the answer from E.
  std::string from_n = b64(Bytes(33, 0x42));
  // The joined side names neither pairing nor attempt: its socket belongs to the one it joined.
  // The relay adds both on the way to the opener and sends bare bytes the other way.
  n.send_text(R"({"t":"msg","bytes":")" + from_n + R"("})");
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("bytes":")" + from_n + R"(")"));
  std::string from_e = b64(to_bytes("sealed hello answer"));
  EXPECT_EQ(ok_of(e.request(R"({"t":"pairSend","pairing":"code","attempt":")" + attempt + R"(","bytes":")" +
                            from_e + R"("})")),
            "{}");
  EXPECT_EQ(n.read_text(), R"({"t":"msg","bytes":")" + from_e + R"("})");

  EXPECT_EQ(ok_of(e.request(R"({"t":"pairEnd","pairing":"code","attempt":")" + attempt + R"("})")), "{}");
  // An empty read means the socket has closed, so the close reason is looked at only after it.
  EXPECT_FALSE(n.read_text());
  EXPECT_EQ(n.close_reason(), "the pairing ended");
  // Ending twice is "no such pairing", which the client counts as success.
  EXPECT_EQ(err_of(e.request(R"({"t":"pairEnd","pairing":"code","attempt":")" + attempt + R"("})")),
            "no such pairing");
}

TEST_F(PairingTest, AWrongCodeClosesTheNewComputerWithItsExactReason) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string attempt = open_attempt(e);
  WsClient n = join_as_alice();
  ASSERT_TRUE(e.next_notice());
  // The reason given here chooses the close text: "wrong code" becomes "the code was wrong", while
  // a pairEnd without a reason closes with "the pairing ended".
  EXPECT_EQ(ok_of(e.request(R"({"t":"pairEnd","pairing":"code","attempt":")" + attempt +
                            R"(","reason":"wrong code"})")),
            "{}");
  EXPECT_FALSE(n.read_text());
  EXPECT_EQ(n.close_reason(), "the code was wrong");
}

TEST_F(PairingTest, AnUnjoinedAttemptExpires) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string attempt = open_attempt(e);
  // Nobody joins, so this waits until the 1500 ms unjoined window has run out and the relay ends
  // the attempt by itself.
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("ended":"the pairing expired")"));
  WsClient n;
  // With no attempt left the join fails during the upgrade, as an HTTP status with a JSON body
  // rather than a WebSocket close code.
  EXPECT_FALSE(n.upgrade(port(), pair_path(alice_.person), true, "Bearer " + alice_.session));
  EXPECT_EQ(n.refused_status(), 404);
  EXPECT_EQ(json_member_text(n.refused_body(), "error"), "no such pairing");
  EXPECT_EQ(
      err_of(e.request(R"({"t":"pairSend","pairing":"code","attempt":")" + attempt + R"(","bytes":"AA=="})")),
      "no such pairing");
}

TEST_F(PairingTest, AJoinedPairingLeftQuietPastTheIdleWindowStaysOpen) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string attempt = open_attempt(e);
  WsClient n = join_as_alice();
  ASSERT_TRUE(e.next_notice());
  // The new computer sends nothing for twice the idle window (and past the
  // unjoined window); the computer in use keeps its own connection alive.
  for (int i = 0; i < 35; ++i) {
    // 35 rounds of 100 ms make at least 3500 ms, past both the 2500 ms idle window and the 1500 ms
    // unjoined window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    e.send_text("ping");
    ASSERT_EQ(e.read_text(), "pong");
  }
  std::string bytes = b64(to_bytes("still there"));
  EXPECT_EQ(ok_of(e.request(R"({"t":"pairSend","pairing":"code","attempt":")" + attempt + R"(","bytes":")" +
                            bytes + R"("})")),
            "{}");
  EXPECT_EQ(n.read_text(), R"({"t":"msg","bytes":")" + bytes + R"("})");
}

TEST_F(PairingTest, TheNewestAttemptIsJoinedAndEitherSideLeavingEndsIt) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string older = open_attempt(e);
  // A second pairOpen under the same name does not replace the first; both attempts stay open, and
  // a join takes the newest.
  std::string newer = open_attempt(e);
  ASSERT_NE(older, newer);
  {
    // The inner block ends this client's life, which drops its connection without a pairEnd.
    WsClient n = join_as_alice();
    EXPECT_EQ(e.next_notice(), pair_notice(newer, R"("joined":true)"));
  }
  // The new computer went away.
  EXPECT_EQ(e.next_notice(), pair_notice(newer, R"("ended":"the new device left")"));
  // The older attempt is still open; the computer in use going away closes it.
  WsClient n = join_as_alice();
  // The join used the same path as before; with the newer attempt ended, it now reaches the older
  // one.
  EXPECT_EQ(e.next_notice(), pair_notice(older, R"("joined":true)"));
  // Assigning an empty client drops the opener's connection while the test goes on.
  e = WsClient();
  EXPECT_FALSE(n.read_text());
  EXPECT_EQ(n.close_reason(), "the other device left");
}

TEST_F(PairingTest, NobodyButThePersonAndTheOpenerActsOnAPairing) {
  WsClient e = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  std::string attempt = open_attempt(e);

  struct Row {
    const char* name;
    std::string person;
    std::string authorization;
    int status;
    std::string error;
  };
  // The statuses show what stopped the join: 401 for a session that is not valid, 403 for a valid
  // session of another person, 404 for the right person with no attempt open.
  const Row rows[] = {
      // A pairing joined with another person's session.
      {"Bob's session for Alice's pairing", alice_.person, "Bearer " + bob_.session, 403,
       "this session is not of that person"},
      {"no session", alice_.person, "", 401, "the session is not valid; log in again"},
      {"a made-up session", alice_.person, "Bearer 00", 401, "the session is not valid; log in again"},
      // Bob's own person has no attempt open.
      {"Bob's session for his own person", bob_.person, "Bearer " + bob_.session, 404, "no such pairing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsClient n;
    EXPECT_FALSE(n.upgrade(port(), pair_path(row.person), true, row.authorization));
    EXPECT_EQ(n.refused_status(), row.status);
    EXPECT_EQ(json_member_text(n.refused_body(), "error"), row.error);
  }
  // Another person's device acting on the attempt learns nothing of it.
  EXPECT_EQ(err_of(bob.request(R"({"t":"pairSend","pairing":"code","attempt":")" + attempt +
                               R"(","bytes":"AA=="})")),
            "no such pairing");
  EXPECT_EQ(err_of(bob.request(R"({"t":"pairEnd","pairing":"code","attempt":")" + attempt + R"("})")),
            "no such pairing");

  WsClient n = join_as_alice();
  ASSERT_TRUE(e.next_notice());
  WsClient second;
  // The attempt is still open but taken, hence 409 and not the 404 of an attempt that is gone.
  EXPECT_FALSE(second.upgrade(port(), pair_path(alice_.person), true, "Bearer " + alice_.session));
  EXPECT_EQ(second.refused_status(), 409);
  EXPECT_EQ(json_member_text(second.refused_body(), "error"), "this pairing is already joined");
}

class ShortPairingTest : public PairingTest {
  // This replaces PairingTest's list rather than adding to it, so the 1500 ms and 2500 ms windows
  // are not set here.
  std::vector<std::string> extra_args() override { return {"--pair-total-ms", "800"}; }
};

TEST_F(ShortPairingTest, AJoinedAttemptEndsAtItsTotalLifetime) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string attempt = open_attempt(e);
  WsClient n = join_as_alice();
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("joined":true)"));
  // Neither side ends the pairing; the relay tells the opener by notice and the new computer by
  // closing it.
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("ended":"the pairing expired")"));
  EXPECT_FALSE(n.read_text());
  EXPECT_EQ(n.close_reason(), "the pairing expired");
}

class SmallQueuePairingTest : public PairingTest {
  // 600,000 bytes become 800,000 base64 characters, so one pairSend fits in this queue of
  // 1,048,576 bytes and two waiting together do not.
  std::vector<std::string> extra_args() override { return {"--max-queued-bytes", "1048576"}; }
};

TEST_F(SmallQueuePairingTest, ANewComputerClosedForNotReadingEndsTheAttemptAsIfItLeft) {
  WsClient e = connect_device(port(), alice_laptop_);
  std::string attempt = open_attempt(e);
  WsClient n = join_as_alice();
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("joined":true)"));
  // The new computer reads nothing; the socket's buffers fill, then its queue.
  const std::string send = R"({"t":"pairSend","pairing":"code","attempt":")" + attempt + R"(","bytes":")" +
                           b64(Bytes(600'000, 0x5a)) + R"("})";
  std::string answer;
  int sent = 0;
  // The socket buffers swallow an unknown number of frames first, so the loop runs until one is
  // refused. 400 sends, about 320 MB, only keep it from running forever.
  for (; sent < 400; ++sent) {
    answer = e.request(send);
    if (!json_has(answer, "ok")) break;
  }
  ASSERT_LT(sent, 400) << "every pairSend was taken";
  EXPECT_EQ(err_of(answer), "no such pairing");
  EXPECT_EQ(e.next_notice(), pair_notice(attempt, R"("ended":"the new device left")"));
  // The attempt is gone for good, not just held up by a full queue.
  EXPECT_EQ(err_of(e.request(send)), "no such pairing");
}

}  // namespace
}  // namespace nolvane::relay::testing
