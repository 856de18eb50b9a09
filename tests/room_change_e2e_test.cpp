// The room change message against a real nolvane-relay: A owns a room that
// B reads. A rename carries the stored description; a change queued while
// the relay is down is a success, is reported once, and goes out when the
// relay is back; every change gets its own id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/checks/room_change.h"
#include "app/test_support.h"
#include "core/outbox/outbox.h"
#include "core/store/helpers.h"
#include "core/store/message_queries.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
namespace fs = std::filesystem;

constexpr std::string_view kQueuedPrefix = "the change of ";

std::int64_t waiting_in_outbox(Member& m) {
  return store::testing::count(m.store().connection(),
                               "SELECT count(DISTINCT local_id) FROM outbox WHERE room = ?1", {kRoom});
}

class RoomChangeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<core::net::live::RelayProcess>(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(dir_.path() / "b");
    a_ = new_person_device(relay_->address(), dir_.path() / "a", "a", "ann@example.org", "ann.042",
                           "desk-a1b2c3");
    b_ = new_person_device(relay_->address(), dir_.path() / "b", "b", "bob@example.org", "bob.042",
                           "laptop-d4e5f6");
    roles_.owner = a_.person_id();
    open_room(a_, kRoom, roles_);
    add_to_room(a_, b_, kRoom, "add-b", roles_);
  }

  // What B holds for the room after reading it to its end.
  std::pair<std::optional<std::string>, std::optional<std::string>> as_b_sees_it() {
    read_room(b_, kRoom);
    return {store::room_name(b_.store(), kRoom).value(), store::room_description(b_.store(), kRoom).value()};
  }

  // The rename command's half: the new name with the stored description.
  expected<void, std::string> rename(std::string name) {
    auto description = store::room_description(a_.store(), kRoom);
    if (!description) return unexpected(description.error().message());
    return app::checks::tell_room_change(*a_.client, kRoom, *description, std::move(name));
  }

  core::store::testing::TempDir dir_;
  std::unique_ptr<core::net::live::RelayProcess> relay_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
};

TEST_F(RoomChangeLive, ARenameCarriesTheStoredDescription) {
  app::testing::ReportedErrors reported;
  ASSERT_TRUE(app::checks::tell_room_change(*a_.client, kRoom, "Where we cook", "Kitchen"));
  EXPECT_EQ(as_b_sees_it(),
            std::pair(std::optional<std::string>("Kitchen"), std::optional<std::string>("Where we cook")));
  // A read its own message back, so the description is stored on A too.
  ASSERT_EQ(store::room_description(a_.store(), kRoom).value(), std::optional<std::string>("Where we cook"));

  auto renamed = rename("Cookery");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(as_b_sees_it(),
            std::pair(std::optional<std::string>("Cookery"), std::optional<std::string>("Where we cook")));
  EXPECT_EQ(waiting_in_outbox(a_), 0);
  EXPECT_TRUE(reported.texts().empty());
}

TEST_F(RoomChangeLive, AChangeTheStoreRefusesFailsWithTheStoresTextAndSendsNothing) {
  app::testing::ReportedErrors reported;
  const std::uint64_t requests_before = a_.client->next_id();
  auto refused = app::checks::tell_room_change(*a_.client, "no-such-room", std::nullopt, "Attic");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("store: ")) << refused.error();
  EXPECT_EQ(a_.client->next_id(), requests_before);
  EXPECT_TRUE(reported.texts().empty());
}

TEST_F(RoomChangeLive, AChangeQueuedWhileTheRelayIsDownGoesOutWhenItIsBack) {
  ASSERT_TRUE(app::checks::tell_room_change(*a_.client, kRoom, "Where we cook", "Kitchen"));
  app::testing::ReportedErrors reported;
  relay_->kill_hard();

  // Queued, so done: the call succeeds and the failed flush is reported once.
  auto first = rename("Galley");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(reported.texts().size(), 1u);
  EXPECT_TRUE(reported.texts()[0].starts_with(std::string(kQueuedPrefix) +
                                              "Kitchen is queued and goes out with "
                                              "the next sync: "))
      << reported.texts()[0];
  EXPECT_EQ(waiting_in_outbox(a_), 1);

  // A second change is a message of its own, under a new id.
  ASSERT_TRUE(rename("Pantry"));
  EXPECT_EQ(reported.texts().size(), 2u);
  EXPECT_EQ(waiting_in_outbox(a_), 2);

  ASSERT_TRUE(relay_->restart());
  a_.client->drop_connection();
  b_.client->drop_connection();
  ASSERT_TRUE(a_.client->connect());
  ASSERT_TRUE(b_.client->connect());
  auto flushed = net::flush_and_confirm_room(*a_.client, kRoom);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_EQ(waiting_in_outbox(a_), 0);
  EXPECT_EQ(as_b_sees_it(),
            std::pair(std::optional<std::string>("Pantry"), std::optional<std::string>("Where we cook")));
  EXPECT_EQ(reported.texts().size(), 2u);
}

}  // namespace
}  // namespace nolvane::e2e
