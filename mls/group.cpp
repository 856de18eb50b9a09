#include "mls/group.h"

#include <algorithm>

#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "mls/crypto_basics.h"
#include "mls/framing.h"
#include "mls/signing.h"
#include "mls/transcript.h"
#include "mls/welcome.h"

namespace nolvane::mls {
namespace {

MlsError group_error(std::string_view step, std::string_view what) {
  return mls_error(MlsErrorKind::kInvalid, step, what);
}

}  // namespace

MlsResult<Signer> generate_signer() {
  auto pair = crypto::ed25519_generate();
  if (!pair) return std::unexpected(mls_error(MlsErrorKind::kSystem, "make signature key", "no randomness"));
  return Signer{std::move(pair->seed), std::move(pair->public_key)};
}

Credential basic_credential(std::string_view identity) {
  return Credential{BasicCredential{to_bytes(identity)}};
}

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {ProtocolVersion::kMls10};
  c.cipher_suites = {CipherSuite{1}, CipherSuite{2}, CipherSuite{3}};
  c.credentials = {CredentialType::kBasic};
  return c;
}

Lifetime default_lifetime(std::int64_t now_ms) {
  const std::int64_t now = now_ms / 1000;
  return Lifetime{static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - kLifetimeBeforeSeconds)),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, now + kLifetimeAfterSeconds))};
}

Bytes GroupState::identity_of(LeafIndex leaf) const {
  const LeafNode* l = tree.leaf(leaf);
  if (!l) return {};
  if (const auto* basic = std::get_if<BasicCredential>(&l->credential.body)) return basic->identity;
  return {};
}

MlsResult<GroupState> create_group(Bytes group_id, const Signer& signer, Credential credential,
                                   std::int64_t now_ms) {
  const char* step = "create group";
  auto leaf_keys = crypto::hpke::generate_key_pair();
  auto init = crypto::random_bytes(kHashSize);
  if (!leaf_keys || !init) return std::unexpected(mls_error(MlsErrorKind::kSystem, step, "no randomness"));

  LeafNode leaf;
  leaf.encryption_key = leaf_keys->public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = std::move(credential);
  leaf.capabilities = default_capabilities();
  leaf.leaf_node_source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = default_lifetime(now_ms);
  sign_leaf_node(leaf, signer.private_key, {}, LeafIndex{});

  GroupState state;
  state.tree = RatchetTree(std::move(leaf));
  state.own.leaf = LeafIndex{0};
  state.own.set(NodeIndex{0}, leaf_keys->public_key, std::move(leaf_keys->private_key));
  state.context.group_id = std::move(group_id);
  state.context.epoch = 0;
  state.context.tree_hash = state.tree.root_hash();
  const crypto::SecretBytes init_secret(std::move(*init));
  state.secrets =
      derive_epoch_secrets(init_secret.view(), zero_secret().view(), zero_secret().view(), state.context);
  state.confirmation_tag = confirmation_tag(state.secrets.confirmation_key.view(), {});
  state.interim_transcript_hash = interim_transcript_hash({}, state.confirmation_tag);
  state.secret_tree = SecretTree(state.tree.leaf_count(), state.secrets.encryption_secret);
  state.resumption_psks.push_back(EpochPsk{0, state.secrets.resumption_psk.copy()});
  return state;
}

GroupInfo make_group_info(const GroupState& state, const Signer& signer) {
  GroupInfo info;
  info.group_context = state.context;
  info.extensions.push_back(Extension{ExtensionType::kRatchetTree, encode(state.tree)});
  info.confirmation_tag = state.confirmation_tag;
  info.signer = state.own.leaf;
  sign_group_info(info, signer.private_key);
  return info;
}

Bytes encode_group_info(const GroupState& state, const Signer& signer) {
  // SignContent: the label, then GroupInfoTBS (the fields of make_group_info
  // but the signature) as a vector; the signature follows it, so the bytes
  // from GroupInfoTBS on are the encoded GroupInfo.
  Writer w;
  // The label, headers, tag and signature take well under 256 bytes.
  w.reserve(encoded_size(state.tree) + encoded_size(state.context) + 256);
  write_sign_label(w, "GroupInfoTBS");
  const std::size_t header_at = w.size();
  w.vector([&](Writer& tbs) {
    tls_write(tbs, state.context);
    tbs.vector([&](Writer& extensions) {
      tls_write(extensions, ExtensionType::kRatchetTree);
      extensions.vector([&](Writer& data) { tls_write(data, state.tree); });
    });
    tls_write(tbs, state.confirmation_tag);
    tls_write(tbs, state.own.leaf);
  });
  Reader header(BytesView(w.bytes()).subspan(header_at));
  header.varint();
  const std::size_t info_at = header_at + header.position();
  const Bytes signature = sign_content_bytes(signer.private_key, w.bytes());
  tls_write(w, signature);
  Bytes out = w.take();
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(info_at));
  return out;
}

Bytes group_info_message(const GroupState& state, const Signer& signer) {
  const Bytes info = encode_group_info(state, signer);
  Writer w;
  w.reserve(info.size() + 4);
  tls_write(w, ProtocolVersion::kMls10);
  tls_write(w, WireFormat::kGroupInfo);
  w.raw(info);
  return w.take();
}

MlsResult<crypto::SecretBytes> export_secret(const GroupState& state, std::string_view label,
                                             BytesView context, std::size_t length) {
  if (!state.is_active())
    return std::unexpected(group_error("export secret", "we are no longer a member of the group"));
  if (length > 255 * kHashSize) return std::unexpected(group_error("export secret", "too long a secret"));
  return mls_exporter(state.secrets.exporter_secret.view(), label, context, length);
}

NextState::NextState(GroupState state) : state_(std::make_shared<const GroupState>(std::move(state))) {}

bool NextState::operator==(const NextState& other) const {
  if (!state_ || !other.state_) return !state_ && !other.state_;
  return *state_ == *other.state_;
}

void NextState::tls_write(Writer& w) const {
  // In place, as opaque<V> would hold its encoding.
  w.vector([&](Writer& inner) {
    if (state_) mls::tls_write(inner, *state_);
  });
}

void NextState::tls_read(Reader& r) {
  const crypto::SecretBytes encoded(r.opaque());
  if (!r.ok()) return;
  state_.reset();
  if (encoded.empty()) return;
  auto state = decode<GroupState>(encoded.view(), "pending commit");
  if (!state) {
    r.fail(state.error().text);
    return;
  }
  state_ = std::make_shared<const GroupState>(std::move(*state));
}

MlsResult<GroupState> merge_pending_commit(const GroupState& state) {
  if (!state.pending) return std::unexpected(group_error("merge pending commit", "no commit is pending"));
  const GroupState* next = state.pending->next_state.get();
  if (!next) return std::unexpected(group_error("merge pending commit", "the commit has no next state"));
  return copy_of(*next);
}

GroupState clear_pending_commit(const GroupState& state) {
  GroupState next = copy_of(state);
  next.pending.reset();
  return next;
}

MlsResult<SealedMessage> create_application_message(const GroupState& state, const Signer& signer,
                                                    BytesView data, BytesView authenticated_data) {
  const char* step = "encrypt application message";
  if (!state.is_active()) return std::unexpected(group_error(step, "we are no longer a member of the group"));
  if (!state.proposals.empty())
    return std::unexpected(group_error(step, "the group holds proposals that are not committed"));
  const LeafNode* own_leaf = state.tree.leaf(state.own.leaf);
  if (!own_leaf || own_leaf->signature_key != signer.public_key)
    return std::unexpected(group_error(step, "the signer is not our leaf's"));
  FramedContent framed{state.context.group_id, state.context.epoch, Sender::member(state.own.leaf),
                       Bytes(authenticated_data.begin(), authenticated_data.end()),
                       ApplicationData{Bytes(data.begin(), data.end())}};
  const AuthenticatedContent content =
      sign_content(WireFormat::kPrivateMessage, std::move(framed), signer.private_key, state.context);
  SealedMessage out{copy_of(state), {}};
  NV_TRY(PrivateMessage message,
         protect_private(content, out.state.secret_tree, state.secrets.sender_data_secret.view()));
  out.message = encode(MlsMessage{std::move(message)});
  return out;
}

std::vector<Proposal> StagedCommit::proposals_of(ProposalType kind) const {
  std::vector<Proposal> out;
  for (const CommittedProposal& p : proposals) {
    if (p.kind() == kind) out.push_back(p.proposal);
  }
  return out;
}

GroupState merge_staged_commit(StagedCommit&& staged) { return std::move(staged.next); }

GroupState merge_staged_commit(const StagedCommit& staged) { return copy_of(staged.next); }

bool has_last_resort(const KeyPackage& key_package) {
  return find_extension(key_package.extensions, ExtensionType::kLastResort) != nullptr;
}

MlsResult<std::uint64_t> message_epoch(BytesView message) {
  NV_TRY(MlsMessage decoded, decode<MlsMessage>(message, "MLSMessage"));
  if (const auto* p = std::get_if<PublicMessage>(&decoded.message)) return p->content.epoch;
  if (const auto* p = std::get_if<PrivateMessage>(&decoded.message)) return p->epoch;
  return std::unexpected(group_error("read epoch", "not a PublicMessage or PrivateMessage"));
}

}  // namespace nolvane::mls
