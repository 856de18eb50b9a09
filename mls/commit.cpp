// Building a commit of our own (RFC 9420 section 12.4.1) and the Welcome
// that goes with it (section 12.4.3).
#include <algorithm>

#include "crypto/random.h"
#include "mls/crypto_basics.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/key_packages.h"
#include "mls/proposal_rules.h"
#include "mls/transcript.h"
#include "mls/welcome.h"

namespace nolvane::mls {
namespace {

MlsError commit_error(std::string_view what) {
  return mls_error(MlsErrorKind::kInvalid, "create commit", what);
}

}  // namespace

MlsResult<CommitResult> create_commit(const GroupState& state, const Signer& signer,
                                      const CommitRequest& request, const PskLookup& psks,
                                      std::int64_t now_ms) {
  if (!state.is_active()) return std::unexpected(commit_error("we are no longer a member of the group"));
  if (state.pending) return std::unexpected(commit_error("a commit is already pending"));
  const LeafNode* own_leaf = state.tree.leaf(state.own.leaf);
  if (!own_leaf || own_leaf->signature_key != signer.public_key)
    return std::unexpected(commit_error("the signer is not our leaf's"));

  // Proposals received this epoch go first, by reference; then ours by value.
  Commit commit;
  std::vector<CommittedProposal> committed;
  for (const CachedProposal& cached : state.proposals) {
    commit.proposals.push_back(ProposalOrRef{ProposalRef{cached.ref}});
    committed.push_back(CommittedProposal{cached.proposal, cached.sender, cached.ref});
  }
  const Sender self = Sender::member(state.own.leaf);
  auto add_own = [&](Proposal p) {
    commit.proposals.push_back(ProposalOrRef{p});
    committed.push_back(CommittedProposal{std::move(p), self, std::nullopt});
  };
  for (LeafIndex removed : request.removes) add_own(Proposal{Remove{removed}});
  for (const KeyPackage& kp : request.adds) {
    NV_TRY_VOID(validate_key_package(kp, now_ms));
    add_own(Proposal{Add{kp}});
  }
  for (const Bytes& id : request.external_psk_ids) {
    auto nonce = crypto::random_bytes(kHashSize);
    if (!nonce) return std::unexpected(mls_error(MlsErrorKind::kSystem, "create commit", "no randomness"));
    PreSharedKeyId psk;
    psk.psktype = PskType::kExternal;
    psk.psk_id = id;
    psk.psk_nonce = std::move(*nonce);
    add_own(Proposal{PreSharedKey{std::move(psk)}});
  }

  GroupState next = copy_of(state);
  NV_TRY(detail::AppliedProposals applied, detail::apply_proposals(next.tree, state, committed, self, true));
  NV_TRY(crypto::SecretBytes psk_secret, detail::resolve_psk_secret(applied.psk_ids, &state, psks));

  GroupContext context = state.context;
  context.epoch = state.context.epoch + 1;
  if (applied.extensions) context.extensions = *applied.extensions;
  CreatedPath path;
  path.commit_secret = zero_secret();
  if (applied.path_required || request.force_path) {
    NV_TRY(CreatedPath created, create_update_path(next.tree, state.own.leaf, *own_leaf, signer.private_key,
                                                   context, applied.joiners));
    path = std::move(created);
    commit.path = path.path;
  } else {
    context.tree_hash = next.tree.root_hash();
  }

  FramedContent framed{state.context.group_id, state.context.epoch, self, {}, commit};
  AuthenticatedContent content =
      sign_content(WireFormat::kPublicMessage, std::move(framed), signer.private_key, state.context);
  NV_TRY(Bytes confirmed, confirmed_transcript_hash(state.interim_transcript_hash, content));
  context.confirmed_transcript_hash = confirmed;
  EpochSecrets secrets = derive_epoch_secrets(state.secrets.init_secret.view(), path.commit_secret.view(),
                                              psk_secret.view(), context);
  content.auth.confirmation_tag = confirmation_tag(secrets.confirmation_key.view(), confirmed);
  NV_TRY(PublicMessage message, protect_public(content, state.context, state.secrets.membership_key.view()));

  next.own.prune(next.tree);
  for (PrivateNodeKey& key : path.keys)
    next.own.set(NodeIndex{key.node}, std::move(key.public_key), std::move(key.private_key));
  detail::enter_next_epoch(next, state, std::move(context), std::move(secrets), confirmed,
                           content.auth.confirmation_tag);

  CommitResult out{copy_of(state), encode(MlsMessage{std::move(message)}), std::nullopt};
  if (!applied.joiners.empty()) {
    Welcome welcome;
    welcome.encrypted_group_info = encrypt_group_info(encode_group_info(next, signer),
                                                      next.secrets.joiner_secret.view(), psk_secret.view());
    for (std::size_t i = 0; i < applied.joiners.size(); ++i) {
      GroupSecrets secrets;
      secrets.joiner_secret = next.secrets.joiner_secret.copy();
      secrets.psks = applied.psk_ids;
      const auto place =
          commit.path ? common_path_place(next.tree, state.own.leaf, applied.joiners[i]) : std::nullopt;
      if (place) {
        secrets.path_secret = PathSecret{path.path_secrets[*place].copy()};
      }
      NV_TRY(EncryptedGroupSecrets sealed,
             encrypt_group_secrets(*applied.added[i], secrets, welcome.encrypted_group_info));
      welcome.secrets.push_back(std::move(sealed));
    }
    out.welcome = encode_exact(MlsMessage{std::move(welcome)});
  }

  PendingCommit pending;
  pending.commit_message = out.commit_message;
  pending.welcome = out.welcome;
  for (const CommittedProposal& p : committed) pending.proposals.push_back(p.proposal);
  pending.next_state = NextState(std::move(next));
  out.state.pending = std::move(pending);
  return out;
}

}  // namespace nolvane::mls
