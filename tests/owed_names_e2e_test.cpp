// Names owed to devices taken back, against a real nolvane-relay: a plain
// member's key change that takes another person's device into the room
// leaves the owner's device owing the room's name, which the owed-names step
// then sends and the device taken in reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/outbox/outbox.h"
#include "core/store/helpers.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "core/sync/gap_asks.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;

constexpr std::string_view kName = "The workshop";

TEST(OwedNames, APlainMembersTakeBackOfAnotherPersonsDeviceLeavesTheOwnerOwingTheName) {
  struct Row {
    const char* name;
    bool other_person;  // B1 takes in A's device A2; else B's own new device B2
  };
  const Row rows[] = {
      {"another person's device: the owner owes the name and sends it", true},
      // B's own device: B1 tells it itself, nothing is owed.
      {"the member's own new device: nothing is owed", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store::testing::TempDir dir;
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    net::live::RelayProcess relay(binary);
    ASSERT_FALSE(relay.address().empty()) << "the relay did not print its address";
    const std::string server = relay.address();
    Member a1 = new_person_device(server, dir.path(), "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
    Member b1 = new_person_device(server, dir.path(), "b1", "bob@example.org", "bob.042", "phone-d4e5f6");
    Member newcomer = row.other_person ? new_device(server, dir.path(), "a2", a1, "laptop-b2c3d4")
                                       : new_device(server, dir.path(), "b2", b1, "tablet-e5f6a7");
    for (Member* m : {&a1, &b1, &newcomer}) publish_key_packages(*m, 3);
    store::RoomRoles roles;
    roles.owner = a1.person_id();
    open_room(a1, kWorkshop, roles);
    store::testing::exec(a1.store().connection(), "INSERT INTO room_names (room, name) VALUES (?1, ?2)",
                         {kWorkshop, kName});
    take_role_chain(a1, kWorkshop, {&a1, &b1});

    // A1 adds B1, a plain member.
    ASSERT_TRUE(outbox::enqueue_change(a1.store(), kWorkshop, "add-b1", {take_key_package(a1, b1.identity)},
                                       {}, now_of(a1)));
    ASSERT_EQ(flush_outbox(a1, kWorkshop).taken.size(), 1u);
    read_room(a1, kWorkshop);
    ASSERT_EQ(send_welcomes(a1), 1);
    join_from_welcome(b1, wait_for_welcome(b1, kWorkshop), roles, a1);
    take_role_chain(b1, kWorkshop, {&a1, &b1});

    // B1 takes the newcomer in with a key change of its own.
    ASSERT_TRUE(outbox::enqueue_change(b1.store(), kWorkshop, "take-in",
                                       {take_key_package(b1, newcomer.identity)}, {}, now_of(b1)));
    ASSERT_EQ(flush_outbox(b1, kWorkshop).taken.size(), 1u);
    read_room(b1, kWorkshop);
    ASSERT_EQ(send_welcomes(b1), 1);

    auto read = net::flush_and_confirm_room(*a1.client, kWorkshop);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(a1.client->rooms_owing_names,
              row.other_person ? std::set<std::string>{std::string(kWorkshop)} : std::set<std::string>{});

    net::SyncReport report;
    net::send_owed_names(*a1.client, report);
    EXPECT_TRUE(report.ask_errors.empty());
    EXPECT_TRUE(a1.client->rooms_owing_names.empty());

    join_from_welcome(newcomer, wait_for_welcome(newcomer, kWorkshop), roles, a1);
    take_role_chain(newcomer, kWorkshop, {&a1, &b1});
    auto taken_in = net::flush_and_confirm_room(*newcomer.client, kWorkshop);
    ASSERT_TRUE(taken_in) << taken_in.error().to_string();
    EXPECT_EQ(store::room_name(newcomer.store(), kWorkshop).value(),
              row.other_person ? std::optional<std::string>(kName) : std::nullopt);
  }
}

}  // namespace
}  // namespace nolvane::e2e
