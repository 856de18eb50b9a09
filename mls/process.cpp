// Incoming group messages (RFC 9420 sections 6 and 12.4.2): opening,
// checking the sender and signature, caching proposals and staging commits.
#include <algorithm>

#include "mls/crypto_basics.h"
#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/proposal_rules.h"
#include "mls/transcript.h"

namespace nolvane::mls {
namespace {

constexpr const char* kStep = "process message";

MlsError refuse(std::string_view what) { return mls_error(MlsErrorKind::kInvalid, kStep, what); }

MlsResult<Bytes> signature_key_of(const GroupState& state, const AuthenticatedContent& content) {
  const Sender& sender = content.content.sender;
  switch (sender.sender_type) {
    case SenderType::kMember: {
      const LeafNode* leaf = state.tree.leaf(sender.leaf_index);
      if (!leaf) return std::unexpected(refuse("the sender is not a member"));
      return leaf->signature_key;
    }
    case SenderType::kExternal: {
      const Extension* ext = find_extension(state.context.extensions, ExtensionType::kExternalSenders);
      if (!ext) return std::unexpected(refuse("the group has no external senders"));
      NV_TRY(std::vector<ExternalSender> senders, read_external_senders(*ext));
      if (sender.sender_index >= senders.size()) return std::unexpected(refuse("an unknown external sender"));
      if (content.content.content_type() != ContentType::kProposal)
        return std::unexpected(refuse("an external sender may only propose"));
      return senders[sender.sender_index].signature_key;
    }
    case SenderType::kNewMemberProposal: {
      const auto* proposal = std::get_if<Proposal>(&content.content.content);
      const Add* add = proposal ? std::get_if<Add>(&proposal->body) : nullptr;
      if (!add) return std::unexpected(refuse("a new member may only propose to add itself"));
      return add->key_package.leaf_node.signature_key;
    }
    case SenderType::kNewMemberCommit: {
      const auto* commit = std::get_if<Commit>(&content.content.content);
      if (!commit || !commit->path) return std::unexpected(refuse("a new member's commit without a path"));
      return commit->path->leaf_node.signature_key;
    }
    default:
      return std::unexpected(refuse("an unknown sender type"));
  }
}

MlsResult<StagedCommit> stage_commit(const GroupState& state, const AuthenticatedContent& content,
                                     const PskLookup& psks) {
  const Commit& commit = std::get<Commit>(content.content.content);
  const Sender& sender = content.content.sender;
  StagedCommit staged;
  staged.sender = sender;
  staged.confirmation_tag = content.auth.confirmation_tag;
  if (commit.path) staged.path_leaf = commit.path->leaf_node;

  for (const ProposalOrRef& p : commit.proposals) {
    if (const auto* value = std::get_if<Proposal>(&p.body)) {
      staged.proposals.push_back(CommittedProposal{*value, sender, std::nullopt});
      continue;
    }
    const Bytes& ref = std::get<ProposalRef>(p.body).value;
    const auto cached =
        std::ranges::find_if(state.proposals, [&](const CachedProposal& c) { return c.ref == ref; });
    if (cached == state.proposals.end()) return std::unexpected(refuse("a commit names an unknown proposal"));
    staged.proposals.push_back(CommittedProposal{cached->proposal, cached->sender, ref});
  }

  GroupState next = copy_of(state);
  NV_TRY(detail::AppliedProposals applied,
         detail::apply_proposals(next.tree, state, staged.proposals, sender));
  if (applied.path_required && !commit.path)
    return std::unexpected(refuse("a commit without the path it needs"));

  if (applied.removes_own) {
    // We cannot follow the group any more; the state only records that.
    staged.removes_us = true;
    next = copy_of(state);
    next.active = 0;
    next.proposals.clear();
    next.pending.reset();
    staged.next = std::move(next);
    return staged;
  }

  LeafIndex committer = sender.leaf_index;
  if (sender.sender_type == SenderType::kNewMemberCommit) {
    committer = next.tree.add_leaf(commit.path->leaf_node);
  } else if (sender.sender_type != SenderType::kMember) {
    return std::unexpected(refuse("a commit from a sender that may not commit"));
  }

  GroupContext context = state.context;
  context.epoch = state.context.epoch + 1;
  if (applied.extensions) context.extensions = *applied.extensions;
  crypto::SecretBytes commit_secret = zero_secret();
  if (commit.path) {
    NV_TRY(ReceivedPath received,
           apply_update_path(next.tree, committer, *commit.path, context, state.own, applied.joiners));
    commit_secret = std::move(received.commit_secret);
    next.own = std::move(received.private_after);
  } else {
    context.tree_hash = next.tree.root_hash();
    next.own.prune(next.tree);
  }
  NV_TRY(crypto::SecretBytes psk_secret, detail::resolve_psk_secret(applied.psk_ids, &state, psks));

  crypto::SecretBytes init_secret = state.secrets.init_secret.copy();
  if (applied.external_init) {
    const crypto::hpke::KeyPair external = external_key_pair(state.secrets.external_secret.view());
    NV_TRY(crypto::SecretBytes secret,
           external_init_secret(external.private_key.view(), *applied.external_init));
    init_secret = std::move(secret);
  }
  NV_TRY(Bytes confirmed, confirmed_transcript_hash(state.interim_transcript_hash, content));
  context.confirmed_transcript_hash = confirmed;
  EpochSecrets secrets =
      derive_epoch_secrets(init_secret.view(), commit_secret.view(), psk_secret.view(), context);
  if (!verify_confirmation_tag(secrets.confirmation_key.view(), confirmed, content.auth.confirmation_tag))
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, kStep, "the commit's confirmation tag does not verify"));

  detail::enter_next_epoch(next, state, std::move(context), std::move(secrets), confirmed,
                           content.auth.confirmation_tag);
  staged.next = std::move(next);
  return staged;
}

}  // namespace

MlsResult<Processed> process_message(const GroupState& state, BytesView message, const PskLookup& psks) {
  NV_TRY(MlsMessage decoded, decode<MlsMessage>(message, "MLSMessage"));
  return process_message(state, decoded, psks);
}

MlsResult<Processed> process_message(const GroupState& state, const MlsMessage& message,
                                     const PskLookup& psks) {
  switch (message.wire_format()) {
    case WireFormat::kWelcome:
      return std::unexpected(refuse("a Welcome where a group message is expected"));
    case WireFormat::kGroupInfo:
      return std::unexpected(refuse("a GroupInfo where a group message is expected"));
    case WireFormat::kKeyPackage:
      return std::unexpected(refuse("a KeyPackage where a group message is expected"));
    default:
      break;
  }
  if (!state.is_active()) return std::unexpected(refuse("we are no longer a member of the group"));

  Processed out{copy_of(state), ReceivedApplication{}};
  AuthenticatedContent content;
  if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    if (pub->content.group_id != state.context.group_id)
      return std::unexpected(refuse("a message for another group"));
    if (pub->content.epoch != state.context.epoch)
      return std::unexpected(refuse("a message of another epoch"));
    NV_TRY(AuthenticatedContent opened,
           unprotect_public(*pub, state.context, state.secrets.membership_key.view()));
    content = std::move(opened);
  } else {
    const auto& priv = std::get<PrivateMessage>(message.message);
    if (priv.group_id != state.context.group_id)
      return std::unexpected(refuse("a message for another group"));
    if (priv.epoch != state.context.epoch) return std::unexpected(refuse("a message of another epoch"));
    NV_TRY(AuthenticatedContent opened,
           unprotect_private(priv, out.state.secret_tree, state.secrets.sender_data_secret.view()));
    content = std::move(opened);
    if (content.content.sender.sender_type != SenderType::kMember)
      return std::unexpected(refuse("a PrivateMessage from a sender that is not a member"));
  }
  NV_TRY(Bytes signature_key, signature_key_of(state, content));
  // A member's key is kept with its leaf, so it is built once, not per message.
  const crypto::Ed25519Verifier* kept = content.content.sender.sender_type == SenderType::kMember
                                            ? state.tree.leaf_verifier(content.content.sender.leaf_index)
                                            : nullptr;
  NV_TRY_VOID(verify_content_signature(content, signature_key, state.context, kept));

  const Sender& sender = content.content.sender;
  switch (content.content.content_type()) {
    case ContentType::kApplication: {
      if (content.wire_format != WireFormat::kPrivateMessage)
        return std::unexpected(refuse("application data in the clear"));
      out.content =
          ReceivedApplication{sender.leaf_index, std::get<ApplicationData>(content.content.content).data,
                              content.content.authenticated_data};
      return out;
    }
    case ContentType::kProposal: {
      const Proposal& proposal = std::get<Proposal>(content.content.content);
      const Bytes ref = make_proposal_ref(content);
      out.state.proposals.push_back(CachedProposal{ref, proposal, sender});
      out.content = ReceivedProposal{sender, proposal, ref};
      return out;
    }
    case ContentType::kCommit: {
      if (sender.sender_type == SenderType::kMember && sender.leaf_index == state.own.leaf)
        return std::unexpected(refuse("our own commit: merge the pending commit instead"));
      NV_TRY(StagedCommit staged, stage_commit(out.state, content, psks));
      out.content = std::move(staged);
      return out;
    }
    default:
      return std::unexpected(refuse("an unknown content type"));
  }
}

}  // namespace nolvane::mls
