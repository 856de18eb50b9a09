// The fixture of the tests of a person's own data (settings, drafts, asks,
// agents and answer requests): the relay fixture plus a second device of
// Alice's and her agent identity.
#pragma once

#include <string>
#include <vector>

#include "base/encoding.h"
#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {

inline const std::string kAgentId = "0123456789ab";

class PersonDataTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    alice_phone_ = publish_device(port(), alice_, "phone-0a0b0c");
    alice_agent_.identity = alice_.person + "/agent." + kAgentId + ".laptop-a1b2c3";
    alice_agent_.key = crypto::ed25519_from_seed(Bytes(32, 7));
  }

  // Publishes Alice's agent identity through her laptop's connection.
  void publish_agent(WsClient& laptop) {
    ASSERT_EQ(
        ok_of(laptop.request(
            R"({"t":"publishDevice","identity":")" + alice_agent_.identity + R"(","signatureKey":")" +
            hex_encode(alice_agent_.key.public_key) + R"(","vouch":")" +
            hex_encode(agent_vouch(alice_, alice_agent_.identity, alice_agent_.key.public_key)) + R"("})")),
        "{}");
  }

  TestDevice alice_phone_, alice_agent_;
};

// Every notice that reaches `client` before the answer to a marker request
// sent now; the catch-up after ready and earlier notices come first, so this
// is all the client got so far, without waiting for the read time-out.
inline std::vector<std::string> notices_so_far(WsClient& client) {
  static std::uint64_t marker = 1'000'000;
  const std::string id = std::to_string(++marker);
  client.send_text(R"({"t":"probe","id":)" + id + "}");
  std::vector<std::string> notices;
  for (;;) {
    auto frame = client.next_notice();
    if (!frame) {
      ADD_FAILURE() << "the connection closed before the marker answer";
      return notices;
    }
    if (json_member_text(*frame, "t") == "re" && json_member_text(*frame, "id") == id) return notices;
    notices.push_back(*frame);
  }
}

// A sealed body as the relay sees one: opaque bytes of this length.
inline std::string sealed_b64(std::size_t size, char fill = 's') {
  return b64(Bytes(size, std::uint8_t(fill)));
}

}  // namespace nolvane::relay::testing
