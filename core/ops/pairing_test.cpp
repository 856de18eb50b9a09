// The computer in use's pairing steps against a scripted relay: the pairing
// requests, the next pair notice, the hello wait's phases and checks, and
// the approval's first and last steps. The new computer is played with the
// link functions of its side; its notices are put into the client's queue.
#include "core/ops/pairing.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/link/conversation.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/approve_device.h"
#include "core/ops/directory.h"
#include "core/ops/hello_wait.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kNow;
using testing::kP;

// Both identities share the person kP, so kNew passes the check that a new device belongs to the
// same account.
const std::string kOwn = kP + "/desk";
const std::string kNew = kP + "/laptop";

// Gives only the member of an answer, without braces, for a handler to return. The text goes in
// unescaped, so it must not hold quotes or backslashes.
std::string refused_with(std::string_view err) { return R"("err":")" + std::string(err) + R"(")"; }

// The pairing "code" and attempt "at-1" match the defaults of pair_event below. next_pair_notice
// compares both, so changing one side alone would leave the queued notices unread.
OpenPairing opened_pairing() { return OpenPairing{"code", "at-1", link::LinkPassword::code("123456")}; }

// Passing another attempt, such as "at-0", makes a notice that belongs to the same pairing but
// must be left alone by calls for "at-1".
event::Pair pair_event(PairSignal signal, std::string attempt = "at-1") {
  return event::Pair{std::move(signal), "code", std::move(attempt)};
}

// Both channels of one finished exchange: E's goes into the pairing.
struct PairedChannels {
  link::LinkChannel e;
  link::LinkChannel n;
};
// Plays both sides with the same code and the same pairing name, which is what makes the two
// channels agree. Each side's first message is taken before its handshake is moved into the
// finishing call, since both are needed crosswise. The results are dereferenced unchecked, so a
// failing exchange is not reported as a test failure.
PairedChannels paired_channels() {
  auto e = link::start_link_handshake(link::LinkSide::E, link::LinkPassword::code("123456"), "code");
  auto n = link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code("123456"), "code");
  const Bytes from_e = e->first_message();
  const Bytes from_n = n->first_message();
  return {*link::finish_link_handshake(std::move(*e), from_n),
          *link::finish_link_handshake(std::move(*n), from_e)};
}

// A pairing the new device joined, with E's channel of `c` and the new
// device's candidate: ready for the approval.
OpenPairing joined_pairing(PairedChannels& c) {
  // Moves E's channel out of `c`, so afterwards only c.n may be used: it seals what the new device
  // says and opens what the approval sends.
  OpenPairing pairing = opened_pairing();
  pairing.joined = true;
  pairing.channel = std::move(c.e);
  pairing.candidate = NewDeviceCandidate{kNew, Bytes(32, 5), "n"};
  return pairing;
}

// Gives each test a fresh store under the identity kOwn and a client on a scripted relay. dir_
// must stay declared before relay_: members are built in that order, and relay_'s store is opened
// inside the directory. Destruction runs the other way, so the client is gone before its
// directory.
class PairingOps : public ::testing::Test {
 protected:
  PairingOps() : relay_(open_store(dir_, "e", kOwn), {}, kNow) {}
  RelayClient& client() { return relay_.client(); }

  TempDir dir_;
  ScriptedClient relay_;
};

// The first loop tries five digits, seven digits and a letter among six, each refused with the
// link error for a bad password. The second loop uses a valid code and varies only the relay's
// answer.
TEST_F(PairingOps, OpenChecksThePasswordFirstAndNeedsATextAttempt) {
  for (const char* code : {"12345", "1234567", "12345a"}) {
    SCOPED_TRACE(code);
    auto opened = pair_open(client(), "code", link::LinkPassword::code(code));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().link_error()->kind(), LinkError::Kind::BadPassword);
    EXPECT_EQ(opened.error().to_string(), "the linking password is not valid: a code is exactly six digits");
  }
  // This must stand before the second loop, whose calls do reach the relay. Requests pile up over
  // the whole test, so an empty list here proves that the password check came first.
  EXPECT_TRUE(relay_.requests_of("pairOpen").empty());

  struct Row {
    const char* name;
    std::string answer;
    std::string error;  // empty: opened
  };
  const Row rows[] = {
      {"a text attempt", R"("ok":{"attempt":"at-9"})", ""},
      {"a number", R"("ok":{"attempt":9})",
       "the server sent something unexpected: the pairOpen answer has no attempt"},
      {"refused", refused_with("too many pairings"), "the server refused: too many pairings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.set_handler("pairOpen", [&](const json::Value&) { return row.answer; });
    auto opened = pair_open(client(), "code", link::LinkPassword::code("000000"));
    if (row.error.empty()) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->attempt, "at-9");
      // A fresh opening leaves the later stages unset; await_new_device_hello fills them in.
      EXPECT_FALSE(opened->joined || opened->channel || opened->candidate);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().to_string(), row.error);
    }
  }
  EXPECT_EQ(*relay_.requests_of("pairOpen").back().find("pairing"), json::Value("code"));
}

// The row with a trailing full stop differs from the accepted text by one character. It shows that
// the refusal is compared whole, not by its beginning.
TEST_F(PairingOps, EndCountsAForgottenPairingAsEnded) {
  struct Row {
    const char* name;
    std::string answer;
    bool ok;
  };
  const Row rows[] = {
      {"ended", R"("ok":{})", true},
      {"no such pairing", refused_with("no such pairing"), true},
      {"another refusal", refused_with("no such pairing."), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.set_handler("pairEnd", [&](const json::Value&) { return row.answer; });
    auto ended = pair_end(client(), "code", "at-1");
    EXPECT_EQ(ended.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(ended.error(), NetError::refused("no such pairing."));
    }
  }
  relay_.set_handler("pairEnd", [](const json::Value&) { return std::string(R"("ok":{})"); });
  // Its notices still queued go with it, also after a refusal; others stay.
  for (const char* answer : {R"("ok":{})", R"("err":"not yours")"}) {
    SCOPED_TRACE(answer);
    const std::string body = answer;
    relay_.set_handler("pairEnd", [body](const json::Value&) { return body; });
    // Of the four queued events, two are for "code" and "at-1" and must go. The Work event and the
    // notice of attempt "at-0" must stay, in their old order. The result of pair_end is dropped on
    // purpose, because one of the two answers is a refusal and the clearing has to happen either
    // way.
    EventQueue& events = client().events();
    events.clear();
    events.push_back(pair_event(PairJoined{}));
    events.push_back(event::Work{});
    events.push_back(pair_event(PairBytes{{1}}, "at-0"));
    events.push_back(pair_event(PairBytes{{2}}));
    (void)pair_end(client(), "code", "at-1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<event::Work>(events[0]));
    EXPECT_EQ(std::get<event::Pair>(events[1]).attempt, "at-0");
  }
  relay_.set_handler("pairEnd", [](const json::Value&) { return std::string(R"("ok":{})"); });
  ASSERT_TRUE(pair_end(client(), "code", "at-1", "wrong code"));
  EXPECT_EQ(*relay_.requests_of("pairEnd").back().find("reason"), json::Value("wrong code"));
  // front() is the very first pairEnd of the test, sent without a reason. The member must then be
  // absent altogether, not present as null or empty text.
  EXPECT_EQ(relay_.requests_of("pairEnd").front().find("reason"), nullptr);
}

// Sealing takes counter 0 for the approving message and moves send_counter to 1 before the relay
// refuses. The ready message is then sealed under 1. Reusing 0 would seal two different messages
// under the same counter.
TEST_F(PairingOps, AFailedSealedSendStillUsesUpItsCounter) {
  PairedChannels c = paired_channels();
  relay_.set_handler("pairSend", [](const json::Value&) { return refused_with("no such pairing"); });
  auto sent = send_sealed_to_pairing(client(), "code", "at-1", c.e, link::approving_message());
  EXPECT_EQ(sent.error(), NetError::refused("no such pairing"));
  EXPECT_EQ(c.e.send_counter, 1u);
  relay_.set_handler("pairSend", [](const json::Value&) { return std::string(R"("ok":{})"); });
  ASSERT_TRUE(send_sealed_to_pairing(client(), "code", "at-1", c.e, link::ready_message()));
  const Bytes second = *base64_decode(*relay_.requests_of("pairSend").back().find("bytes")->if_string());
  // The first was never opened: the second only opens under counter 1.
  EXPECT_FALSE(link::open_link_message(c.n, second));
  // Set by hand to stand where a receiver would be after opening the lost message. The same bytes
  // that failed under counter 0 now open, so the counter alone made the difference.
  c.n.receive_counter = 1;
  EXPECT_EQ(*link::open_link_message(c.n, second), link::ready_message());
}

// Two foreign events stand ahead of the wanted ones, so taking the head of the queue would fail.
// The calls must search past them, return bytes 1 and then 2, and leave the foreign events where
// they were.
TEST_F(PairingOps, NextNoticeTakesOnlyItsOwnPairingAndAttemptOldestFirst) {
  EventQueue& events = client().events();
  events.push_back(event::Work{});
  events.push_back(pair_event(PairJoined{}, "at-0"));
  events.push_back(pair_event(PairBytes{{1}}));
  events.push_back(pair_event(PairBytes{{2}}));
  auto first = next_pair_notice(client(), "code", "at-1", std::chrono::seconds(0));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, PairSignal(PairBytes{{1}}));
  // A matching event is taken even from a dead connection.
  client().mark_dead();
  auto second = next_pair_notice(client(), "code", "at-1", std::chrono::seconds(0));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, PairSignal(PairBytes{{2}}));
  // Nothing matches any more, so the call now has to turn to the connection, and only here does
  // its dead state show. The order, queue first and connection second, is what lets a notice that
  // already arrived be used.
  auto dead = next_pair_notice(client(), "code", "at-1", std::chrono::seconds(0));
  EXPECT_EQ(dead.error(), NetError::message("the connection is dead; call reconnect"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], RelayEvent(event::Work{}));
  EXPECT_EQ(events[1], RelayEvent(pair_event(PairJoined{}, "at-0")));
}

TEST_F(PairingOps, NothingQueuedAndNoTimeLeftIsNothingYet) {
  auto none = next_pair_notice(client(), "code", "at-1", std::chrono::seconds(0));
  // The outer result holds a value and the inner optional is empty: running out of time is not an
  // error, and callers have to tell the two apart.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Each row ends in an error that depends on how far the pairing has come. With a budget of zero,
// the queued notices alone must decide it. In "joined twice" the first notice changes the phase
// and the second is then out of place. In the last row the pairing is joined but has no channel,
// so the 32 bytes are read as an exchange message and fail on their length.
TEST_F(PairingOps, HelloWaitPhases) {
  struct Row {
    const char* name;
    bool joined;
    std::vector<PairSignal> queued;
    std::string error;
  };
  const Row rows[] = {
      {"bytes before joining",
       false,
       {PairBytes{{1}}},
       "the server sent something unexpected: the new device sent bytes before joining"},
      {"ended before joining",
       false,
       {PairEnded{"gone"}},
       "the server refused: the pairing ended before the new device joined: gone"},
      {"joined twice",
       false,
       {PairJoined{}, PairJoined{}},
       "the server sent something unexpected: the new device joined the pairing twice"},
      {"ended after joining",
       true,
       {PairEnded{"the new device left"}},
       "the server refused: the pairing ended: the new device left"},
      {"a bad exchange message", true, {PairBytes{Bytes(32, 1)}}, "linking failed: invalid length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, a notice left unread by one row would be the first thing the next row reads,
    // as all rows use the same pairing and attempt.
    client().events().clear();
    OpenPairing pairing = opened_pairing();
    pairing.joined = row.joined;
    for (const PairSignal& signal : row.queued) client().events().push_back(pair_event(signal));
    auto outcome = await_new_device_hello(client(), pairing, std::chrono::seconds(0));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), row.error);
  }
}

// Runs the hello wait in two calls on the same pairing, as a caller with short budgets would. The
// first call takes the joining and the exchange message, the second takes the hello. What the
// first learned lives in the OpenPairing, which lets the second carry on.
TEST_F(PairingOps, ABudgetOfZeroStillActsOnQueuedNotices) {
  relay_.set_handler("lookup", [](const json::Value&) { return refused_with("no such device"); });
  OpenPairing pairing = opened_pairing();
  auto n = link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code("123456"), "code");
  client().events().push_back(pair_event(PairJoined{}));
  client().events().push_back(pair_event(PairBytes{n->first_message()}));
  auto outcome = await_new_device_hello(client(), pairing, std::chrono::seconds(0));
  ASSERT_TRUE(outcome);
  // Empty, not an error: the channel stands but no hello has come, so the caller simply waits
  // again.
  EXPECT_FALSE(*outcome);
  ASSERT_TRUE(pairing.joined && pairing.channel);
  // E's own message went out, and it agrees with N's side.
  const Bytes from_e = *base64_decode(*relay_.requests_of("pairSend").back().find("bytes")->if_string());
  // N's channel can only be built now, because it needs the message E sent during the first wait.
  // The hello sealed with it opens on E's side only if both sides came to the same keys.
  link::LinkChannel n_channel = *link::finish_link_handshake(std::move(*n), from_e);

  OpenPairing& p = pairing;
  const Bytes hello = link::seal_link_message(n_channel, link::hello_message(kNew, Bytes(32, 9), "Laptop"));
  client().events().push_back(pair_event(PairBytes{hello}));
  auto candidate = await_new_device_hello(client(), p, std::chrono::seconds(0));
  ASSERT_TRUE(candidate && *candidate);
  EXPECT_EQ(**candidate, (NewDeviceCandidate{kNew, Bytes(32, 9), "Laptop"}));
  // The hello was the first sealed message from N, so opening it moved the counter from 0 to 1.
  EXPECT_EQ(p.channel->receive_counter, 1u);
}

// One sealed hello given to a pairing whose channel is ready; the relay's
// directory has never heard of the identity.
class HelloChecks : public PairingOps {
 protected:
  // Takes any JSON value, so tests can also offer something that is no hello. It moves E's channel
  // out of `c` into the pairing and leaves c.n with the caller, who needs it to open a sealed
  // refusal. The lookup handler stays in place for later calls in the same test.
  expected<std::optional<NewDeviceCandidate>, NetError> offer(const json::Value& hello, PairedChannels& c,
                                                              OpenPairing& pairing) {
    relay_.set_handler("lookup", [](const json::Value&) { return refused_with("no such device"); });
    pairing.joined = true;
    pairing.channel = std::move(c.e);
    client().events().push_back(pair_event(PairBytes{link::seal_link_message(c.n, hello)}));
    return await_new_device_hello(client(), pairing, std::chrono::seconds(0));
  }
};

// Each row changes one field of an otherwise good hello, so the expected text names the check that
// refused it. An accepted hello must come back with its name untouched, as " word " with its outer
// spaces shows, and be stored in the pairing as well.
TEST_F(HelloChecks, NamesKeysAndIdentities) {
  const std::string key = hex_encode(Bytes(32, 0xAB));
  std::string upper = key;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Row {
    const char* name;
    std::string identity;
    std::string key;
    std::string device_name;
    std::string refusal;  // empty: accepted
  };
  // The key rows sit one byte either side of the right size: 62 hex characters are 31 bytes and 66
  // are 33. An upper-case key is accepted, so the comparison of digits does not depend on case.
  const Row rows[] = {
      {"64 characters", kNew, key, std::string(64, 'n'), ""},
      {"65 characters", kNew, key, std::string(65, 'n'),
       "the new device's name is missing, longer than 64 characters, or has control characters"},
      {"64 characters of two bytes each", kNew, key,
       [] {
         std::string s;
         // Each round adds one character of two bytes, so the name is 128 bytes long but still 64
         // characters. It is accepted, which shows that the limit counts characters and not bytes.
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }(),
       ""},
      {"spaces only", kNew, key, "   ",
       "the new device's name is missing, longer than 64 characters, or has control characters"},
      {"spaces around a word", kNew, key, " word ", ""},
      {"a tab", kNew, key, "a\tb",
       "the new device's name is missing, longer than 64 characters, or has control characters"},
      {"a C1 control", kNew, key, "a\xc2\x85z",
       "the new device's name is missing, longer than 64 characters, or has control characters"},
      {"an upper-case key", kNew, upper, "n", ""},
      {"62 hex characters", kNew, key.substr(2), "n",
       "the new device's signatureKey is not 64 hex characters"},
      {"66 hex characters", kNew, key + "ab", "n", "the new device's signatureKey is not 64 hex characters"},
      {"no slash", kP, key, "n", "the new device's identity is not a person/device name"},
      {"another person", testing::kQ + "/laptop", key, "n",
       "the new device named an identity of another person's account"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client().events().clear();
    PairedChannels c = paired_channels();
    OpenPairing pairing = opened_pairing();
    json::Value hello;
    hello.set("t", "hello");
    hello.set("identity", row.identity);
    hello.set("signatureKey", row.key);
    hello.set("name", row.device_name);
    // The relay keeps the requests of earlier rows, so the count is taken before the offer and
    // must grow by exactly one for a refused hello.
    const std::size_t ends = relay_.requests_of("pairEnd").size();
    auto outcome = offer(hello, c, pairing);
    if (row.refusal.empty()) {
      ASSERT_TRUE(outcome && *outcome) << (outcome ? "nothing" : outcome.error().to_string());
      EXPECT_EQ((*outcome)->name, row.device_name);
      EXPECT_EQ(pairing.candidate, **outcome);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), NetError::refused(row.refusal));
    // The channel is dropped after a refusal, so this pairing cannot go on to take another hello
    // over it.
    EXPECT_FALSE(pairing.channel);
    // The sealed refusal carries the same text, and the pairing is ended.
    const Bytes sealed = *base64_decode(*relay_.requests_of("pairSend").back().find("bytes")->if_string());
    // c.n has opened nothing yet, so this opens only if the refusal was the first message E sealed
    // on the channel.
    EXPECT_EQ(*link::open_link_message(c.n, sealed), link::refusal_message(row.refusal));
    EXPECT_EQ(relay_.requests_of("pairEnd").size(), ends + 1);
  }
}

TEST_F(HelloChecks, NotAHelloAndAHelloThatDoesNotOpen) {
  {
    PairedChannels c = paired_channels();
    OpenPairing pairing = opened_pairing();
    // An empty array has no members at all, while the next block offers an object that merely
    // lacks "t". Both get the same refusal, so neither shape may slip through or break the reading
    // of the type.
    auto outcome = offer(json::Value(json::Array{}), c, pairing);
    EXPECT_EQ(outcome.error(), NetError::refused("the new device did not send a hello"));
  }
  {
    PairedChannels c = paired_channels();
    OpenPairing pairing = opened_pairing();
    json::Value missing_t;
    missing_t.set("identity", kNew);
    auto outcome = offer(missing_t, c, pairing);
    EXPECT_EQ(outcome.error(), NetError::refused("the new device did not send a hello"));
  }
  // A changed byte: the pairing ends with "wrong code" and nothing sealed.
  const std::size_t sends = relay_.requests_of("pairSend").size();
  PairedChannels d = paired_channels();
  OpenPairing wrong = opened_pairing();
  wrong.joined = true;
  wrong.channel = std::move(d.e);
  Bytes sealed = link::seal_link_message(d.n, link::hello_message(kNew, Bytes(32, 1), "n"));
  // Flips one bit of the sealed bytes, which is why this case seals the hello itself instead of
  // going through offer().
  sealed[0] ^= 1;
  client().events().push_back(pair_event(PairBytes{sealed}));
  auto tampered = await_new_device_hello(client(), wrong, std::chrono::seconds(0));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().link_error()->kind(), LinkError::Kind::WrongCodeOrTampered);
  EXPECT_EQ(*relay_.requests_of("pairEnd").back().find("reason"), json::Value("wrong code"));
  EXPECT_EQ(relay_.requests_of("pairSend").size(), sends);
}

// Follows one approval from start to end on a store with no rooms. c.n opens every message in the
// order it was sent, since its counter moves with each one: approving, account, and at the end
// done.
TEST_F(PairingOps, ApprovalNeedsTheWaitFirstAndHandsOverAnEmptyAccount) {
  OpenPairing fresh = opened_pairing();
  // A pairing that has neither channel nor candidate is turned away with a message that names the
  // missing call, before anything is sent to the new device.
  EXPECT_EQ(begin_approval(client(), fresh).error(), NetError::message("call link_wait before link_approve"));
  EXPECT_TRUE(relay_.requests().empty() || relay_.requests_of("pairSend").empty());

  PairedChannels c = paired_channels();
  OpenPairing pairing = joined_pairing(c);
  ASSERT_TRUE(begin_approval(client(), pairing));
  EXPECT_EQ(client().vouched_keys.at(kNew).key, Bytes(32, 5));
  const auto publish = relay_.requests_of("publishDevice");
  ASSERT_EQ(publish.size(), 1u);
  EXPECT_EQ(*publish[0].find("identity"), json::Value(kNew));
  // The published vouch is checked against the account's public key and the candidate's 32-byte
  // key, so it must be made for exactly the key that came in the hello.
  EXPECT_TRUE(verify_device_vouch(*store::account_public_key(relay_.store()).value(), Bytes(32, 5),
                                  *hex_decode(*publish[0].find("vouch")->if_string())));

  const auto sent = relay_.requests_of("pairSend");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*link::open_link_message(c.n, *base64_decode(*sent[0].find("bytes")->if_string())),
            link::approving_message());
  auto account = link::read_account_wait(
      *link::open_link_message(c.n, *base64_decode(*sent[1].find("bytes")->if_string())));
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->key_pair, *store::account_key_pair(relay_.store()));
  EXPECT_EQ((*account)->rooms, 0u);

  client().events().push_back(pair_event(PairBytes{link::seal_link_message(c.n, link::ready_message())}));
  auto ready = await_ready(client(), pairing, std::chrono::seconds(0));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  ASSERT_TRUE(finish_approval(client(), pairing));
  const auto all = relay_.requests_of("pairSend");
  // With no room to hand over, done carries a count of 0, and no blobStart was requested.
  EXPECT_EQ(*link::open_link_message(c.n, *base64_decode(*all.back().find("bytes")->if_string())),
            link::done_message(0, nullptr));
  EXPECT_EQ(relay_.requests_of("pairEnd").size(), 1u);
  EXPECT_TRUE(relay_.requests_of("blobStart").empty());
}

// begin_approval fixes the deadline on the client's clock, 300 seconds ahead, so the clock must be
// moved after that call. At 299 seconds a queued ready is in time. At exactly 300 an empty queue
// is a timeout, yet a ready that already lies in the queue still counts, because the queue is
// looked at before the deadline.
TEST_F(PairingOps, ReadyWaitDeadlineFollowsTheClientsClock) {
  struct Row {
    const char* name;
    std::chrono::seconds advance;
    bool ready_queued;
    std::optional<NetError> error;  // none: ready
  };
  const Row rows[] = {
      {"ready just before the deadline", std::chrono::seconds(299), true, std::nullopt},
      {"ready queued, read after the deadline", std::chrono::seconds(300), true, std::nullopt},
      {"nothing by the deadline", std::chrono::seconds(300), false,
       NetError::timeout("the other device did not finish linking within 5 minutes")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an empty queue and channels of its own, since a ready sealed for one pair of
    // channels would not open in another.
    client().events().clear();
    PairedChannels c = paired_channels();
    OpenPairing pairing = joined_pairing(c);
    ASSERT_TRUE(begin_approval(client(), pairing));
    relay_.clock().advance(row.advance);
    if (row.ready_queued) {
      client().events().push_back(pair_event(PairBytes{link::seal_link_message(c.n, link::ready_message())}));
    }
    auto ready = await_ready(client(), pairing, std::chrono::seconds(0));
    if (row.error) {
      EXPECT_EQ(ready.error(), *row.error);
    } else {
      ASSERT_TRUE(ready) << ready.error().to_string();
      EXPECT_TRUE(*ready);
    }
  }
}

// The approving message has to go out before the new device is published. If the relay refuses it,
// the approval stops there, and the error says that nothing was published and keeps the relay's
// own text in brackets.
TEST_F(PairingOps, ApprovingThatCannotBeSentPublishesNothing) {
  relay_.set_handler("pairSend", [](const json::Value&) { return refused_with("no such pairing"); });
  PairedChannels c = paired_channels();
  OpenPairing pairing = opened_pairing();
  pairing.channel = std::move(c.e);
  pairing.candidate = NewDeviceCandidate{kNew, Bytes(32, 5), "n"};
  EXPECT_EQ(begin_approval(client(), pairing).error(),
            NetError::refused(
                "the new device is gone; nothing was published (the server refused: no such pairing)"));
  EXPECT_TRUE(relay_.requests_of("publishDevice").empty());
}

// A client over a stand-in store that holds no identity's database: any
// read of the store fails, so a hello accepted here read nothing of it.
TEST(HelloWithoutStore, ANewIdentityIsAcceptedWithoutReadingTheStore) {
  scripted::FakeRelay::Script script;
  // Answers each request with an empty ok, except lookup. There, only the identity ending in
  // "/listed" has a directory entry; any other is refused as unknown, which is what makes it new.
  script.on_request = [](const json::Value& request) -> std::vector<scripted::Reply> {
    const std::string op = scripted::op_of(request);
    std::string rest = R"("ok":{})";
    if (op == "lookup") {
      const bool listed = *request.find("identity")->if_string() == kP + "/listed";
      rest = listed ? R"("ok":{"signatureKey":"0a","vouch":"0b","accountKey":"0c","nickname":"ann.042"})"
                    : refused_with("no such device");
    }
    return {scripted::text(scripted::answer_of(request, rest))};
  };
  scripted::FakeRelay relay(std::move(script));
  auto client = RelayClient::create(
      std::make_unique<live::DeviceStore>(live::Device{kOwn, crypto::ed25519_from_seed(Bytes(32, 3))}),
      relay.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->connect());
  // Both hellos are well formed and differ only in their identity, so the directory's answer alone
  // decides whether the store is needed.
  for (const std::string& identity : {kNew, kP + "/listed"}) {
    SCOPED_TRACE(identity);
    PairedChannels c = paired_channels();
    OpenPairing pairing = opened_pairing();
    pairing.joined = true;
    pairing.channel = std::move(c.e);
    client->events().push_back(pair_event(
        PairBytes{link::seal_link_message(c.n, link::hello_message(identity, Bytes(32, 4), "n"))}));
    auto outcome = await_new_device_hello(*client, pairing, std::chrono::seconds(0));
    if (identity == kNew) {
      ASSERT_TRUE(outcome && *outcome);
      EXPECT_EQ((*outcome)->identity, kNew);
    } else {
      // A listed identity is checked against the store.
      ASSERT_FALSE(outcome);
      // The kind is Message, not the Refused that a failed hello check gives, so the error came
      // from reading the store and not from judging the hello.
      EXPECT_EQ(outcome.error().kind(), NetError::Kind::Message);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::net
