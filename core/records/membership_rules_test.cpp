#include "core/records/membership_rules.h"

#include <gtest/gtest.h>

namespace nolvane::core::records {
namespace {

const KeyChangeSender kSender{"alice/laptop", Bytes{1, 2, 3}};

StagedProposal add(std::string who) { return {ProposalKind::Add, 0, std::move(who)}; }
StagedProposal remove(std::string who) { return {ProposalKind::Remove, 0, std::move(who)}; }
StagedProposal other(ProposalKind kind, std::uint16_t type = 0) { return {kind, type, ""}; }

TEST(KeyChangeMembers, OnlyAddsAndRemovesFromInside) {
  struct Row {
    const char* name;
    bool outside;
    std::optional<KeyChangeSender> sender;
    StagedCommitView commit;
    std::string error;  // empty when the check passes
  };
  const Row rows[] = {
      {"outside, even with a known sender",
       true,
       kSender,
       {},
       "a key change from outside the room is not allowed; a device already in the room adds new ones"},
      {"no member at the sender's place",
       false,
       std::nullopt,
       {},
       "the sender of the key change is not in the room"},
      {"no proposals", false, kSender, {}, ""},
      {"adds and removes, a reference to nothing passed over",
       false,
       kSender,
       {{add("bob/pc"), std::nullopt, remove("carol/pc")}},
       ""},
      {"an update among adds",
       false,
       kSender,
       {{add("bob/pc"), other(ProposalKind::Update), other(ProposalKind::Reinit)}},
       "a key change may only add and remove members, not carry Update"},
      {"group context extensions",
       false,
       kSender,
       {{other(ProposalKind::GroupContextExtensions)}},
       "a key change may only add and remove members, not carry GroupContextExtensions"},
      {"a custom proposal",
       false,
       kSender,
       {{other(ProposalKind::Custom, 65000)}},
       "a key change may only add and remove members, not carry Custom(65000)"},
      {"self remove",
       false,
       kSender,
       {{other(ProposalKind::SelfRemove)}},
       "a key change may only add and remove members, not carry SelfRemove"},
      {"new encryption keys only",
       false,
       kSender,
       {{}, StagedCommitView::NewLeaf{"alice/laptop", Bytes{1, 2, 3}}},
       ""},
      {"a new signature key",
       false,
       kSender,
       {{}, StagedCommitView::NewLeaf{"alice/laptop", Bytes{9}}},
       "alice/laptop may not change its identity or signature key in a key change"},
      {"another identity",
       false,
       kSender,
       {{}, StagedCommitView::NewLeaf{"alice/phone", Bytes{1, 2, 3}}},
       "alice/laptop may not change its identity or signature key in a key change"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = check_key_change_members(row.outside, row.sender, row.commit);
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

TEST(KeyChangeMembers, RemovalsNeedTheRightToRemove) {
  const RemovalRights rights{"olga", {"adam"}, {"carol/pc"}};
  struct Row {
    const char* name;
    std::string sender;
    StagedCommitView commit;
    std::string error;
  };
  const Row rows[] = {
      {"the owner removes anyone", "olga/pc", {{remove("bob/pc"), remove("dan/phone")}}, ""},
      {"an admin removes anyone", "adam/laptop", {{remove("bob/pc")}}, ""},
      {"one's own other device", "bob/laptop", {{remove("bob/pc")}}, ""},
      {"one's own agent", "bob/laptop", {{remove("bob/agent.0123456789ab.pc")}}, ""},
      {"a removal the relay listed", "eve/pc", {{remove("carol/pc")}}, ""},
      {"a renewal of a stranded member", "eve/pc", {{remove("bob/pc"), add("bob/pc")}}, ""},
      {"adds alone", "eve/pc", {{add("bob/pc")}}, ""},
      {"a member removes another",
       "eve/pc",
       {{add("frank/pc"), remove("carol/pc"), remove("bob/pc")}},
       "eve/pc may not remove bob/pc; only the room's owner and admins remove others"},
      {"a person that only shares a prefix",
       "bob/pc",
       {{remove("bobby/pc")}},
       "bob/pc may not remove bobby/pc; only the room's owner and admins remove others"},
      {"a renewal of someone else's device is only a renewal of that identity",
       "eve/pc",
       {{remove("bob/pc"), add("bob/phone")}},
       "eve/pc may not remove bob/pc; only the room's owner and admins remove others"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = check_key_change_removals(KeyChangeSender{row.sender, {}}, row.commit, rights);
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.error);
    }
  }
  // The combined check runs the member rules first.
  const StagedCommitView both{{other(ProposalKind::Update), remove("bob/pc")}};
  EXPECT_EQ(check_key_change(false, KeyChangeSender{"eve/pc", {}}, both, rights).error(),
            "a key change may only add and remove members, not carry Update");
  EXPECT_EQ(check_key_change(false, KeyChangeSender{"eve/pc", {}}, {{remove("bob/pc")}}, rights).error(),
            "eve/pc may not remove bob/pc; only the room's owner and admins remove others");
  EXPECT_EQ(check_key_change(false, std::nullopt, {{remove("bob/pc")}}, rights).error(),
            "the sender of the key change is not in the room");
  // With no roles known, only one's own, listed and renewed removals pass.
  EXPECT_FALSE(
      check_key_change_removals(KeyChangeSender{"olga/pc", {}}, {{remove("bob/pc")}}, RemovalRights{})
          .has_value());
}

}  // namespace
}  // namespace nolvane::core::records
