// The client against a real nolvane-relay: the one this build made, or NOLVANE_RELAY_BIN.
#include "core/net/fixtures/live_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "core/net/client.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {
namespace {

using namespace std::chrono_literals;
using live::Device;
using live::DeviceStore;
using live::Person;

class StrangerStore final : public ClientStore {
 public:
  crypto::Ed25519KeyPair key = *crypto::ed25519_generate();
  expected<std::optional<std::string>, store::StoreError> own_identity() override {
    return std::optional<std::string>("0123456789abcdef0123456789abcdef/laptop-a1b2c3");
  }
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(
      BytesView nonce) override {
    const std::string identity = **own_identity();
    auto text = connect_challenge_text(identity, nonce);
    if (!text) return unexpected(store::StoreError::db(text.error()));
    auto sig = crypto::ed25519_sign(key.seed, *text);
    if (!sig) return unexpected(store::StoreError::db(std::string(crypto::error_text(sig.error()))));
    return std::pair{identity, std::move(*sig)};
  }
  expected<void, store::StoreError> claim_draft(std::string_view, bool, std::int64_t) override { return {}; }
  expected<void, store::StoreError> link_draft_to_post(std::string_view, std::string_view, bool,
                                                       std::int64_t) override {
    return {};
  }
};

void expect_unknown_device(const expected<void, NetError>& got) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), NetError::Kind::Closed);
  EXPECT_EQ(got.error().close_code(), std::optional<std::uint16_t>(kCloseUnknownDevice));
  EXPECT_TRUE(got.error().to_string().starts_with("this device is not known to nolvane: "))
      << got.error().to_string();
}

class NetLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build names the relay it made; NOLVANE_RELAY_BIN may point elsewhere.
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    ASSERT_EQ(access(binary, X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<live::RelayProcess>(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
  }

  RelayClient client_of(const Device& device, ConnectionLimits limits = {}) {
    auto client =
        RelayClient::create(std::make_unique<DeviceStore>(Device{device.identity, device.key.copy()}),
                            server_, ClientOptions{limits});
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
  }

  // Asks and gives the ok payload; a failure is reported and gives null.
  static json::Value ok_of(RelayClient& client, std::string_view op, json::Value body) {
    auto answer = client.request(op, std::move(body));
    if (!answer) {
      ADD_FAILURE() << op << ": " << answer.error().to_string();
      return {};
    }
    auto ok = answer->ok_payload();
    if (!ok) {
      ADD_FAILURE() << op << ": " << ok.error().to_string();
      return {};
    }
    return *ok;
  }

  static json::Value lookup(std::string_view identity) {
    json::Value body;
    body.set("identity", identity);
    return body;
  }

  std::unique_ptr<live::RelayProcess> relay_;
  std::string server_;
};

TEST_F(NetLive, UnknownDeviceIsClosedWith4401) {
  auto client = RelayClient::create(std::make_unique<StrangerStore>(), server_);
  ASSERT_TRUE(client) << client.error().to_string();
  expect_unknown_device(client->connect());
  EXPECT_TRUE(client->needs_reconnect());
}

// Pings every 100 ms must each be ponged within a second (wide enough for a
// loaded sanitized run), or the writer marks the connection dead; after
// three such windows requests still get their answers.
TEST_F(NetLive, HandshakeThenPingAndPongKeepTheConnectionAlive) {
  const Person ann = live::sign_up(server_, "ann@example.org", "ann.042");
  const Device laptop = live::publish_device(server_, ann, "laptop-a1b2c3");
  ConnectionLimits limits;
  limits.ping_period = 100ms;
  limits.pong = 1s;
  RelayClient client = client_of(laptop, limits);
  EXPECT_EQ(client.check_connected().error().to_string(), "not connected; call connect first");
  ASSERT_TRUE(client.connect()) << "the handshake failed";
  EXPECT_FALSE(client.needs_reconnect());

  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(client.check_connected())
        << "round " << round << ": " << client.check_connected().error().to_string();
    const json::Value found = ok_of(client, "lookup", lookup(laptop.identity));
    const json::Value* key = found.find("signatureKey");
    ASSERT_TRUE(key && key->if_string()) << json::write(found);
    EXPECT_EQ(*key->if_string(), hex_encode(laptop.key.public_key));
    EXPECT_EQ(*found.find("accountKey")->if_string(), hex_encode(ann.account.public_key));
  }
  // The pongs were taken by the connection: nothing reached the events.
  EXPECT_FALSE(client.has_events());
  EXPECT_TRUE(client.pending_events().empty());
  EXPECT_TRUE(client.take_events().empty());
  EXPECT_EQ(client.next_id(), 3u);
}

// Two devices of one person in one room: the laptop sends while the phone
// asks; the phone's answers match its own requests and the relay's notices
// become events in the order they came.
TEST_F(NetLive, RequestsAreMatchedWhileNoticesInterleave) {
  const Person ann = live::sign_up(server_, "ann@example.org", "ann.042");
  const Device laptop = live::publish_device(server_, ann, "laptop-a1b2c3");
  const Device phone = live::publish_device(server_, ann, "phone-d4e5f6");
  RelayClient sender = client_of(laptop);
  RelayClient reader = client_of(phone);
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(reader.connect());

  const Bytes group = live::text_bytes("group-one");
  json::Value open;
  open.set("room", "kitchen");
  open.set("groupInfo", base64_encode(live::group_info(group, 0)));
  open.set("record", live::opening_record("kitchen", ann, 1'760'000'000'000));
  ok_of(sender, "open", std::move(open));
  json::Value welcome;
  welcome.set("to", phone.identity);
  welcome.set("room", "kitchen");
  welcome.set("seq", 0);
  welcome.set("bytes", "");
  ok_of(sender, "welcome", std::move(welcome));

  std::vector<std::uint64_t> places;
  for (int i = 0; i < 3; ++i) {
    json::Value send;
    send.set("room", "kitchen");
    send.set("bytes", base64_encode(live::application_message(group, 0, "message " + std::to_string(i))));
    const json::Value placed = ok_of(sender, "send", std::move(send));
    ASSERT_TRUE(placed.find("seq") && placed.find("seq")->if_unsigned()) << json::write(placed);
    places.push_back(*placed.find("seq")->if_unsigned());
    // The phone asks between the sends; its answers are its own.
    const json::Value found = ok_of(reader, "lookup", lookup(laptop.identity));
    EXPECT_EQ(*found.find("signatureKey")->if_string(), hex_encode(laptop.key.public_key));
  }
  EXPECT_EQ(places, (std::vector<std::uint64_t>{1, 2, 3}));
  json::Value read;
  read.set("room", "kitchen");
  read.set("from", 1);
  const json::Value page = ok_of(reader, "read", std::move(read));
  ASSERT_TRUE(page.find("entries") && page.find("entries")->if_array()) << json::write(page);
  EXPECT_EQ(page.find("entries")->if_array()->size(), 3u);
  EXPECT_EQ(page.find("more")->if_bool(), std::optional<bool>(false));

  // The sender is not told of its own sends.
  EXPECT_FALSE(sender.has_events());
  ASSERT_TRUE(reader.has_events());
  std::vector<RelayEvent> expected_events;
  expected_events.push_back(event::Welcome{0, "kitchen", 0, laptop.identity, {}});
  for (std::uint64_t place : places) expected_events.push_back(event::New{"kitchen", place + 1});
  std::vector<RelayEvent> got(reader.events().begin(), reader.events().end());
  ASSERT_EQ(got.size(), expected_events.size());
  ASSERT_TRUE(std::holds_alternative<event::Welcome>(got[0]));
  std::get<event::Welcome>(expected_events[0]).welcome = std::get<event::Welcome>(got[0]).welcome;
  EXPECT_EQ(got, expected_events);
  EXPECT_TRUE(reader.pending_events().empty());
}

// With the answer limit at zero no answer can come in time: the request
// fails with the limit's text, and the connection itself lives on.
TEST_F(NetLive, ARequestWithoutItsAnswerInTimeGivesTheLimitText) {
  const Person ann = live::sign_up(server_, "ann@example.org", "ann.042");
  const Device laptop = live::publish_device(server_, ann, "laptop-a1b2c3");
  ConnectionLimits limits;
  limits.answer = 0ms;
  RelayClient client = client_of(laptop, limits);
  ASSERT_TRUE(client.connect());
  auto answer = client.request("lookup", lookup(laptop.identity));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), NetError::Kind::Timeout);
  EXPECT_EQ(answer.error().to_string(), "the server did not answer lookup within 30 s");
  EXPECT_FALSE(client.needs_reconnect());
}

// A device removed by another device of its person is closed with 4401 and
// cannot come back; a device re-published with a new key turns the old key
// away with 4401 and takes the new one.
TEST_F(NetLive, RemovedOrRepublishedIdentityGets4401) {
  const Person ann = live::sign_up(server_, "ann@example.org", "ann.042");
  const Device laptop = live::publish_device(server_, ann, "laptop-a1b2c3");
  const Device phone = live::publish_device(server_, ann, "phone-d4e5f6");
  RelayClient keeper = client_of(laptop);
  RelayClient removed = client_of(phone);
  ASSERT_TRUE(keeper.connect());
  ASSERT_TRUE(removed.connect());

  json::Value remove;
  remove.set("identity", phone.identity);
  const json::Value gone = ok_of(keeper, "removeDevice", std::move(remove));
  json::Value expected_removed;
  expected_removed.push(phone.identity);
  EXPECT_EQ(gone.find("removed") ? *gone.find("removed") : json::Value(), expected_removed)
      << json::write(gone);

  // The relay closes the removed device's connection; the close becomes
  // the 4401 text among the pending events.
  for (;;) {
    RelayClient::Next next = removed.next_incoming(5s);
    auto* item = std::get_if<Incoming>(&next);
    ASSERT_NE(item, nullptr) << "the removed device's connection was not closed";
    const bool closed = std::holds_alternative<incoming::Closed>(*item);
    if (closed) {
      EXPECT_EQ(std::get<incoming::Closed>(*item).code, std::optional<std::uint16_t>(kCloseUnknownDevice));
    }
    removed.handle_notice(std::move(*item));
    if (closed) break;
  }
  const std::vector<std::string> texts = removed.pending_events();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("this device is not known to nolvane: ")) << texts[0];
  EXPECT_TRUE(removed.needs_reconnect());
  EXPECT_EQ(removed.request("lookup", lookup(laptop.identity)).error().to_string(),
            "the connection is dead; call reconnect");
  expect_unknown_device(removed.connect());

  // The laptop again, under a new key.
  const Device renewed = live::publish_device(server_, ann, "laptop-a1b2c3");
  ASSERT_EQ(renewed.identity, laptop.identity);
  RelayClient old_key = client_of(laptop);
  expect_unknown_device(old_key.connect());
  RelayClient new_key = client_of(renewed);
  ASSERT_TRUE(new_key.connect());
  const json::Value found = ok_of(new_key, "lookup", lookup(laptop.identity));
  EXPECT_EQ(*found.find("signatureKey")->if_string(), hex_encode(renewed.key.public_key));
}

}  // namespace
}  // namespace nolvane::core::net
