// Signing and protecting content (RFC 9420 sections 6.1 to 6.3):
//   FramedContent --sign--> AuthenticatedContent --> PublicMessage (membership tag)
//                                                \-> PrivateMessage (secret tree)
// and back. Checking a signature needs the sender's key from the ratchet tree,
// so unprotecting and verifying are separate steps: callers do both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/error.h"
#include "mls/framed_content.h"
#include "mls/group_context.h"
#include "mls/secret_tree.h"

namespace nolvane::mls {

// Signs `content` for sending as `wire_format`. `context` is the group's
// current context (signed for member and new-member-commit senders). For a
// commit the caller fills auth.confirmation_tag afterwards: it depends on
// the transcript hash, which covers this signature.
AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content,
                                  const crypto::Ed25519Signer& signature_private,
                                  const GroupContext& context);

// VerifyWithLabel(signature_public, "FramedContentTBS", FramedContentTBS, signature)
// `kept` as for verify_with_label.
[[nodiscard]] MlsResult<void> verify_content_signature(const AuthenticatedContent& content,
                                                       BytesView signature_public,
                                                       const GroupContext& context,
                                                       const crypto::Ed25519Verifier* kept = nullptr);

// membership_tag = MAC(membership_key, AuthenticatedContentTBM) for members.
// Application data is never sent as a PublicMessage.
[[nodiscard]] MlsResult<PublicMessage> protect_public(const AuthenticatedContent& content,
                                                      const GroupContext& context, BytesView membership_key);
// Checks that the message belongs to `context`'s group and epoch and, for a
// member, its membership tag; the signature is the caller's next step.
[[nodiscard]] MlsResult<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                                               const GroupContext& context,
                                                               BytesView membership_key);

// Encrypts a member's content with the next key of its ratchet (the tree moves
// on even if a later step fails: a key is never used twice), followed by
// `padding` zero bytes.
[[nodiscard]] MlsResult<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                                        BytesView sender_data_secret,
                                                        std::size_t padding = 0);
// Decrypts sender data and content. `tree` changes only on success.
[[nodiscard]] MlsResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message,
                                                                SecretTree& tree,
                                                                BytesView sender_data_secret);

// struct {
//     uint32 leaf_index;
//     uint32 generation;
//     opaque reuse_guard[4];
// } SenderData;
struct SenderData {
  LeafIndex leaf_index;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};

  void tls_write(Writer& w) const;
  void tls_read(Reader& r);
};

// ProposalRef = RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent)
Bytes make_proposal_ref(const AuthenticatedContent& content);

}  // namespace nolvane::mls
