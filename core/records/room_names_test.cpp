/*
 * Runs apply_room_content over a table of arriving room contents against a store held in memory.
 * Each row starts from a fresh FakeRooms, lets setup change its answers, and then compares the
 * outcome or the exact refusal. The store also counts how often roles were put and settled, which
 * shows what was written before a refusal.
 */
#include "core/records/room_names.h"

#include <gtest/gtest.h>

namespace nolvane::core::records {
namespace {

const std::string kOwn(32, 'a');
const std::string kAdder(32, 'b');
const std::string kRoomAdmin(32, 'c');
const std::string kMember(32, 'd');

// Answers come straight from the fields and do not react to role calls: after a confirm, trusted
// and holders stay as the row set them. Only put_room_name changes a later answer. There is no
// rollback either, so confirms made before a refusal remain visible.
struct FakeRooms final : RoomNameStore {
  bool private_chat = false;
  std::optional<std::pair<std::string, std::optional<std::string>>> name;
  std::optional<std::string> adder = kAdder;
  // This identity has a device part and adder has none; they are matched by person, so the first
  // row's kOwn/laptop counts as the own person too.
  std::optional<std::string> own = kOwn + "/pc";
  bool trusted = true;
  std::optional<RoleHolders> holders;
  int confirms = 0;
  int settles = 0;

  expected<bool, RecordError> is_private_chat(std::string_view) override { return private_chat; }
  expected<std::optional<std::pair<std::string, std::optional<std::string>>>, RecordError>
  room_name_and_description(std::string_view) override {
    return name;
  }
  expected<std::optional<std::string>, RecordError> room_added_by(std::string_view) override { return adder; }
  expected<std::optional<std::string>, RecordError> own_identity_text() override { return own; }
  expected<bool, RecordError> room_roles_trusted(std::string_view) override { return trusted; }
  expected<void, RecordError> put_role_confirm(std::string_view, std::string_view, const StatedRoles&,
                                               std::int64_t) override {
    ++confirms;
    return {};
  }
  expected<void, RecordError> settle_role_chain(std::string_view) override {
    ++settles;
    return {};
  }
  expected<std::optional<RoleHolders>, RecordError> current_role_holders(
      std::string_view, const std::function<bool(std::string_view)>&) override {
    return holders;
  }
  expected<void, RecordError> put_room_name(std::string_view, std::string_view n,
                                            const std::optional<std::string>& d) override {
    name = std::pair{std::string(n), d};
    return {};
  }
};

TEST(RoomNames, WhoNamesARoomAndWhenStatedRolesAreKept) {
  const StatedRoles roles{1, std::string(64, 'e')};
  const MessageContent::Room with_roles{"m", "Team", roles, std::nullopt};
  const MessageContent::Room rename{"m", "New name", std::nullopt, std::nullopt};
  // kAdder and kMember hold no role here, so a marked rename from either is not taken.
  const RoleHolders holders{kOwn, {kRoomAdmin}};
  const auto named = [](std::string n) {
    return RoomNameOutcome{RoomNameOutcome::Kind::RoomNamed, std::move(n)};
  };
  const RoomNameOutcome stated{RoomNameOutcome::Kind::RolesStated, {}};
  struct Row {
    const char* name;
    std::function<void(FakeRooms&)> setup;
    MessageContent::Room content;
    std::string author;
    bool agent;
    bool mark;
    std::optional<RoomNameOutcome> outcome;  // nothing: refused with `error`
    std::string error;
    int confirms;
  };
  // The confirms come from two places in the code. In the first row trusted is true, so the roles
  // are put once before the name is judged and once more when it is taken, which makes 2. A name
  // not taken leaves 1, or 0 when trusted is false. In the row with the differing description,
  // none against d makes the content a rename although the name is equal.
  const Row rows[] = {
      {"the own person's adder names the new room", [](FakeRooms& f) { f.adder = kOwn; }, with_roles,
       kOwn + "/laptop", false, false, named("Team"), "", 2},
      {"another adder only states roles", [](FakeRooms&) {}, with_roles, kAdder + "/pc", false, false, stated,
       "", 1},
      {"a member who did not add this device", [](FakeRooms&) {}, with_roles, kMember + "/pc", false, false,
       std::nullopt, "a rename must come marked as a room change; this one did not", 1},
      {"roles already known are not stated again", [](FakeRooms& f) { f.trusted = false; }, with_roles,
       kAdder + "/pc", false, false, std::nullopt,
       "a rename must come marked as a room change; this one did not", 0},
      {"the same name and description from anyone",
       [](FakeRooms& f) { f.name = std::pair{std::string("New name"), std::nullopt}; }, rename,
       kMember + "/pc", false, false, named("New name"), "", 0},
      {"a description that differs is a rename",
       [](FakeRooms& f) { f.name = std::pair{std::string("New name"), std::optional<std::string>("d")}; },
       rename, kMember + "/pc", false, false, std::nullopt,
       "a rename must come marked as a room change; this one did not", 0},
      {"a marked rename from an admin", [&](FakeRooms& f) { f.holders = holders; }, rename,
       kRoomAdmin + "/pc", false, true, named("New name"), "", 0},
      {"a marked rename from a member", [&](FakeRooms& f) { f.holders = holders; }, rename, kMember + "/pc",
       false, true, std::nullopt, "only the room's owner and admins rename it", 0},
      {"a marked rename from a member who is the adder stating roles",
       [&](FakeRooms& f) { f.holders = holders; }, with_roles, kAdder + "/pc", false, true, stated, "", 1},
      {"a marked rename while roles are unknown", [](FakeRooms&) {}, rename, kOwn + "/pc", false, true,
       std::nullopt, "this room's roles are not known yet", 0},
      {"a private chat", [](FakeRooms& f) { f.private_chat = true; }, rename, kOwn + "/pc", false, true,
       std::nullopt, "a private chat has no name", 0},
      {"an agent", [](FakeRooms&) {}, rename, kOwn + "/agent.0123456789ab.pc", true, true, std::nullopt,
       "agents do not name rooms; a room's name comes only from a person's device", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRooms f;
    row.setup(f);
    // The answer true for each person has no effect on the rows, since current_role_holders of
    // FakeRooms ignores it and returns holders as set.
    auto r = apply_room_content(
        f, "room-1", row.content, row.author, row.agent, [](std::string_view) { return true; }, 5, row.mark);
    if (row.outcome) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *row.outcome);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RecordError::refused(row.error));
    }
    EXPECT_EQ(f.confirms, row.confirms);
    // Each confirm must be followed by its own settle, so the two counts have to agree, also in
    // rows that end refused.
    EXPECT_EQ(f.settles, row.confirms);
    if (row.outcome && row.outcome->kind == RoomNameOutcome::Kind::RoomNamed) {
      EXPECT_EQ(f.name->first, row.content.name);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::records
