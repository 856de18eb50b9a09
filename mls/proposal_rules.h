// Applying the proposals of a commit to the tree (RFC 9420 sections 12.2 and
// 12.3), shared by the committer and the receivers; resolving PSKs; entering
// the next epoch.
// Internal to the group layer.
#pragma once

#include <optional>
#include <vector>

#include "crypto/secret.h"
#include "mls/group.h"

namespace nolvane::mls::detail {

struct AppliedProposals {
  std::vector<LeafIndex> joiners;        // the leaf of each Add, in order
  std::vector<const KeyPackage*> added;  // the key package of each Add, in order
  std::vector<PreSharedKeyId> psk_ids;
  std::optional<std::vector<Extension>> extensions;  // from a GroupContextExtensions proposal
  std::optional<Bytes> external_init;                // kem_output of an ExternalInit
  bool path_required = false;
  bool removes_own = false;
};

// Checks the list and applies it to `tree` in the RFC's order. `committer` is
// the commit's sender (its own Updates and Removes are refused). A committer
// that validated the key packages of its own Adds just before says so with
// `own_adds_checked`, and their signatures are not checked twice.
[[nodiscard]] MlsResult<AppliedProposals> apply_proposals(RatchetTree& tree, const GroupState& state,
                                                          const std::vector<CommittedProposal>& proposals,
                                                          const Sender& committer,
                                                          bool own_adds_checked = false);

// psk_secret of the PSKs a commit or Welcome names.
[[nodiscard]] MlsResult<crypto::SecretBytes> resolve_psk_secret(const std::vector<PreSharedKeyId>& ids,
                                                                const GroupState* state,
                                                                const PskLookup& psks);

// Turns `next`, which holds the tree and own keys after a commit, into the
// state of the epoch the commit starts. The committer and the receivers both
// call it, so their next states cannot drift apart.
void enter_next_epoch(GroupState& next, const GroupState& state, GroupContext context, EpochSecrets secrets,
                      BytesView confirmed_transcript_hash, Bytes confirmation_tag);

}  // namespace nolvane::mls::detail
