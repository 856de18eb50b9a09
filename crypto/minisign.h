// Checking minisign signatures (Ed25519) of downloaded files such as
// updates. Only checking: keys are made and files signed by the release
// process with the minisign tool.
//
// Public-key text:  "untrusted comment: …" line, then base64 of
//                   "Ed" || key id (8) || Ed25519 public key (32).
// Signature text:   "untrusted comment: …" line;
//                   base64 of algorithm || key id (8) || signature (64), where
//                   algorithm "Ed" signs the file itself and "ED" its
//                   BLAKE2b-512 hash;
//                   "trusted comment: <text>" line;
//                   base64 of the global signature (64) over
//                   signature || <text>.
// Lines end in "\n" (a "\r" before it is tolerated); the last line may lack
// it. Anything else is refused. Errors are texts meant for the user, fixed
// below; every function is a plain function of its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::crypto {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  Bytes key;  // 32-byte Ed25519 public key
};

enum class MinisignAlgorithm {
  kPlain,      // "Ed": the signature covers the file's bytes
  kPrehashed,  // "ED": the signature covers BLAKE2b-512 of the file
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::kPrehashed;
  MinisignKeyId key_id{};
  Bytes signature;              // 64 bytes
  std::string trusted_comment;  // the text after "trusted comment: "
  Bytes global_signature;       // 64 bytes, over signature || trusted_comment
};

// The two-line public-key file. Errors start with
// "the public key is not a minisign public key: ".
[[nodiscard]] expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The same file written as one base64 text (how a key is built into a
// configuration: 152 characters for the usual 114-byte file).
[[nodiscard]] expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(
    std::string_view text);

// The four-line signature file. Errors start with
// "the signature is not a minisign signature: ".
[[nodiscard]] expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The same file written as one base64 text.
[[nodiscard]] expected<MinisignSignature, std::string> parse_minisign_signature_base64(std::string_view text);

// Checks, in this order, the key id, the signature of `file` and the global
// signature of the trusted comment. Gives the trusted comment text, or one of:
//   "the signature was made with another key ({signature's id}, not {key's id})"
//   "the signature does not match the file"
//   "the trusted comment does not match its signature"
// Key ids are written as minisign shows them (upper-case hex without leading zeros).
[[nodiscard]] expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                                 const MinisignSignature& signature,
                                                                 BytesView file);

// The same check over the BLAKE2b-512 digest (64 bytes) of a file hashed as
// it streamed, so that a large file never sits in memory whole. Only a
// prehashed ("ED") signature can be checked so; a plain one is refused with
// "the signature covers the whole file instead of its digest" after the key id.
[[nodiscard]] expected<std::string, std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                                        const MinisignSignature& signature,
                                                                        BytesView digest);

// BLAKE2b-512 over pieces, as minisign hashes a file for "ED".
class MinisignHasher {
 public:
  MinisignHasher();
  ~MinisignHasher();
  MinisignHasher(const MinisignHasher&) = delete;
  MinisignHasher& operator=(const MinisignHasher&) = delete;

  void update(BytesView piece);
  // The 64-byte digest; the hasher is spent afterwards.
  Bytes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Key id as minisign shows it: the 8 bytes as a little-endian number in hex.
std::string minisign_key_id_text(const MinisignKeyId& key_id);

}  // namespace nolvane::crypto
