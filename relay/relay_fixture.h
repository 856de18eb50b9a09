// The shared fixture of the relay's end-to-end tests: a relay process with
// two people, Alice and Bob, each with one published device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/test_client.h"

namespace nolvane::relay::testing {

// Runs a real relay process for each test and prepares two signed-up people, each with a published
// device. Tests connect clients to port(), then pass them to the helpers, which send JSON requests
// and check the answers. open_room comes before add_bob, whose commit and Welcome go to that room.
// The free functions build requests and pick the result or error out of an answer.
inline const Bytes kGroup = to_bytes("group-one");

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayProcess>(dir_.path(), extra_args());
    alice_ = sign_up(port(), "alice@example.com", "alice.123");
    bob_ = sign_up(port(), "bob@example.com", "bob.456");
    alice_laptop_ = publish_device(port(), alice_, "laptop-a1b2c3");
    bob_desk_ = publish_device(port(), bob_, "desk-d4e5f6");
  }
  // Read at each start, restart() included, so an override may change its answer in between:
  // InvitationSignupTest adds --invitation-needed only once Alice and Bob are signed up.
  virtual std::vector<std::string> extra_args() { return {}; }

  unsigned short port() const { return relay_->port(); }

  void restart() {
    // The old process must go first: assigning directly would construct the new one while the old
    // still held the same directory.
    relay_.reset();
    relay_ = std::make_unique<RelayProcess>(dir_.path(), extra_args());
  }

  // Alice opens `room` at epoch 0 of kGroup; returns the opening record.
  std::string open_room(WsClient& alice, const std::string& room) {
    std::string record = ordinary_record(room, 0, "", alice_.person, {}, alice_.person, now_ms());
    // The record travels as a quoted string, so the signature covers exactly the text sent.
    std::string answer = alice.request(
        R"({"t":"open","room":")" + room + R"(","groupInfo":")" + b64(group_info(kGroup, 0)) +
        R"(","record":{"record":)" + quote(record) + R"(,"sig":")" + sign_record(alice_, record) + R"("}})");
    // Only the id is copied from the answer; any other difference from an empty ok fails.
    EXPECT_EQ(answer, R"({"t":"re","id":)" + json_member_text(answer, "id") + R"(,"ok":{}})");
    return record;
  }

  // Bob's device is added to the room by a commit and a Welcome from Alice.
  void add_bob(WsClient& alice, WsClient& bob, const std::string& room, std::uint64_t epoch) {
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_EQ(json_member_text(
                  bob.request(R"({"t":"publishKeyPackage","bytes":")" +
                              b64(key_package(bob_desk_.identity, bob_desk_.key, false, "1")) + R"("})"),
                  "ok"),
              "{}");
    std::string taken = alice.request(R"({"t":"takeKeyPackage","identity":")" + bob_desk_.identity + R"("})");
    ASSERT_TRUE(json_has(taken, "ok")) << taken;
    std::string sent = alice.request(R"({"t":"send","room":")" + room + R"(","bytes":")" +
                                     b64(commit_message(kGroup, epoch, "add bob")) + R"("})");
    // Kept as JSON text and put unquoted into the welcome below.
    std::string seq = json_member_text(json_member_text(sent, "ok"), "seq");
    ASSERT_FALSE(seq.empty()) << sent;
    ASSERT_EQ(json_member_text(
                  alice.request(R"({"t":"welcome","to":")" + bob_desk_.identity + R"(","room":")" + room +
                                R"(","seq":)" + seq + R"(,"bytes":")" + b64(to_bytes("welcome")) + R"("})"),
                  "ok"),
              "{}");
    // Reads a single notice, so Bob must have none waiting from before.
    auto notice = bob.next_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(json_member_text(*notice, "t"), "welcome");
    EXPECT_EQ(json_member_text(*notice, "room"), room);
    EXPECT_EQ(json_member_text(*notice, "seq"), seq);
    EXPECT_EQ(json_member_text(*notice, "from"), alice_laptop_.identity);
  }

  // Declared before relay_, so it is destroyed after the process using it.
  TempDir dir_;
  std::unique_ptr<RelayProcess> relay_;
  TestPerson alice_, bob_;
  TestDevice alice_laptop_, bob_desk_;
};

inline std::string ok_of(const std::string& answer) { return json_member_text(answer, "ok"); }
inline std::string err_of(const std::string& answer) { return json_member_text(answer, "err"); }

inline std::string send_request(const std::string& room, BytesView bytes) {
  // The room is not escaped, so it must hold no quotes or backslashes.
  return R"({"t":"send","room":")" + room + R"(","bytes":")" + b64(bytes) + R"("})";
}
inline std::string read_request(const std::string& room, std::uint64_t from) {
  return R"({"t":"read","room":")" + room + R"(","from":)" + std::to_string(from) + "}";
}

}  // namespace nolvane::relay::testing
