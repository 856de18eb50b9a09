/*
 * Checks how a room's stored roles and member list become what a screen shows: this person's
 * rights in the room, one row per member, and a device count per person. Two tests run tables of
 * rooms through one store that the fixture prepares, so each case needs a room id of its own. The
 * others damage a stored role list to see the error text, and count devices from plain identities
 * with no store at all.
 */
#include "app/rows/member_rows.h"

#include <gtest/gtest.h>

#include "app/rows/test_store.h"
#include "core/store/rooms.h"

namespace nolvane::app::rows {
namespace {

using core::store::RoomRoles;
using testing::kBo;
using testing::kCy;
using testing::kDi;
using testing::kMe;

const std::string kMyLaptop = kMe + "/laptop";
const std::string kBoPad = kBo + "/pad";
const std::string kCyDesk = kCy + "/desk";
const std::string kDiAgent = kDi + "/agent.0123456789ab.desk";  // Di is here only through an agent

class MemberRowsTest : public testing::RowsStoreTest {
 public:
  void SetUp() override {
    RowsStoreTest::SetUp();
    // The expected rows are written from the view of this identity's person: the `me` flag is true
    // only in the row of kMe.
    identity(kMyLaptop);
  }
};

TEST_F(MemberRowsTest, RoomRights) {
  // This person is an admin here, not the owner. The three settings below differ from what the
  // other cases expect (30 against none, true against false, "own" against "review"), so a setting
  // that got lost on the way would show.
  RoomRoles rules = owned_by(kBo, {kMe});
  rules.agent_ceiling = 30;
  rules.suspicious_off = true;
  rules.agent_files = core::records::AgentFiles::Own;
  struct Row {
    const char* name;
    std::optional<RoomRoles> roles;
    std::vector<std::string> members;
    bool deleted;
    bool left;
    RoomRights want;
  };
  // The first two cases differ only in Di's agent. An agent alone makes Di a second person in the
  // room, so the fourth flag turns false and kPassOwnershipFirst is given as the reason. Leaving a
  // room clears all four flags but keeps the role and the three settings. Without stored roles the
  // person counts as Member with kRolesNotReadYet as the reason, and a left room drops even that
  // reason.
  const Row rows[] = {
      {"owner alone",
       owned_by(kMe),
       {kMyLaptop},
       false,
       false,
       RoomRights{RoomRole::Owner, true, true, true, true, std::nullopt, std::nullopt, false, "review"}},
      {"owner with a person present only through an agent",
       owned_by(kMe),
       {kMyLaptop, kDiAgent},
       false,
       false,
       RoomRights{RoomRole::Owner, true, true, true, false, std::string(kPassOwnershipFirst), std::nullopt,
                  false, "review"}},
      {"admin",
       rules,
       {kMyLaptop, kBoPad},
       false,
       false,
       RoomRights{RoomRole::Admin, true, true, false, true, std::nullopt, 30, true, "own"}},
      {"member",
       owned_by(kBo),
       {kMyLaptop, kBoPad},
       false,
       false,
       RoomRights{RoomRole::Member, false, false, false, true, std::nullopt, std::nullopt, false, "review"}},
      {"private chat",
       private_chat(kMe, kBo),
       {kMyLaptop, kBoPad},
       false,
       false,
       RoomRights{RoomRole::Member, false, false, false, true, std::nullopt, std::nullopt, false, "review"}},
      {"left room keeps the room's rules",
       rules,
       {kBoPad},
       false,
       true,
       RoomRights{RoomRole::Admin, false, false, false, false, std::nullopt, 30, true, "own"}},
      {"deleted room",
       owned_by(kMe),
       {kMyLaptop, kBoPad},
       true,
       false,
       RoomRights{RoomRole::Owner, false, false, false, false, std::nullopt, std::nullopt, false, "review"}},
      {"no roles stored",
       std::nullopt,
       {kMyLaptop},
       false,
       false,
       RoomRights{RoomRole::Member, false, false, false, false, std::string(kRolesNotReadYet), std::nullopt,
                  false, "review"}},
      {"no roles stored, left",
       std::nullopt,
       {},
       false,
       true,
       RoomRights{RoomRole::Member, false, false, false, false, std::nullopt, std::nullopt, false, "review"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one store, so each gets a fresh id: "room0", "room1" and so on. A reused id
    // would mix one case's roles, members and marks into the next.
    const std::string id = "room" + std::to_string(n++);
    room(id, row.roles, row.members);
    // The deleted and left marks are put on a room that is already stored, which is why they
    // follow room().
    if (row.deleted) {
      ASSERT_TRUE(core::store::mark_room_deleted(store(), id, 1));
    }
    if (row.left) {
      ASSERT_TRUE(core::store::mark_room_left(store(), id, 1));
    }
    auto got = room_roles_row(store(), id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.want);
  }
}

TEST_F(MemberRowsTest, MemberRows) {
  person(kBo, "bo.311");
  // Five identities of four people, listed as Di, Cy, Bo, Me. The expected rows run the other way,
  // so members passed through in the order given would fail.
  const std::vector<std::string> members = {kDiAgent, kCyDesk, kBoPad, kMyLaptop, kMe + "/phone"};
  // The same roles serve "owned" and "left", so the two tables show what leaving alone takes away.
  // Bo is listed in no_agents as well as among the admins, yet only Cy's row ends in true.
  RoomRoles as_owner = owned_by(kMe, {kBo});
  as_owner.no_agents = {kCy, kBo};  // an admin's agents are never refused
  room("owned", as_owner, members);
  room("admin", owned_by(kBo, {kMe, kDi}), members);
  room("left", as_owner, members);
  ASSERT_TRUE(core::store::mark_room_left(store(), "left", 1));
  room("noroles", std::nullopt, members);
  // Only "owned" has a profile for Bo, which shows the order of names: the profile name "Bo Ek"
  // there, the nickname "bo.311" in the other rooms, and "unknown person" for those who have
  // neither.
  profile("owned", kBo, "Bo Ek");

  using R = RoomRole;
  // name, handle, devices, role, me, make admin, unmake admin, pass ownership, remove, agents off
  const std::vector<MemberView> owned = {
      {"unknown person", {}, 2, R::Owner, true, false, false, false, false, false},
      {"Bo Ek", "bo.311", 1, R::Admin, false, false, true, true, true, false},
      {"unknown person", {}, 1, R::Member, false, true, false, true, true, true},
      {"unknown person", {}, 0, R::Member, false, true, false, true, true, false},
  };
  // An admin can remove Cy, a plain member, but neither the owner Bo nor the other admin Di, and
  // can change nobody's role.
  const std::vector<MemberView> admin = {
      {"unknown person", {}, 2, R::Admin, true, false, false, false, false, false},
      {"bo.311", "bo.311", 1, R::Owner, false, false, false, false, false, false},
      {"unknown person", {}, 1, R::Member, false, false, false, false, true, false},
      {"unknown person", {}, 0, R::Admin, false, false, false, false, false, false},
  };
  // Roles stay as stored and Cy's agents still show as off, since those describe the room. The
  // flags for what this person may do are all false.
  const std::vector<MemberView> left = {
      {"unknown person", {}, 2, R::Owner, true, false, false, false, false, false},
      {"bo.311", "bo.311", 1, R::Admin, false, false, false, false, false, false},
      {"unknown person", {}, 1, R::Member, false, false, false, false, false, true},
      {"unknown person", {}, 0, R::Member, false, false, false, false, false, false},
  };
  // With no roles to read, everyone is Member, this person included, and nothing is allowed.
  const std::vector<MemberView> no_roles = {
      {"unknown person", {}, 2, R::Member, true, false, false, false, false, false},
      {"bo.311", "bo.311", 1, R::Member, false, false, false, false, false, false},
      {"unknown person", {}, 1, R::Member, false, false, false, false, false, false},
      {"unknown person", {}, 0, R::Member, false, false, false, false, false, false},
  };
  struct Row {
    const char* name;
    const char* room;
    const std::vector<MemberView>* want;
  };
  const Row rows[] = {
      {"as owner: rows in person-id order", "owned", &owned},
      {"as admin: only plain members can be removed", "admin", &admin},
      {"a left room allows nothing", "left", &left},
      {"no roles stored", "noroles", &no_roles},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = member_rows(store(), row.room);
    ASSERT_TRUE(got) << got.error();
    // The sizes must match before the loop, because it indexes both lists by the same `i`.
    ASSERT_EQ(got->size(), row.want->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*got)[i], (*row.want)[i]);
    }
  }
}

TEST_F(MemberRowsTest, Failures) {
  room("r", owned_by(kMe), {kMyLaptop});
  // Puts text that is no list where the admins belong, so the row exists but its roles cannot be
  // read. Both calls must report that instead of falling back to the answer for a room without
  // roles. Only the start of the text is compared, as the rest comes from the failed read.
  run("UPDATE room_roles SET admins = 'not a list' WHERE room = 'r'");
  auto rights = room_roles_row(store(), "r");
  ASSERT_FALSE(rights);
  EXPECT_TRUE(rights.error().starts_with("the roles of r could not be read: ")) << rights.error();
  auto members = member_rows(store(), "r");
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().starts_with("the roles of r could not be read: ")) << members.error();
}

TEST(DeviceCounts, ByPerson) {
  // An agent adds nothing to its person's count but still makes an entry, so Cy is there with 0
  // and Bo has 1 from the pad. "Bad Device!" is counted although it is an odd device name, giving
  // kMe 2, and an identity without a slash counts as one device of a person with that whole name.
  const auto counts = device_counts_by_person({kBo + "/agent.0123456789ab.x", kBo + "/pad", kMe + "/laptop",
                                               kMe + "/Bad Device!", "loner", kCy + "/agent.0123456789ab.y"});
  const std::map<std::string, std::uint64_t> want = {{"loner", 1}, {kMe, 2}, {kBo, 1}, {kCy, 0}};
  EXPECT_EQ(counts, want);
}

}  // namespace
}  // namespace nolvane::app::rows
