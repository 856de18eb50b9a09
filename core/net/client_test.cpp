/*
 * Tests the relay client from its pure text helpers up to a live connection. The first three tests
 * check address, handshake and error texts against exact strings, using tables or direct calls.
 * The hourly checks run on a hand-moved clock and a store without an identity, so no relay is
 * needed. The last test connects to a scripted relay with a store that can sign, leaves several
 * calls blocked on other threads, and checks that one shared stop ends them.
 */
#include "core/net/client.h"

#include <gtest/gtest.h>

#include <future>

#include "core/net/fixtures/scripted_relay.h"
#include "core/net/fixtures/silent_server.h"
#include "core/net/http.h"

namespace nolvane::core::net {
namespace {

TEST(NetClient, ServerAddressForms) {
  struct Row {
    const char* name;
    const char* address;
    const char* want;  // the normalized address, or the shown error
  };
  const Row rows[] = {
      {"loopback http", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"several slashes", "https://relay.example//", "https://relay.example"},
      {"host and slash", "https://relay.example/", "https://relay.example"},
      {"localhost", "http://localhost:9", "http://localhost:9"},
      {"ipv6 loopback", "http://[::1]:9/", "http://[::1]:9"},
      {"capital scheme", "HTTPS://relay.example",
       "the connection failed: the server address must start with http:// or https://, not "
       "HTTPS://relay.example"},
      {"empty", "", "the connection failed: the server address must start with http:// or https://, not "},
      {"bare http", "http://",
       "the connection failed: the server address must start with http:// or https://, not http:"},
      {"plain http elsewhere", "http://relay.example",
       "the connection failed: the server address must start with https:// unless the server is on this "
       "computer, "
       "not http://relay.example"},
      {"plain http to a lookalike", "http://127.0.0.1.example.com",
       "the connection failed: the server address must start with https:// unless the server is on this "
       "computer, "
       "not http://127.0.0.1.example.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = normalize_server_address(row.address);
    EXPECT_EQ(got ? *got : got.error().to_string(), row.want);
  }
}

TEST(NetClient, SocketAddressAndSignedText) {
  EXPECT_EQ(*websocket_base("https://r.example"), "wss://r.example");
  EXPECT_EQ(*websocket_base("http://x"), "ws://x");
  // One slash is too few: the scheme has to match in full before it is swapped for its WebSocket
  // form.
  EXPECT_EQ(websocket_base("https:/").error().to_string(),
            "the connection failed: the server address must start with http:// or https://, not https:/");
  // The slash and dots of the identity go into the query as they are, without percent-escapes.
  EXPECT_EQ(*relay_socket_address("https://r.example", "p/agent.0123456789ab.d"),
            "wss://r.example/connect?identity=p/agent.0123456789ab.d");

  const Bytes zeros(32, 0);
  auto text = connect_challenge_text("a/b", zeros);
  ASSERT_TRUE(text);
  // 19 bytes of "nolvane connect v1:", 3 of "a/b", 1 colon and the 32 raw nonce bytes make 55; the
  // first 23 are the readable part.
  EXPECT_EQ(text->size(), 55u);
  EXPECT_EQ(to_string(BytesView(*text).first(23)), "nolvane connect v1:a/b:");
  EXPECT_EQ(connect_challenge_text("", zeros).error(), "not an identity: ");
  // A colon ends the identity inside the signed text, so an identity containing one is refused
  // rather than signed ambiguously.
  EXPECT_EQ(connect_challenge_text("a:b", zeros).error(), "not an identity: a:b");
  EXPECT_EQ(connect_challenge_text("a/b", Bytes(16, 0)).error(), "a nonce is 32 bytes, not 16");
  // The whole string is compared, so the key order and the lowercase hex of the signature are
  // fixed here too.
  EXPECT_EQ(hello_text("a/b", Bytes{0xab, 0x01}),
            R"({"proofs":[{"identity":"a/b","sig":"ab01"}],"t":"hello"})");
}

// A "refused" text wins over "error" and keeps its outer spaces. An "error" that is not a string
// makes the whole body the reason, and plain text is trimmed; a body with nothing left after
// trimming gets the fixed sentence.
TEST(NetClient, ErrorReasonFromBody) {
  struct Row {
    const char* body;
    const char* want;
  };
  const Row rows[] = {
      {R"({"refused":" kept as is ","error":"x"})", " kept as is "},
      {R"({"error":"no"})", "no"},
      {R"({"error":5})", R"({"error":5})"},
      {"\n  plain words \r\n", "plain words"},
      {"", "the server gave no reason"},
      {" \n\t", "the server gave no reason"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(error_reason_from_body(row.body), row.want);
  }
}

// Has no identity, which makes connect fail before any relay is contacted; the hourly checks need
// nothing else from a store.
class NoStore final : public ClientStore {
 public:
  expected<std::optional<std::string>, store::StoreError> own_identity() override { return std::nullopt; }
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(BytesView) override {
    return unexpected(store::StoreError::db("no"));
  }
  expected<void, store::StoreError> claim_draft(std::string_view, bool, std::int64_t) override { return {}; }
  expected<void, store::StoreError> link_draft_to_post(std::string_view, std::string_view, bool,
                                                       std::int64_t) override {
    return {};
  }
};

TEST(NetClient, HourlyChecks) {
  ManualClock clock(1'000);
  // The options hold a plain pointer to the clock, so the clock is declared first and outlives the
  // client.
  auto client =
      RelayClient::create(std::make_unique<NoStore>(), "https://r.example", {ConnectionLimits{}, &clock});
  ASSERT_TRUE(client);
  // With no success or failure recorded yet, both checks are due at once.
  EXPECT_TRUE(client->directory_refresh_due());
  EXPECT_TRUE(client->key_packages_due());

  client->key_packages_done();
  EXPECT_FALSE(client->key_packages_due());
  clock.advance(std::chrono::minutes(10));
  client->key_packages_failed();
  // Now 60 min 1 s after the success but only 50 min 1 s after the failure, so the later failure
  // still holds the check back; ten more minutes bring it past the hour.
  clock.advance(std::chrono::minutes(50) + std::chrono::seconds(1));
  EXPECT_FALSE(client->key_packages_due());  // an hour after the success, not after the failure
  clock.advance(std::chrono::minutes(10));
  EXPECT_TRUE(client->key_packages_due());

  client->directory_failed();
  clock.advance(std::chrono::seconds(3599));
  EXPECT_FALSE(client->directory_refresh_due());
  // The limit is inclusive: due at exactly 3600 seconds after the failure, not yet at 3599.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->directory_refresh_due());

  // A connect clears the directory times, whether or not it succeeds.
  client->directory_done();
  EXPECT_FALSE(client->directory_refresh_due());
  EXPECT_EQ(client->connect().error().to_string(),
            "this store has no identity yet; make one before connecting");
  EXPECT_TRUE(client->directory_refresh_due());
}

// An identity that signs anything: the scripted relay checks no signature.
class SigningStore final : public ClientStore {
 public:
  expected<std::optional<std::string>, store::StoreError> own_identity() override {
    return std::optional<std::string>("p/desk");
  }
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(BytesView) override {
    // Both methods must name the same identity; the signature is filler of the 64 bytes that
    // ClientStore asks for.
    return std::pair<std::string, Bytes>("p/desk", Bytes(64, 1));
  }
  expected<void, store::StoreError> claim_draft(std::string_view, bool, std::int64_t) override { return {}; }
  expected<void, store::StoreError> link_draft_to_post(std::string_view, std::string_view, bool,
                                                       std::int64_t) override {
    return {};
  }
};

using testing::SilentServer;

// A stop ends what waits on a relay that stopped answering, with the
// relay's own time limits: a request waiting for its answer, a parked one,
// a connect whose upgrade is never answered (the scripted relay serves one
// connection at a time), an HTTP request; after it the clients ask and
// connect no more, and a client that joins it later is stopped at once.
TEST(NetClient, AStopEndsTheRelayWaitsOfTheClientsThatJoinedIt) {
  scripted::FakeRelay::Script script;
  // An empty reply list leaves each request unanswered, so only the stop or a time limit can end
  // the waits.
  script.on_request = [](const json::Value&) { return std::vector<scripted::Reply>{}; };
  scripted::FakeRelay relay(std::move(script));
  SilentServer silent;
  auto client = RelayClient::create(std::make_unique<SigningStore>(), relay.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->connect());
  auto stop = std::make_shared<RelayStop>();
  // Joined after connecting, so this covers a connection that already exists; the others join
  // before they have one.
  client->join(stop);
  auto parked = client->send_parked("read", json::Object{});
  ASSERT_TRUE(parked);
  // From here until waiting.get() returns, this thread leaves the client alone, because a client
  // serves one task at a time. The futures are declared after the clients they refer to, so they
  // are destroyed, and waited for, first.
  auto waiting = std::async(std::launch::async, [&] { return client->request("sync", json::Object{}); });
  // Both the parked "read" and the "sync" have reached the relay, so the stop meets requests
  // already sent.
  ASSERT_TRUE(
      relay.wait_until([](const scripted::FakeRelay::Seen& seen) { return seen.requests.size() == 2; }));
  auto other = RelayClient::create(std::make_unique<SigningStore>(), relay.address());
  ASSERT_TRUE(other);
  other->join(stop);
  const std::string address = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  auto fetching = std::async(std::launch::async, [&] { return other->http().get(address); });
  auto second = RelayClient::create(std::make_unique<SigningStore>(), relay.address());
  ASSERT_TRUE(second);
  second->join(stop);
  auto connecting = std::async(std::launch::async, [&] { return second->connect(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // not an assertion: both reach their waits
  stop->stop();

  const std::string quitting(kQuittingText);
  auto answered = waiting.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), NetError::Kind::ConnectionFailed);
  EXPECT_NE(answered.error().to_string().find(quitting), std::string::npos) << answered.error().to_string();
  // Settled here means that waiting is over, not that an answer came.
  EXPECT_TRUE(client->parked_settled(*parked));
  EXPECT_TRUE(client->needs_reconnect());
  auto fetched = fetching.get();
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().to_string().find("the program quits"), std::string::npos)
      << fetched.error().to_string();
  auto connected = connecting.get();
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().to_string().find(quitting), std::string::npos) << connected.error().to_string();

  auto late = RelayClient::create(std::make_unique<SigningStore>(), relay.address());
  ASSERT_TRUE(late);
  late->join(stop);
  // Covers a client whose connection was ended, one that never connected, one stopped while
  // connecting and one that joined after the stop.
  for (RelayClient* stopped : {&*client, &*other, &*second, &*late}) {
    auto connected = stopped->connect();
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().to_string().find(quitting), std::string::npos)
        << connected.error().to_string();
    EXPECT_FALSE(stopped->request("sync", json::Object{}));
  }
}

}  // namespace
}  // namespace nolvane::core::net
