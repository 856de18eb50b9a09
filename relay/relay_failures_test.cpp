// End-to-end: a failing database ends only the connection it failed under.
#include <gtest/gtest.h>

#include <cstdlib>

#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

TEST_F(RelayTest, AStorageFailureClosesItsConnectionWith1011AndOthersGoOn) {
  // Read once at start-up: every request of Bob's desk meets a failing database.
  ASSERT_EQ(setenv("NOLVANE_RELAY_TEST_STORAGE_FAULT", bob_desk_.identity.c_str(), 1), 0);
  restart();
  ASSERT_EQ(unsetenv("NOLVANE_RELAY_TEST_STORAGE_FAULT"), 0);

  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  EXPECT_EQ(bob.request(R"({"t":"probe"})"), "<closed 1011>");
  EXPECT_EQ(bob.close_reason(), "the relay's storage failed");

  // Alice's connection is untouched: she opens a room and posts into it.
  open_room(alice, "room1");
  std::string sent = alice.request(R"({"t":"send","room":"room1","bytes":")" +
                                   b64(application_message(kGroup, 0, "still here")) + R"("})");
  EXPECT_EQ(json_member_text(sent, "t"), "re");
  EXPECT_EQ(err_of(sent), "") << sent;
  alice.send_text("ping");
  EXPECT_EQ(alice.read_text(), "pong");
}

TEST_F(RelayTest, APostThatFindsTheDiskFullIsRefusedForGoodAndTheConnectionGoesOn) {
  {
    WsClient alice = connect_device(port(), alice_laptop_);
    open_room(alice, "room1");
  }
  // Read once at start-up: the database may grow a few pages, no more.
  ASSERT_EQ(setenv("NOLVANE_RELAY_TEST_SPARE_PAGES", "4", 1), 0);
  restart();
  ASSERT_EQ(unsetenv("NOLVANE_RELAY_TEST_SPARE_PAGES"), 0);

  WsClient alice = connect_device(port(), alice_laptop_);
  std::string sent =
      alice.request(send_request("room1", application_message(kGroup, 0, std::string(600'000, 'f'))));
  // A refusal word other than the posting limit: the client marks the post failed.
  EXPECT_EQ(err_of(sent), "the relay has no room to store it") << sent.substr(0, 200);
  EXPECT_EQ(json_member_text(sent, "refused"), "out of space");
  alice.send_text("ping");
  EXPECT_EQ(alice.read_text(), "pong");
  // Nothing was placed.
  EXPECT_EQ(Json::parse(ok_of(alice.request(read_request("room1", 0)))).at("entries").size(), 1u);
}

}  // namespace
}  // namespace nolvane::relay::testing
