// The connection and the client against a small in-test relay that speaks the
// relay's WebSocket protocol and can be told to misbehave.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "core/net/client.h"
#include "core/net/fixtures/scripted_relay.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {
namespace {

// Person part of 32 hex digits, a slash and a device name, 46 bytes together. The handshake test
// counts on that length when it checks the size of the signed text.
constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef/laptop-a1b2c3";

using namespace scripted;

// Stands in for the client's store. It signs with a key made afresh for each instance and writes
// every draft call down as a line of text, so a test can compare both the calls and their order.
class FakeStore final : public ClientStore {
 public:
  crypto::Ed25519KeyPair key = *crypto::ed25519_generate();
  // Tests may reset this to play a store without an identity. Signing dereferences it unchecked,
  // so connect has to stop before the challenge when it is empty.
  std::optional<std::string> identity = kIdentity;
  std::vector<std::string> drafts;

  expected<std::optional<std::string>, store::StoreError> own_identity() override { return identity; }
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(
      BytesView nonce) override {
    // The text to sign is built from the identity and the raw nonce, and building it fails for a
    // nonce of the wrong length. That failure goes out as a store error, which is why the short
    // nonce row below expects the "store:" prefix.
    auto text = connect_challenge_text(*identity, nonce);
    if (!text) return unexpected(store::StoreError::db(text.error()));
    auto sig = crypto::ed25519_sign(key.seed, *text);
    if (!sig) return unexpected(store::StoreError::db(std::string(crypto::error_text(sig.error()))));
    return std::pair{*identity, std::move(*sig)};
  }
  expected<void, store::StoreError> claim_draft(std::string_view draft, bool, std::int64_t) override {
    drafts.push_back("claimed " + std::string(draft));
    return {};
  }
  expected<void, store::StoreError> link_draft_to_post(std::string_view draft, std::string_view post, bool,
                                                       std::int64_t) override {
    drafts.push_back("linked " + std::string(draft) + " " + std::string(post));
    return {};
  }
};

// The challenge and ready limits are short because some tests wait them out in full. The open and
// answer limits stay at 5 s so that a slow machine does not fail tests that expect success. Error
// texts name fixed times such as 10 s or 30 s whatever is set here.
ConnectionLimits quick_limits() {
  ConnectionLimits l;
  l.open = std::chrono::seconds(5);
  l.challenge = std::chrono::milliseconds(300);
  l.ready = std::chrono::milliseconds(300);
  l.answer = std::chrono::seconds(5);
  l.ping_period = std::chrono::hours(1);  // no keep-alive unless a test asks for it
  return l;
}

// Builds a client that is not connected yet; each test calls connect itself. The pointer given
// through store_out is borrowed: the client owns the store, so it must not be used after the
// client is gone.
RelayClient make_client(const FakeRelay& relay, ConnectionLimits limits = quick_limits(),
                        FakeStore** store_out = nullptr) {
  auto store = std::make_unique<FakeStore>();
  if (store_out) *store_out = store.get();
  // The two extra slashes are there to be stripped: the handshake test expects server() to equal
  // the bare address again.
  auto client = RelayClient::create(std::move(store), relay.address() + "//", {limits, &system_clock()});
  EXPECT_TRUE(client);
  return std::move(*client);
}

// Answers every request with {"t":"re","id":n,"ok":{"op":t}}.
std::vector<Reply> echo(const json::Value& request) {
  json::Value answer;
  answer.set("t", "re");
  // The id is copied back as it came, since the client matches an answer to its request by that
  // number. The request must carry both id and t, because neither lookup is checked.
  answer.set("id", *request.find("id"));
  json::Value ok;
  ok.set("op", *request.find("t"));
  answer.set("ok", std::move(ok));
  return {text(json::write(answer))};
}

TEST(NetConnection, HandshakeProvesTheIdentity) {
  // The relay is declared before the client here and in the other tests, so the client is
  // destroyed first and does not outlive the server it talks to.
  FakeRelay relay({.on_request = echo});
  FakeStore* store = nullptr;
  RelayClient client = make_client(relay, quick_limits(), &store);
  EXPECT_EQ(client.server(), relay.address());
  ASSERT_TRUE(client.needs_reconnect());
  auto connected = client.connect();
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_FALSE(client.needs_reconnect());

  const FakeRelay::Seen seen = relay.seen();
  // The identity's slash stands in the query as it is, without percent-encoding.
  EXPECT_EQ(seen.target, std::string("/connect?identity=") + kIdentity);
  EXPECT_EQ(seen.protocol_header, "1");
  EXPECT_EQ(seen.user_agent, "");
  // The hello: keys in byte order, one proof, signed over the raw nonce.
  auto hello = json::parse(seen.hello);
  ASSERT_TRUE(hello);
  // The key differs on each run, so the signature cannot be written down as a constant. It is
  // taken out of the received hello to rebuild the exact expected text, and its validity is
  // checked separately at the end.
  const std::string sig = *hello->find("proofs")->if_array()->at(0).find("sig")->if_string();
  EXPECT_EQ(seen.hello, std::string(R"({"proofs":[{"identity":")") + kIdentity + R"(","sig":")" + sig +
                            R"("}],"t":"hello"})");
  const Bytes signed_text = *connect_challenge_text(kIdentity, *hex_decode(kNonceHex));
  // With the 46-byte identity this comes to 19 + 46 + 1 + 32 = 98 bytes. The nonce counts 32, so
  // it is signed as decoded bytes and not as its 64 hex digits.
  EXPECT_EQ(signed_text.size(), 19u + std::string_view(kIdentity).size() + 1 + 32);
  EXPECT_TRUE(crypto::ed25519_verify(store->key.public_key, signed_text, *hex_decode(sig)));
}

TEST(NetConnection, HandshakeFailures) {
  using Script = FakeRelay::Script;
  // 32 hex digits decode to 16 bytes: valid hex, so this passes the client's hex check and is
  // turned down only when the store builds the text to sign.
  const std::string challenge16 = R"({"t":"challenge","nonce":")" + std::string(32, 'b') + R"("})";
  // One way for connect to fail. The script tells the relay where to misbehave, and want is the
  // whole error text, compared exactly.
  struct Row {
    const char* name;
    Script script;
    std::string want;
  };
  std::vector<Row> rows;
  rows.push_back({"refused with a JSON error",
                  Script{.refuse = std::pair{403u, std::string(R"({"error":"go away"})")}},
                  "the server refused the connection (403): go away"});
  // When the body has both members, refused is shown and error is ignored, whatever their order.
  rows.push_back({"refused, refused wins",
                  Script{.refuse = std::pair{403u, std::string(R"({"error":"a","refused":"b"})")}},
                  "the server refused the connection (403): b"});
  rows.push_back({"refused without body", Script{.refuse = std::pair{500u, std::string()}},
                  "the server refused the connection (500): the server gave no reason"});
  // A body that is not JSON is shown as plain text, without the blank lines and spaces around it.
  rows.push_back({"refused with blank lines",
                  Script{.refuse = std::pair{503u, std::string("\n  busy now \n\n")}},
                  "the server refused the connection (503): busy now"});
  // Status 426 gets its own wording, because the user can act on it by updating; the number is
  // left out of the text.
  rows.push_back({"old protocol",
                  Script{.refuse = std::pair{426u, std::string(R"({"error":"protocol 2 needed"})")}},
                  "update nolvane: protocol 2 needed"});
  rows.push_back(
      {"notice first", Script{.first = {text(R"({"t":"new","room":"r","upTo":1})")}},
       R"(the server sent something unexpected: the server did not send a challenge first: {"t":"new","room":"r","upTo":1})"});
  rows.push_back({"no nonce", Script{.first = {text(R"({"t":"challenge","nonce":5})")}},
                  "the server sent something unexpected: the challenge has no nonce"});
  // An odd number of digits and a pair of letters outside hex are two different decoding failures
  // that share one message.
  rows.push_back({"odd nonce", Script{.first = {text(R"({"t":"challenge","nonce":"abc"})")}},
                  "the server sent something unexpected: the challenge's nonce is not hex"});
  rows.push_back({"nonce not hex", Script{.first = {text(R"({"t":"challenge","nonce":"zz"})")}},
                  "the server sent something unexpected: the challenge's nonce is not hex"});
  rows.push_back({"short nonce", Script{.first = {text(challenge16)}}, "store: a nonce is 32 bytes, not 16"});
  rows.push_back({"binary first", Script{.first = {{Reply::Binary, "x", 0}}},
                  "the server sent something unexpected: a binary frame"});
  // With nothing to send first, the relay stays silent and the client runs into its 300 ms
  // challenge limit. The 10 s in the message is fixed text, not the limit in force.
  rows.push_back({"no challenge", Script{.first = {}}, "the server did not send a challenge within 10 s"});
  rows.push_back({"no ready", Script{.send_ready = false}, "the server did not answer ready within 10 s"});
  // Close code 4401 is read as an unknown device. The next row closes with 4400 at the same point
  // and gets the general wording with the number in it.
  rows.push_back({"unknown device", Script{.before_ready = {close_with(4401, "no such device")}},
                  "this device is not known to nolvane: no such device"});
  rows.push_back({"other close", Script{.before_ready = {close_with(4400, "bad hello")}},
                  "the server closed the connection (4400): bad hello"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Moving the script out leaves the row's name and want intact, and those are all that is read
    // from it afterwards.
    FakeRelay relay(std::move(row.script));
    RelayClient client = make_client(relay);
    auto r = client.connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.want);
    EXPECT_TRUE(client.needs_reconnect());
    // A failed handshake leaves the client as if it had not connected at all: the error is "not
    // connected" and not "the connection is dead", which is kept for a connection that once
    // worked.
    EXPECT_EQ(client.check_connected().error().to_string(), "not connected; call connect first");
  }
}

TEST(NetConnection, FramesBeforeReadyAreDropped) {
  // Setting first replaces the relay's usual opening, so the challenge has to be listed here by
  // hand after the stray pong. The bare word pong is not JSON, yet it must not upset the
  // handshake.
  FakeRelay relay({.first = {text("pong"), text(R"({"t":"challenge","nonce":")" + kNonceHex + R"("})")},
                   .before_ready = {text("pong"), text(R"({"t":"new","room":"r","upTo":3})")},
                   .on_request = echo});
  RelayClient client = make_client(relay);
  ASSERT_TRUE(client.connect());
  // A request that succeeds shows the connection is in step after the dropped frames; the empty
  // queue then shows that the early notice for room r was not kept for later.
  auto a = client.request("ping-op", json::Value(json::Object{}));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(client.events().empty());
}

// A parked request's answer is kept for its caller whoever reads it off the
// connection, and one forgotten is dropped when it comes; neither becomes an
// event. Without an answer the time limit, or the connection's end, fails it.
TEST(NetConnection, AParkedRequestsAnswerIsKeptForItsCallerOrDropped) {
  FakeRelay relay({.on_request = [](const json::Value& req) {
    // An empty reply list means the relay says nothing, so this request stays open until its limit
    // or the end of the connection.
    if (*req.find("t")->if_string() == "silent") return std::vector<Reply>{};
    return echo(req);
  }});
  ConnectionLimits limits = quick_limits();
  // Short enough to wait out: the silent request below is asked for again after 400 ms, which is
  // past this limit.
  limits.answer = std::chrono::milliseconds(300);
  RelayClient client = make_client(relay, limits);
  EXPECT_EQ(client.send_parked("pairEnd", json::Object{}).error().to_string(),
            "not connected; call connect first");
  ASSERT_TRUE(client.connect());

  auto kept = client.send_parked("pairEnd", json::Object{});
  auto dropped = client.send_parked("forgotten", json::Object{});
  ASSERT_TRUE(kept && dropped);
  // Forgetting comes before anything reads the connection. The answer is still on its way and has
  // to be recognised and thrown away when it comes, not queued as a stray.
  client.forget_parked(*dropped);
  // A request in between reads both answers off the connection.
  ASSERT_TRUE(client.request("between", json::Object{}));
  auto answer = client.parked_answer(*kept);
  // Two layers are checked: the outer one fails on an error, and the inner one is empty while the
  // answer is still outstanding.
  ASSERT_TRUE(answer && *answer) << (answer ? "no answer yet" : answer.error().to_string());
  EXPECT_EQ(json::write((*answer)->ok), R"({"op":"pairEnd"})");
  EXPECT_EQ(client.pending_events(), std::vector<std::string>{});

  auto silent = client.send_parked("silent", json::Object{});
  ASSERT_TRUE(silent);
  // Within the limit, a missing answer is no error: the call succeeds with an empty value, and the
  // caller may ask again.
  auto waiting = client.parked_answer(*silent);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(client.parked_answer(*silent).error().to_string(),
            "the server did not answer silent within 30 s");

  auto cut = client.send_parked("silent", json::Object{});
  ASSERT_TRUE(cut);
  // The connection is dropped right after sending, well inside the 300 ms, so the error must name
  // the ended connection and not the time limit.
  client.drop_connection();
  EXPECT_EQ(client.parked_answer(*cut).error().to_string(), "the connection ended; call reconnect");
}

TEST(NetConnection, RequestsAreNumberedAndMatchedWhileNoticesInterleave) {
  // Each request gets five frames, and only the last one answers it. For id 1 the strays carry the
  // text "1" and the number 101, so matching must compare both the type and the value of the id.
  // The other four frames each leave one event.
  FakeRelay relay({.on_request = [](const json::Value& req) {
    const std::uint64_t id = *req.find("id")->if_unsigned();
    return std::vector<Reply>{
        text(R"({"t":"new","room":"r1","upTo":17})"),
        text(R"({"t":"re","id":")" + std::to_string(id) + R"(","ok":1})"),  // id as text: not the answer
        text(R"({"t":"re","id":)" + std::to_string(id + 100) + R"(,"ok":2})"),
        text(R"({"t":"new","room":"r2","upTo":-1})"),
        text(R"({"t":"re","id":)" + std::to_string(id) + R"(,"ok":{"n":)" + std::to_string(id) + "}}"),
    };
  }});
  RelayClient client = make_client(relay);
  EXPECT_EQ(client.request("read", json::Value()).error().to_string(), "not connected; call connect first");
  // A request refused for want of a connection uses up no number. The counter holds the last
  // number given out, so the first real request gets 1.
  EXPECT_EQ(client.next_id(), 0u);
  ASSERT_TRUE(client.connect());

  json::Value body;
  body.set("room", "r1");
  body.set("from", 4);
  // The caller's own t and id must lose to the client's: the relay sees "read" and 1, not "wrong"
  // and 99.
  body.set("t", "wrong");
  body.set("id", 99);
  auto a = client.request("read", body);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(json::write(a->ok), R"({"n":1})");
  EXPECT_EQ(relay.seen().requests.at(0), R"({"from":4,"id":1,"room":"r1","t":"read"})");

  // The notices and the stray answers became events, in order.
  ASSERT_EQ(client.events().size(), 4u);
  EXPECT_TRUE(client.events()[0] == RelayEvent(event::New{"r1", 17}));
  EXPECT_TRUE(client.has_events());
  // Reading the errors takes them out of the queue. Of the four events three are errors, so one is
  // left, the notice for r1.
  const std::vector<std::string> errors = client.pending_events();
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "the server sent something unexpected: a notice of an unknown kind \"re\"",
                        "the server sent something unexpected: a notice of an unknown kind \"re\"",
                        "the server sent something unexpected: an answer has no whole number upTo",
                    }));
  EXPECT_EQ(client.events().size(), 1u);

  // Numbers go on across a reconnect, and wrap past 0.
  ASSERT_TRUE(client.request("x", json::Value()));
  // One event was left and this request added four more, which makes five.
  EXPECT_EQ(client.events().size(), 5u);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.events().size(), 5u);  // the queue survives the reconnect
  ASSERT_TRUE(client.request("x", json::Value()));
  EXPECT_EQ(client.next_id(), 3u);
  // One past the largest value would be 0, which is skipped, so the next request gets 1.
  client.set_next_id(UINT64_MAX);
  auto wrapped = client.request("x", json::Value());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->id, 1u);
}

TEST(NetConnection, AnswerLimitIsTheRequestsDeadline) {
  FakeRelay relay({.on_request = [](const json::Value&) {
    // Notices keep coming, but no answer.
    return std::vector<Reply>{text(R"({"t":"work"})")};
  }});
  ConnectionLimits limits = quick_limits();
  // Kept short because the test waits it out. The work notice arrives meanwhile and must neither
  // count as the answer nor stop the wait.
  limits.answer = std::chrono::milliseconds(200);
  RelayClient client = make_client(relay, limits);
  ASSERT_TRUE(client.connect());
  auto a = client.request("slow", json::Value());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), NetError::timeout("the server did not answer slow within 30 s"));
  EXPECT_FALSE(client.needs_reconnect());  // a late answer is no sign of a dead connection
  // The notice read during the failed wait is still in the queue for its own reader.
  EXPECT_EQ(client.take_events().size(), 1u);
}

TEST(NetConnection, CloseWhileWaitingGivesItsCodeAndReason) {
  FakeRelay relay({.on_request = [](const json::Value&) {
    return std::vector<Reply>{close_with(4401, "removed device")};
  }});
  RelayClient client = make_client(relay);
  ASSERT_TRUE(client.connect());
  auto a = client.request("read", json::Value());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "this device is not known to nolvane: removed device");
  // The code stays available as a number beside the text, so callers can tell an unknown device
  // without comparing strings.
  EXPECT_EQ(a.error().close_code(), std::optional<std::uint16_t>(4401));
  // The End that follows marks the connection dead; no event for it.
  for (int i = 0; i < 200 && !client.needs_reconnect(); ++i) {
    client.drain_incoming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(client.needs_reconnect());
  EXPECT_TRUE(client.pending_events().empty());
  EXPECT_EQ(client.request("read", json::Value()).error().to_string(),
            "the connection is dead; call reconnect");
  EXPECT_EQ(client.send_text("x").error().to_string(), "the connection is dead; call reconnect");
}

TEST(NetConnection, BadFramesEndTheReader) {
  struct Row {
    const char* name;
    Reply reply;
    std::string want;
  };
  // An empty want means that the frame is valid JSON and the request must still succeed. "Pong"
  // with a capital is neither the keep-alive answer nor JSON, so it ends the connection.
  const Row rows[] = {
      {"binary", binary("{}"), "the connection failed: a binary frame"},
      {"not JSON", text("Pong"), "the connection failed: a frame that is not JSON: "},
      {"quoted pong is JSON, not a pong", text("\"pong\""), ""},
      {"number is a message", text("5"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRelay relay({.on_request = [&](const json::Value& req) {
      auto answer = echo(req);
      // The odd frame goes in front of the real answer, so the client meets it while the request
      // is still waiting.
      answer.insert(answer.begin(), row.reply);
      return answer;
    }});
    RelayClient client = make_client(relay);
    ASSERT_TRUE(client.connect());
    auto a = client.request("x", json::Value());
    if (row.want.empty()) {
      EXPECT_TRUE(a);
      EXPECT_EQ(client.pending_events().size(), 1u);  // read as a notice of an unknown kind
    } else {
      ASSERT_FALSE(a);
      // Only the start is compared, because the JSON parser's own message follows the colon.
      EXPECT_TRUE(a.error().to_string().starts_with(row.want)) << a.error().to_string();
      EXPECT_TRUE(client.needs_reconnect());
    }
  }
}

TEST(NetConnection, KeepAliveAnsweredStaysAlive) {
  FakeRelay relay({.on_request = echo});
  ConnectionLimits limits = quick_limits();
  limits.ping_period = std::chrono::milliseconds(20);
  // Pings go out every 20 ms, but a pong may take 5 s, so a busy machine does not make a live
  // connection look dead.
  limits.pong = std::chrono::seconds(5);
  RelayClient client = make_client(relay, limits);
  ASSERT_TRUE(client.connect());
  // Waiting for three pings shows that the keep-alive goes on after answered rounds and does not
  // stop at the first.
  ASSERT_TRUE(relay.wait_until([](const FakeRelay::Seen& s) { return s.pings >= 3; }));
  EXPECT_FALSE(client.needs_reconnect());
  auto a = client.request("x", json::Value());
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(client.pending_events().empty());
}

TEST(NetConnection, MissedPongMakesTheConnectionDead) {
  FakeRelay relay({.answer_pings = false});  // requests are never answered either
  ConnectionLimits limits = quick_limits();
  limits.ping_period = std::chrono::milliseconds(20);
  // Death is due some 70 ms after connecting, far below the 5 s answer limit. The waiting request
  // must therefore fail with the keep-alive's error and not with its own timeout.
  limits.pong = std::chrono::milliseconds(50);
  RelayClient client = make_client(relay, limits);
  ASSERT_TRUE(client.connect());
  auto a = client.request("x", json::Value());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "the connection failed: no pong within 10 s; the connection is dead");
  EXPECT_TRUE(client.needs_reconnect());
  EXPECT_EQ(client.check_connected().error().to_string(), "the connection is dead; call reconnect");
}

TEST(NetConnection, EveryNoticeKindReachesTheQueue) {
  FakeRelay relay({.on_request = [](const json::Value& req) {
    std::vector<Reply> r = {
        text(R"({"t":"new","room":"r","upTo":1})"),
        text(R"({"t":"removals","room":"r"})"),
        text(R"({"t":"welcome","welcome":1,"room":"r","seq":2,"from":"p/d","bytes":"AQ=="})"),
        text(R"({"t":"rejoin","room":"r","identity":"p/d"})"),
        text(R"({"t":"deleted","room":"r"})"),
        text(R"({"t":"settings","version":3})"),
        text(R"({"t":"draft","draft":"d1","version":4})"),
        text(R"({"t":"draftGone","posted":"m1","draft":"d2","version":5})"),
        text(R"({"t":"draftGone","discarded":true,"draft":"d3","version":6})"),
        text(R"({"t":"work"})"),
        text(R"({"t":"asked","kind":"files","refs":["f"],"id":"a","by":"p/d","room":"r"})"),
        text(R"({"t":"answered","kind":"history","from":1,"to":2,"id":"a","room":"r"})"),
        text(R"({"t":"pair","pairing":"code","attempt":"x","joined":true})"),
        text(R"({"t":"error","err":"relay trouble"})"),
        text(R"({"t":"welcome"})"),
        text(R"({"t":"mystery"})"),
    };
    // The answer goes last, so once the request returns, all 16 notices have been read and queued.
    auto answer = echo(req);
    r.insert(r.end(), answer.begin(), answer.end());
    return r;
  }});
  FakeStore* store = nullptr;
  RelayClient client = make_client(relay, quick_limits(), &store);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.request("x", json::Value()));
  EXPECT_EQ(client.events().size(), 16u);
  // The store is told while the notices are being read, before anyone takes the events: a posted
  // draft is linked to its post, a discarded one is claimed.
  EXPECT_EQ(store->drafts, (std::vector<std::string>{"linked d2 m1", "claimed d3"}));
  // Takes the pair event out by its code and attempt. That leaves 15, and the three errors taken
  // next leave 12.
  EXPECT_TRUE(take_queued_event(client.events(), "code", "x"));
  EXPECT_EQ(
      client.pending_events(),
      (std::vector<std::string>{
          "relay trouble", "the server sent something unexpected: an answer has no whole number welcome",
          "the server sent something unexpected: a notice of an unknown kind \"mystery\""}));
  const auto taken = client.take_events();
  // The draft, the two draftGone events and the work notice are taken, in their order of arrival.
  // Of the 12 events, 8 stay: the six that start a sync pass, and asked and answered.
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_TRUE(taken[0] == RelayEvent(event::Draft{"d1", 4}));
  EXPECT_TRUE(std::holds_alternative<event::Work>(taken[3]));
  EXPECT_EQ(client.events().size(), 8u);
  EXPECT_TRUE(client.has_events());
}

// The notices a sync pass acts on start one, whether or not the loop was
// woken for them; the rest wait for their own readers.
TEST(NetConnection, EachNoticeKindStartsAPassOrNot) {
  struct Row {
    const char* text;
    bool starts;
  };
  const Row rows[] = {
      {R"({"t":"new","room":"r","upTo":1})", true},
      {R"({"t":"removals","room":"r"})", true},
      {R"({"t":"welcome","welcome":1,"room":"r","seq":2,"from":"p/d","bytes":"AQ=="})", true},
      {R"({"t":"rejoin","room":"r","identity":"p/d"})", true},
      {R"({"t":"deleted","room":"r"})", true},
      {R"({"t":"settings","version":3})", true},
      {R"({"t":"draft","draft":"d1","version":4})", false},
      {R"({"t":"draftGone","draft":"d2","version":5})", false},
      {R"({"t":"work"})", false},
      {R"({"t":"asked","kind":"files","refs":["f"],"id":"a","by":"p/d","room":"r"})", false},
      {R"({"t":"answered","kind":"history","from":1,"to":2,"id":"a","room":"r"})", false},
      {R"({"t":"pair","pairing":"code","attempt":"x","joined":true})", false},
      {R"({"t":"error","err":"relay trouble"})", false},
  };
  FakeRelay relay({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    RelayClient client = make_client(relay);
    auto notice = json::parse(row.text);
    ASSERT_TRUE(notice);
    auto event = read_notice(*notice);
    ASSERT_TRUE(event) << event.error().to_string();
    // The event is put straight into the queue, so no connection is needed. Each row has a new
    // client, since an event left from an earlier row would change has_events.
    client.events().push_back(std::move(*event));
    EXPECT_EQ(client.has_events(), row.starts);
    // A pass that is started is woken for too.
    if (row.starts) {
      EXPECT_TRUE(notice_wakes_loop(*notice));
    }
  }
}

TEST(NetConnection, ClientWithoutConnection) {
  FakeRelay relay({});
  RelayClient client = make_client(relay);
  EXPECT_TRUE(client.needs_reconnect());
  // Without a connection the call must return at once; if it waited out its limit, the test would
  // hang for an hour.
  EXPECT_TRUE(std::holds_alternative<RelayClient::NoItem>(client.next_incoming(std::chrono::hours(1))));
  EXPECT_EQ(client.send_text("x").error().to_string(), "not connected; call connect first");
  client.mark_dead();  // nothing to mark
  EXPECT_TRUE(client.directory_refresh_due());
  EXPECT_TRUE(client.key_packages_due());
  // These are handed in directly, without a socket. A failure keeps its text, a close shows its
  // code in brackets only if it has one, and the end adds nothing, so four calls give three
  // errors.
  client.handle_notice(incoming::Failed{"the socket failed: reset"});
  client.handle_notice(incoming::Closed{std::nullopt, "the connection ended"});
  client.handle_notice(incoming::Closed{1000, "bye"});
  client.handle_notice(incoming::End{});
  EXPECT_EQ(client.pending_events(),
            (std::vector<std::string>{"the socket failed: reset",
                                      "the server closed the connection: the connection ended",
                                      "the server closed the connection (1000): bye"}));

  auto store = std::make_unique<FakeStore>();
  // The identity is cleared before the store is handed over. Creating a client still works; it is
  // connect that fails.
  store->identity.reset();
  auto nobody = RelayClient::create(std::move(store), relay.address());
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->connect().error().to_string(),
            "this store has no identity yet; make one before connecting");
}

TEST(NetConnection, IntoStoreStopsTheTasks) {
  FakeRelay relay({.on_request = echo});
  RelayClient client = make_client(relay);
  ASSERT_TRUE(client.connect());
  // Giving up the store consumes the client, so it is connected first to have something running to
  // stop. The store that comes back must still answer.
  std::unique_ptr<ClientStore> store = std::move(client).into_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*store->own_identity(), std::optional<std::string>(kIdentity));
}

}  // namespace
}  // namespace nolvane::core::net
