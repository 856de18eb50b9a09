// Who may send a key change (an MLS commit of a room's group) and what it may
// carry, checked after the commit is staged and before any of it is applied.
// The checks read a small view of the staged commit that the room code fills
// from the MLS layer. Pure functions; a refusal is one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::core::records {

// The sender of a key change as the group knows it: the identity of its
// credential (invalid UTF-8 read as U+FFFD) and its signature key.
struct KeyChangeSender {
  std::string identity;
  Bytes signature_key;
};

enum class ProposalKind {
  Add,
  Update,
  Remove,
  PreSharedKey,
  Reinit,
  ExternalInit,
  GroupContextExtensions,
  SelfRemove,
  Custom
};

// One proposal of a staged commit.
struct StagedProposal {
  ProposalKind kind = ProposalKind::Add;
  std::uint16_t custom_type = 0;  // the proposal type number of a Custom proposal
  // Add: the identity of the added member; Remove: of the removed member.
  std::string identity;
};

// What the checks read of a staged commit.
struct StagedCommitView {
  // In commit order; nothing where a proposal reference resolved to nothing.
  std::vector<std::optional<StagedProposal>> proposals;
  // The leaf the sender gives itself in the update path, if the commit has one.
  struct NewLeaf {
    std::string identity;
    Bytes signature_key;
  };
  std::optional<NewLeaf> sender_leaf;
};

// "Update", "PreSharedKey", …, "Custom(n)".
std::string proposal_kind_name(const StagedProposal& proposal);

// A key change only adds and removes members, comes from inside the room,
// and never moves its sender to another identity or signature key.
[[nodiscard]] expected<void, std::string> check_key_change_members(
    bool sender_outside_group, const std::optional<KeyChangeSender>& sender, const StagedCommitView& commit);

// Who may remove whom, as far as the receiving device knows the room.
struct RemovalRights {
  std::optional<std::string> owner;  // person ids
  std::vector<std::string> admins;
  // Identities the relay listed as removed on the order of someone allowed
  // to remove them; carrying such a removal out is always accepted.
  std::vector<std::string> listed_removals;
};

// Each removal of the commit must be one of: sent by the owner or an admin;
// of the sender's own person (themself or one of their devices); listed by
// the relay; or a renewal (the same identity added again in this commit).
// Else "{sender} may not remove {identity}; only the room's owner and admins
// remove others".
[[nodiscard]] expected<void, std::string> check_key_change_removals(const KeyChangeSender& sender,
                                                                    const StagedCommitView& commit,
                                                                    const RemovalRights& rights);

// Both checks in order: check_key_change_members, then, for a sender in the
// room, check_key_change_removals. Receivers of key changes call this one.
[[nodiscard]] expected<void, std::string> check_key_change(bool sender_outside_group,
                                                           const std::optional<KeyChangeSender>& sender,
                                                           const StagedCommitView& commit,
                                                           const RemovalRights& rights);

}  // namespace nolvane::core::records
