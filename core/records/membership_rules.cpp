#include "core/records/membership_rules.h"

#include "core/records/role_record.h"
#include "proto/identity.h"

namespace nolvane::core::records {

namespace {

using proto::person_of;

}  // namespace

std::string proposal_kind_name(const StagedProposal& proposal) {
  switch (proposal.kind) {
    case ProposalKind::Add:
      return "Add";
    case ProposalKind::Update:
      return "Update";
    case ProposalKind::Remove:
      return "Remove";
    case ProposalKind::PreSharedKey:
      return "PreSharedKey";
    case ProposalKind::Reinit:
      return "Reinit";
    case ProposalKind::ExternalInit:
      return "ExternalInit";
    case ProposalKind::GroupContextExtensions:
      return "GroupContextExtensions";
    case ProposalKind::SelfRemove:
      return "SelfRemove";
    case ProposalKind::Custom:
      return "Custom(" + std::to_string(proposal.custom_type) + ")";
  }
  return "Custom(" + std::to_string(proposal.custom_type) + ")";
}

expected<void, std::string> check_key_change_members(bool sender_outside_group,
                                                     const std::optional<KeyChangeSender>& sender,
                                                     const StagedCommitView& commit) {
  if (sender_outside_group) {
    return unexpected(std::string(
        "a key change from outside the room is not allowed; a device already in the room adds new ones"));
  }
  if (!sender) return unexpected(std::string("the sender of the key change is not in the room"));
  for (const auto& p : commit.proposals) {
    if (!p || p->kind == ProposalKind::Add || p->kind == ProposalKind::Remove) continue;
    return unexpected("a key change may only add and remove members, not carry " + proposal_kind_name(*p));
  }
  if (commit.sender_leaf && (commit.sender_leaf->identity != sender->identity ||
                             commit.sender_leaf->signature_key != sender->signature_key)) {
    return unexpected(sender->identity + " may not change its identity or signature key in a key change");
  }
  return {};
}

expected<void, std::string> check_key_change_removals(const KeyChangeSender& sender,
                                                      const StagedCommitView& commit,
                                                      const RemovalRights& rights) {
  const std::string_view sender_person = person_of(sender.identity);
  const bool holder =
      (rights.owner && *rights.owner == sender_person) || is_listed(rights.admins, sender_person);
  std::vector<std::string> added;
  for (const auto& p : commit.proposals) {
    if (p && p->kind == ProposalKind::Add) added.push_back(p->identity);
  }
  for (const auto& p : commit.proposals) {
    if (!p || p->kind != ProposalKind::Remove) continue;
    if (holder || person_of(p->identity) == sender_person || is_listed(rights.listed_removals, p->identity) ||
        is_listed(added, p->identity)) {
      continue;
    }
    return unexpected(sender.identity + " may not remove " + p->identity +
                      "; only the room's owner and admins remove others");
  }
  return {};
}

expected<void, std::string> check_key_change(bool sender_outside_group,
                                             const std::optional<KeyChangeSender>& sender,
                                             const StagedCommitView& commit, const RemovalRights& rights) {
  NV_TRY_VOID(check_key_change_members(sender_outside_group, sender, commit));
  return check_key_change_removals(*sender, commit, rights);
}

}  // namespace nolvane::core::records
