// The secret tree of an epoch (RFC 9420 sections 9 and 6.3.2): per-leaf
// handshake and application hash ratchets grown from encryption_secret, and
// the sender-data key and nonce.
//
// A SecretTree is a plain value that one thread uses at a time. Handing out a
// key moves the ratchet on and deletes what is behind it, so a caller that
// may still fail afterwards (a message that does not decrypt) works on a copy
// and keeps it only on success.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "crypto/secret.h"
#include "mls/codec.h"
#include "mls/error.h"
#include "mls/tree_math.h"

namespace nolvane::mls {

enum class RatchetType : std::uint8_t { kHandshake = 0, kApplication = 1 };

// Keys older than the newest generation seen that are still kept for
// reordered messages, and how far ahead of it a message may jump.
inline constexpr std::uint32_t kOutOfOrderTolerance = 5;
inline constexpr std::uint32_t kMaximumForwardDistance = 1000;

// The AEAD key and nonce of one generation.
struct RatchetKey {
  std::uint32_t generation = 0;
  crypto::SecretBytes key;
  crypto::SecretBytes nonce;

  bool operator==(const RatchetKey&) const = default;
  NV_MLS_FIELDS(generation, key, nonce)
};

// One hash ratchet: the secret of `next_generation` and the kept keys of
// earlier generations not yet used.
struct HashRatchet {
  crypto::SecretBytes secret;
  std::uint32_t next_generation = 0;
  std::vector<RatchetKey> kept;

  bool operator==(const HashRatchet&) const = default;
  NV_MLS_FIELDS(secret, next_generation, kept)
};

struct LeafRatchets {
  HashRatchet handshake;
  HashRatchet application;

  bool operator==(const LeafRatchets&) const = default;
  NV_MLS_FIELDS(handshake, application)
};

class SecretTree {
 public:
  SecretTree() = default;
  // `leaf_count` is the ratchet tree's (rounded up to a power of two).
  SecretTree(LeafCount leaf_count, const crypto::SecretBytes& encryption_secret);

  LeafCount leaf_count() const { return LeafCount{leaf_count_}; }

  // The key of the sender's next generation, for sending; the ratchet moves past it.
  [[nodiscard]] MlsResult<RatchetKey> next_key(LeafIndex sender, RatchetType type);

  // The key of `generation`, for receiving. Each key is given out once; keys
  // more than kOutOfOrderTolerance generations behind the newest are gone,
  // and a jump of more than kMaximumForwardDistance is refused.
  [[nodiscard]] MlsResult<RatchetKey> key_for(LeafIndex sender, RatchetType type, std::uint32_t generation);

  // A second tree holding the same secrets (what copy_of gives).
  SecretTree copy() const;

  bool operator==(const SecretTree&) const = default;
  // For storage: the whole state, secrets included, in the form it always
  // had: the leaf count, then one optional per node and one per leaf.
  void tls_write(Writer& w) const;
  void tls_read(Reader& r);

 private:
  MlsResult<HashRatchet*> ratchet(LeafIndex sender, RatchetType type);
  const crypto::SecretBytes* node_secret(NodeIndex x) const;

  std::uint32_t leaf_count_ = 0;
  // How many node and leaf places the stored form lists.
  std::uint32_t node_places_ = 0;
  std::uint32_t leaf_places_ = 0;
  // Only the places that hold something, by index in increasing order: a
  // state is copied for every message, and at 1,000 members nearly every
  // place is empty. Node secrets not yet split; a parent's is deleted once
  // its children exist.
  std::vector<std::pair<std::uint32_t, crypto::SecretBytes>> nodes_;
  std::vector<std::pair<std::uint32_t, LeafRatchets>> leaves_;
};

// ciphertext_sample = ciphertext[0..KDF.Nh-1] (all of it when shorter)
// sender_data_key = ExpandWithLabel(sender_data_secret, "key", ciphertext_sample, AEAD.Nk)
crypto::SecretBytes sender_data_key(BytesView sender_data_secret, BytesView ciphertext);
// sender_data_nonce = ExpandWithLabel(sender_data_secret, "nonce", ciphertext_sample, AEAD.Nn)
crypto::SecretBytes sender_data_nonce(BytesView sender_data_secret, BytesView ciphertext);

}  // namespace nolvane::mls
