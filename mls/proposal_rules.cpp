#include "mls/proposal_rules.h"

#include <algorithm>
#include <set>
#include <string>

#include "mls/crypto_basics.h"
#include "mls/extensions.h"
#include "mls/psk.h"
#include "mls/signing.h"
#include "mls/transcript.h"

namespace nolvane::mls::detail {
namespace {

MlsError invalid(std::string what) { return mls_error(MlsErrorKind::kInvalid, "apply proposals", what); }

}  // namespace

MlsResult<AppliedProposals> apply_proposals(RatchetTree& tree, const GroupState& state,
                                            const std::vector<CommittedProposal>& proposals,
                                            const Sender& committer, bool own_adds_checked) {
  AppliedProposals out;
  out.path_required = proposals.empty();
  const bool external_commit = committer.sender_type == SenderType::kNewMemberCommit;
  std::set<std::uint32_t> removed;
  std::set<std::uint32_t> updated;
  std::set<std::string> psk_ids;  // not std::set<Bytes>: a false GCC 12 -O3 warning
  int extension_proposals = 0;

  // Checks first, in list order.
  for (const CommittedProposal& p : proposals) {
    const ProposalType kind = p.kind();
    if (kind == ProposalType::kUpdate || kind == ProposalType::kRemove ||
        kind == ProposalType::kExternalInit || kind == ProposalType::kGroupContextExtensions) {
      out.path_required = true;
    }
    switch (kind) {
      case ProposalType::kAdd: {
        if (own_adds_checked && !p.ref && p.sender == committer) break;
        NV_TRY_VOID(check_key_package(std::get<Add>(p.proposal.body).key_package));
        break;
      }
      case ProposalType::kUpdate: {
        if (p.sender.sender_type != SenderType::kMember)
          return std::unexpected(invalid("an Update not from a member"));
        if (committer.sender_type == SenderType::kMember && p.sender.leaf_index == committer.leaf_index)
          return std::unexpected(invalid("the committer's own Update"));
        if (!updated.insert(p.sender.leaf_index.value).second)
          return std::unexpected(invalid("two Updates from one member"));
        const LeafNode& leaf = std::get<Update>(p.proposal.body).leaf_node;
        if (leaf.leaf_node_source != LeafNodeSource::kUpdate)
          return std::unexpected(invalid("an Update whose leaf is not from an update"));
        NV_TRY_VOID(verify_leaf_node_signature(leaf, state.context.group_id, p.sender.leaf_index));
        const LeafNode* current = tree.leaf(p.sender.leaf_index);
        if (!current) return std::unexpected(invalid("an Update from a blank leaf"));
        if (current->encryption_key == leaf.encryption_key)
          return std::unexpected(invalid("an Update that keeps its encryption key"));
        for (LeafIndex other : tree.members()) {
          const LeafNode* l = tree.leaf(other);
          if (other != p.sender.leaf_index &&
              (l->encryption_key == leaf.encryption_key || l->signature_key == leaf.signature_key))
            return std::unexpected(invalid("an Update that reuses another member's key"));
        }
        break;
      }
      case ProposalType::kRemove: {
        const LeafIndex target = std::get<Remove>(p.proposal.body).removed;
        if (!tree.leaf(target)) return std::unexpected(invalid("a Remove of a blank leaf"));
        if (committer.sender_type == SenderType::kMember && target == committer.leaf_index)
          return std::unexpected(invalid("the committer removes itself"));
        if (!removed.insert(target.value).second) return std::unexpected(invalid("two Removes of one leaf"));
        break;
      }
      case ProposalType::kPsk: {
        const PreSharedKeyId& id = std::get<PreSharedKey>(p.proposal.body).psk;
        const Bytes key = encode(id);
        if (!psk_ids.insert(std::string(key.begin(), key.end())).second)
          return std::unexpected(invalid("a PSK named twice"));
        break;
      }
      case ProposalType::kExternalInit:
        if (!external_commit) return std::unexpected(invalid("an ExternalInit in a member's commit"));
        if (out.external_init) return std::unexpected(invalid("two ExternalInit proposals"));
        out.external_init = std::get<ExternalInit>(p.proposal.body).kem_output;
        break;
      case ProposalType::kGroupContextExtensions:
        if (++extension_proposals > 1)
          return std::unexpected(invalid("two GroupContextExtensions proposals"));
        NV_TRY_VOID(check_extensions(std::get<GroupContextExtensions>(p.proposal.body).extensions));
        out.extensions = std::get<GroupContextExtensions>(p.proposal.body).extensions;
        break;
      case ProposalType::kReinit:
        return std::unexpected(
            mls_error(MlsErrorKind::kUnsupported, "apply proposals", "ReInit is not supported"));
      default:
        return std::unexpected(invalid("an unknown proposal type"));
    }
  }
  if (external_commit && !out.external_init)
    return std::unexpected(invalid("an external commit without ExternalInit"));
  for (std::uint32_t u : updated) {
    if (removed.contains(u)) return std::unexpected(invalid("an Update and a Remove of one leaf"));
  }

  // Then applied in the RFC's order: Updates, Removes, Adds.
  for (const CommittedProposal& p : proposals) {
    if (const auto* update = std::get_if<Update>(&p.proposal.body)) {
      tree.update_leaf(p.sender.leaf_index, update->leaf_node);
    }
  }
  for (const CommittedProposal& p : proposals) {
    if (const auto* remove = std::get_if<Remove>(&p.proposal.body)) {
      if (remove->removed == state.own.leaf) out.removes_own = true;
      tree.remove_leaf(remove->removed);
    }
  }
  for (const CommittedProposal& p : proposals) {
    if (const auto* add = std::get_if<Add>(&p.proposal.body)) {
      const LeafNode& added = add->key_package.leaf_node;
      if (tree.find_leaf([&](const LeafNode& l) { return l.signature_key == added.signature_key; }))
        return std::unexpected(invalid("an Add of a signature key already in the group"));
      // A shared encryption key would let one member read what is sealed to another.
      if (tree.find_leaf([&](const LeafNode& l) { return l.encryption_key == added.encryption_key; }))
        return std::unexpected(invalid("an Add of an encryption key already in the group"));
      out.joiners.push_back(tree.add_leaf(add->key_package.leaf_node));
      out.added.push_back(&add->key_package);
    }
  }
  for (const CommittedProposal& p : proposals) {
    if (const auto* psk = std::get_if<PreSharedKey>(&p.proposal.body)) out.psk_ids.push_back(psk->psk);
  }
  return out;
}

MlsResult<crypto::SecretBytes> resolve_psk_secret(const std::vector<PreSharedKeyId>& ids,
                                                  const GroupState* state, const PskLookup& psks) {
  const char* step = "resolve PSKs";
  std::vector<PskWithSecret> resolved;
  for (const PreSharedKeyId& id : ids) {
    if (id.psk_nonce.size() != kHashSize)
      return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "a PSK nonce of the wrong size"));
    if (id.psktype == PskType::kExternal) {
      std::optional<crypto::SecretBytes> value = psks ? psks(id) : std::nullopt;
      if (!value)
        return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, step, "an unknown external PSK"));
      resolved.push_back(PskWithSecret{id, std::move(*value)});
    } else if (id.psktype == PskType::kResumption) {
      if (id.usage != ResumptionPskUsage::kApplication)
        return std::unexpected(
            mls_error(MlsErrorKind::kUnsupported, step, "a resumption PSK for reinit or branch"));
      const EpochPsk* found = nullptr;
      if (state && id.psk_group_id == state->context.group_id) {
        for (const EpochPsk& e : state->resumption_psks) {
          if (e.epoch == id.psk_epoch) found = &e;
        }
      }
      if (!found)
        return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, step, "an unknown resumption PSK"));
      resolved.push_back(PskWithSecret{id, found->psk.copy()});
    } else {
      return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "an unknown PSK type"));
    }
  }
  return psk_secret(resolved);
}

void enter_next_epoch(GroupState& next, const GroupState& state, GroupContext context, EpochSecrets secrets,
                      BytesView confirmed_transcript_hash, Bytes confirmation_tag) {
  next.context = std::move(context);
  next.secrets = std::move(secrets);
  next.secret_tree = SecretTree(next.tree.leaf_count(), next.secrets.encryption_secret);
  next.confirmation_tag = std::move(confirmation_tag);
  next.interim_transcript_hash = interim_transcript_hash(confirmed_transcript_hash, next.confirmation_tag);
  next.proposals.clear();
  next.pending.reset();
  // The resumption PSKs with this epoch's added, keeping the newest few.
  const std::size_t kept_old = std::min(state.resumption_psks.size(), kKeptResumptionPsks - 1);
  next.resumption_psks.clear();
  for (auto it = state.resumption_psks.end() - static_cast<std::ptrdiff_t>(kept_old);
       it != state.resumption_psks.end(); ++it)
    next.resumption_psks.push_back(copy_of(*it));
  next.resumption_psks.push_back(EpochPsk{next.context.epoch, next.secrets.resumption_psk.copy()});
}

}  // namespace nolvane::mls::detail
