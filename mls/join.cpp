#include "mls/join.h"

#include <algorithm>

#include "mls/crypto_basics.h"
#include "mls/extensions.h"
#include "mls/proposal_rules.h"
#include "mls/transcript.h"
#include "mls/welcome.h"

namespace nolvane::mls {
namespace {

// The tree of a GroupInfo checked against it: hash, parent hashes, leaves,
// and the signature of the leaf that signed it.
MlsResult<RatchetTree> checked_tree(const GroupInfo& info, const std::optional<RatchetTreeNodes>& given,
                                    const char* step) {
  // The tree's body is decoded once, below.
  NV_TRY_VOID(check_extensions(info.extensions, ExtensionType::kRatchetTree));
  NV_TRY_VOID(check_extensions(info.group_context.extensions));
  if (info.group_context.cipher_suite != kCipherSuite ||
      info.group_context.version != ProtocolVersion::kMls10)
    return std::unexpected(mls_error(MlsErrorKind::kUnsupported, step, "another version or cipher suite"));
  RatchetTreeNodes nodes;
  if (const Extension* ext = find_extension(info.extensions, ExtensionType::kRatchetTree)) {
    NV_TRY(RatchetTreeNodes read, read_ratchet_tree(*ext));
    nodes = std::move(read);
  } else if (given) {
    nodes = *given;
  } else {
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "no ratchet tree"));
  }
  NV_TRY(RatchetTree tree, RatchetTree::from_nodes(std::move(nodes)));
  if (tree.root_hash() != info.group_context.tree_hash)
    return std::unexpected(
        mls_error(MlsErrorKind::kBadAuthentication, step, "the tree does not match its hash"));
  NV_TRY_VOID(tree.verify_parent_hashes());
  NV_TRY_VOID(tree.verify_leaves(info.group_context.group_id));
  const LeafNode* signer = tree.leaf(info.signer);
  if (!signer) return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "the signer is not a member"));
  NV_TRY_VOID(verify_group_info_signature(info, signer->signature_key));
  return tree;
}

}  // namespace

std::vector<Bytes> welcome_key_package_refs(const Welcome& welcome) {
  std::vector<Bytes> out;
  for (const EncryptedGroupSecrets& s : welcome.secrets) out.push_back(s.new_member);
  return out;
}

MlsResult<StagedWelcome> stage_welcome(const Welcome& welcome, const KeyPackageBundle& own,
                                       const std::optional<RatchetTreeNodes>& tree, const PskLookup& psks) {
  const char* step = "join from Welcome";
  if (welcome.cipher_suite != kCipherSuite)
    return std::unexpected(mls_error(MlsErrorKind::kUnsupported, step, "another cipher suite"));
  NV_TRY(GroupSecrets secrets,
         decrypt_group_secrets(welcome, make_key_package_ref(own.key_package), own.init_private.view()));
  NV_TRY(crypto::SecretBytes psk_secret, detail::resolve_psk_secret(secrets.psks, nullptr, psks));
  NV_TRY(GroupInfo info, decrypt_group_info(welcome, secrets.joiner_secret.view(), psk_secret.view()));
  NV_TRY(RatchetTree checked, checked_tree(info, tree, step));
  NV_TRY(EpochSecrets epoch,
         check_group_info_confirmation(info, secrets.joiner_secret.view(), psk_secret.view()));

  const LeafNode& mine = own.key_package.leaf_node;
  const auto own_leaf = checked.find_leaf([&](const LeafNode& l) {
    return l.encryption_key == mine.encryption_key && l.signature_key == mine.signature_key;
  });
  if (!own_leaf)
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "our leaf is not in the tree"));

  StagedWelcome out;
  GroupState& state = out.state;
  state.own.leaf = *own_leaf;
  state.own.set(own_leaf->node(), mine.encryption_key, own.encryption_private.copy());
  if (secrets.path_secret) {
    const auto place = common_path_place(checked, info.signer, *own_leaf);
    if (!place)
      return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "a path secret with no place"));
    NV_TRY_VOID(
        take_path_secret(checked, info.signer, *place, secrets.path_secret->path_secret.view(), state.own));
  }
  state.context = info.group_context;
  state.tree = std::move(checked);
  state.secrets = std::move(epoch);
  state.secret_tree = SecretTree(state.tree.leaf_count(), state.secrets.encryption_secret);
  state.confirmation_tag = info.confirmation_tag;
  state.interim_transcript_hash =
      interim_transcript_hash(state.context.confirmed_transcript_hash, state.confirmation_tag);
  state.resumption_psks.push_back(EpochPsk{state.context.epoch, state.secrets.resumption_psk.copy()});
  out.welcomer = info.signer;
  out.group_info = std::move(info);
  return out;
}

GroupState join_group(StagedWelcome staged) { return std::move(staged.state); }

MlsResult<PublicGroup> read_public_group(const GroupInfo& group_info,
                                         const std::optional<RatchetTreeNodes>& tree) {
  NV_TRY(RatchetTree checked, checked_tree(group_info, tree, "read GroupInfo"));
  return PublicGroup{group_info.group_context, std::move(checked), group_info.confirmation_tag,
                     group_info.signer};
}

MlsResult<CommitFacts> read_commit_facts(BytesView message) {
  const char* step = "read commit";
  NV_TRY(MlsMessage decoded, decode<MlsMessage>(message, "MLSMessage"));
  const auto* pub = std::get_if<PublicMessage>(&decoded.message);
  if (!pub) return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "not a PublicMessage"));
  if (pub->content.content_type() != ContentType::kCommit)
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, step, "not a commit"));
  return CommitFacts{pub->content.group_id, pub->content.epoch, pub->content.sender,
                     pub->auth.confirmation_tag};
}

}  // namespace nolvane::mls
