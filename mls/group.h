// The state of one member in one MLS group (RFC 9420 sections 11 to 12) and
// every transition of it: creating a group, commits built and received,
// proposals, application messages, the exporter, and GroupInfo.
//
// GroupState is a plain value. Every transition is a function of a const
// state that returns the next state; nothing changes on failure, and the
// caller stores the result through mls::Storage (group_store.h) inside its
// own transaction. One thread uses a state at a time.
//
// The configuration is fixed for every group of ours: cipher suite 1,
// handshake messages sent as PublicMessage and accepted in either form,
// application messages only as PrivateMessage, no padding, no secrets of
// past epochs, the ratchet tree carried in GroupInfo and Welcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/codec.h"
#include "mls/copy.h"
#include "mls/error.h"
#include "mls/framed_content.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace nolvane::mls {

// An Ed25519 signature key pair (signature scheme 0x0807). The private key
// is built once from its seed and reused by every signature of the signer.
struct Signer {
  crypto::Ed25519Signer private_key;  // stored as its 32-byte seed
  Bytes public_key;

  bool operator==(const Signer&) const = default;
  NV_MLS_FIELDS(private_key, public_key)
};

// A fresh key pair; kSystem when the random source fails.
[[nodiscard]] MlsResult<Signer> generate_signer();

// A basic credential whose content is the identity text.
Credential basic_credential(std::string_view identity);

// Leaves of ours live from an hour before they are made to twelve weeks after.
inline constexpr std::int64_t kLifetimeBeforeSeconds = 3600;
inline constexpr std::int64_t kLifetimeAfterSeconds = 7'257'600;
// Capabilities of every leaf of ours: mls10, suites 1 to 3, basic credentials.
Capabilities default_capabilities();
// now_ms is milliseconds since 1970.
Lifetime default_lifetime(std::int64_t now_ms);

// Looks up the value of a PSK named by a commit or Welcome; nothing when unknown.
using PskLookup = std::function<std::optional<crypto::SecretBytes>(const PreSharedKeyId&)>;

// A proposal received in this epoch and not yet committed.
struct CachedProposal {
  Bytes ref;
  Proposal proposal;
  Sender sender;

  bool operator==(const CachedProposal&) const = default;
  NV_MLS_FIELDS(ref, proposal, sender)
};

// The resumption PSK of an epoch, for PSK proposals that name it later.
struct EpochPsk {
  std::uint64_t epoch = 0;
  crypto::SecretBytes psk;

  bool operator==(const EpochPsk&) const = default;
  NV_MLS_FIELDS(epoch, psk)
};
inline constexpr std::size_t kKeptResumptionPsks = 8;

struct GroupState;

// The state of the next epoch of a pending commit. Held as an object, which
// copies of the pending commit share and never change, so merging costs no
// decoding; stored as its encoding (opaque<V>), the form it always had.
class NextState {
 public:
  NextState() = default;
  explicit NextState(GroupState state);

  // Nothing for a commit stored without one.
  const GroupState* get() const { return state_.get(); }

  bool operator==(const NextState& other) const;
  void tls_write(Writer& w) const;
  void tls_read(Reader& r);

 private:
  std::shared_ptr<const GroupState> state_;
};

// A commit of our own, sent and waiting to be merged or cleared.
struct PendingCommit {
  Bytes commit_message;             // MLSMessage (PublicMessage)
  std::optional<Bytes> welcome;     // MLSMessage (Welcome), when the commit adds members
  std::vector<Proposal> proposals;  // every proposal it commits, in order
  NextState next_state;

  bool operator==(const PendingCommit&) const = default;
  NV_MLS_FIELDS(commit_message, welcome, proposals, next_state)
};

struct GroupState {
  GroupContext context;
  RatchetTree tree;
  TreePrivate own;  // the own leaf and the private keys above it
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  std::vector<CachedProposal> proposals;
  std::vector<EpochPsk> resumption_psks;  // newest last, this epoch's included
  std::optional<PendingCommit> pending;
  std::uint8_t active = 1;  // 0 once a commit has removed us

  const Bytes& group_id() const { return context.group_id; }
  std::uint64_t epoch() const { return context.epoch; }
  LeafIndex own_leaf() const { return own.leaf; }
  bool is_active() const { return active != 0; }
  Bytes epoch_authenticator() const { return secrets.epoch_authenticator.reveal(); }
  // Occupied leaves in leaf order.
  std::vector<LeafIndex> members() const { return tree.members(); }
  // The identity bytes of a member's basic credential; empty for a blank leaf.
  Bytes identity_of(LeafIndex leaf) const;

  bool operator==(const GroupState&) const = default;
  NV_MLS_FIELDS(context, tree, own, secrets, secret_tree, interim_transcript_hash, confirmation_tag,
                proposals, resumption_psks, pending, active)
};

// A new group of one member at epoch 0 (RFC 9420 section 11), no
// group-context extensions. `now_ms` sets the leaf's lifetime.
[[nodiscard]] MlsResult<GroupState> create_group(Bytes group_id, const Signer& signer, Credential credential,
                                                 std::int64_t now_ms);

// A GroupInfo of the current epoch with the ratchet_tree extension, signed.
GroupInfo make_group_info(const GroupState& state, const Signer& signer);

// The same GroupInfo as its encoding. A GroupInfo of a large group is
// mostly its tree, which this writes once, straight into the bytes it signs.
Bytes encode_group_info(const GroupState& state, const Signer& signer);

// The same as an MLSMessage (wire format mls_group_info).
Bytes group_info_message(const GroupState& state, const Signer& signer);

// MLS-Exporter of the current epoch. Refused once we are no longer a member,
// and for lengths above 255 * 32 bytes.
[[nodiscard]] MlsResult<crypto::SecretBytes> export_secret(const GroupState& state, std::string_view label,
                                                           BytesView context, std::size_t length);

// What a commit of ours holds: Removes by leaf index first, then Adds, then
// external PSKs, all by value, after any proposals received in this epoch
// (by reference). A commit carries a path when its proposals need one (an
// empty commit, a Remove, an Update, ...) or when `force_path` asks for it;
// one that only adds members and PSKs goes without, so it costs the same at
// any group size, leaves the keys of the tree as they are and gives the
// joiners no path secret.
struct CommitRequest {
  std::vector<LeafIndex> removes;
  std::vector<KeyPackage> adds;
  std::vector<Bytes> external_psk_ids;
  bool force_path = false;
};

struct CommitResult {
  GroupState state;  // the current epoch with the commit pending
  Bytes commit_message;
  std::optional<Bytes> welcome;
};

// Builds, signs and stages a commit. Refused when a commit is already
// pending or we are no longer a member. `now_ms` checks the lifetimes of
// added key packages.
[[nodiscard]] MlsResult<CommitResult> create_commit(const GroupState& state, const Signer& signer,
                                                    const CommitRequest& request, const PskLookup& psks,
                                                    std::int64_t now_ms);
// The next epoch from our pending commit.
[[nodiscard]] MlsResult<GroupState> merge_pending_commit(const GroupState& state);
// The same epoch without the pending commit (nothing changes without one).
GroupState clear_pending_commit(const GroupState& state);

// An application message of the current epoch as a PrivateMessage
// (MLSMessage bytes). Refused when we are not a member or proposals of this
// epoch are not yet committed; a pending commit of ours does not stop it.
struct SealedMessage {
  GroupState state;  // the sender ratchet moved on
  Bytes message;
};
[[nodiscard]] MlsResult<SealedMessage> create_application_message(const GroupState& state,
                                                                  const Signer& signer, BytesView data,
                                                                  BytesView authenticated_data = {});

// One proposal of a received commit as it was committed.
struct CommittedProposal {
  Proposal proposal;
  Sender sender;
  std::optional<Bytes> ref;  // set when the commit named it by reference

  ProposalType kind() const { return proposal.proposal_type(); }
};

// A received commit, checked and not yet merged.
struct StagedCommit {
  Sender sender;
  std::vector<CommittedProposal> proposals;
  std::optional<LeafNode> path_leaf;  // the sender's new leaf from its path
  bool removes_us = false;
  Bytes confirmation_tag;
  GroupState next;  // the state after merging

  std::vector<Proposal> proposals_of(ProposalType kind) const;
};
// The next state of a staged commit.
GroupState merge_staged_commit(StagedCommit&& staged);
// The same, leaving `staged` as it was (a copy of its next state).
GroupState merge_staged_commit(const StagedCommit& staged);

// Facts of an added key package that callers check before merging.
bool has_last_resort(const KeyPackage& key_package);

struct ReceivedApplication {
  LeafIndex sender;
  Bytes data;
  Bytes authenticated_data;
};
struct ReceivedProposal {
  Sender sender;  // an external sender for an external proposal
  Proposal proposal;
  Bytes ref;
  bool external() const { return sender.sender_type != SenderType::kMember; }
};

struct Processed {
  // For application messages and proposals the state to keep (ratchet moved,
  // proposal cached); for a commit the current state, with the next one in
  // the StagedCommit.
  GroupState state;
  std::variant<ReceivedApplication, StagedCommit, ReceivedProposal> content;
};

// Decodes and checks an incoming group message (PublicMessage or
// PrivateMessage of this group and epoch from a member or allowed external
// sender, with a valid signature) and gives its content. A Welcome,
// GroupInfo or KeyPackage is refused; so is an application message sent
// in the clear, and a commit of our own (merge the pending one instead).
[[nodiscard]] MlsResult<Processed> process_message(const GroupState& state, BytesView message,
                                                   const PskLookup& psks);
[[nodiscard]] MlsResult<Processed> process_message(const GroupState& state, const MlsMessage& message,
                                                   const PskLookup& psks);

// The epoch in a PublicMessage's or PrivateMessage's header, without opening it.
[[nodiscard]] MlsResult<std::uint64_t> message_epoch(BytesView message);

}  // namespace nolvane::mls
