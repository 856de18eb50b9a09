#include "crypto/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "crypto/ed25519.h"

namespace nolvane::crypto {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyBlobSize = 2 + 8 + 32;
constexpr std::size_t kSignatureBlobSize = 2 + 8 + 64;
constexpr std::size_t kSignatureSize = 64;

std::string key_error(std::string_view reason) {
  return "the public key is not a minisign public key: " + std::string(reason);
}
std::string signature_error(std::string_view reason) {
  return "the signature is not a minisign signature: " + std::string(reason);
}

// Lines ended by "\n" with an optional "\r" before it; the last line may
// lack its "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// Base64 that decodes and is written the one way it encodes: spare bits
// that a decoder would drop must not hide a change.
std::optional<Bytes> strict_base64(std::string_view text) {
  std::optional<Bytes> bytes = base64_decode(text);
  if (!bytes || base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

MinisignKeyId read_key_id(const Bytes& blob) {
  MinisignKeyId id{};
  std::copy_n(blob.begin() + 2, id.size(), id.begin());
  return id;
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

expected<std::string, std::string> check_trusted_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature) {
  // The trusted comment is bound to this very signature, so it cannot be
  // moved onto another file's signature.
  if (!ed25519_verify(key.key, concat(signature.signature, to_bytes(signature.trusted_comment)),
                      signature.global_signature)) {
    return unexpected(std::string("the trusted comment does not match its signature"));
  }
  return signature.trusted_comment;
}

}  // namespace

std::string minisign_key_id_text(const MinisignKeyId& key_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out.push_back(kDigits[*it >> 4]);
    out.push_back(kDigits[*it & 15]);
  }
  // As the tool prints it: a 64-bit number in hex, without leading zeros.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 2) return unexpected(key_error("the text does not have two lines"));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return unexpected(key_error("the first line is not an untrusted comment"));
  }
  std::optional<Bytes> blob = strict_base64(lines[1]);
  if (!blob) return unexpected(key_error("the key line is not base64"));
  if (blob->size() != kKeyBlobSize) return unexpected(key_error("the key is not 42 bytes"));
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') return unexpected(key_error("the key is not an Ed25519 key"));
  MinisignPublicKey key;
  key.key_id = read_key_id(*blob);
  key.key.assign(blob->begin() + 10, blob->end());
  return key;
}

expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view text) {
  std::optional<Bytes> decoded = strict_base64(text);
  if (!decoded) return unexpected(key_error("the text is not base64"));
  return parse_minisign_public_key(to_string(*decoded));
}

expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 4) return unexpected(signature_error("the text does not have four lines"));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return unexpected(signature_error("the first line is not an untrusted comment"));
  }
  std::optional<Bytes> blob = strict_base64(lines[1]);
  if (!blob) return unexpected(signature_error("the signature line is not base64"));
  if (blob->size() != kSignatureBlobSize) return unexpected(signature_error("the signature is not 74 bytes"));
  MinisignSignature out;
  if ((*blob)[0] == 'E' && (*blob)[1] == 'd') {
    out.algorithm = MinisignAlgorithm::kPlain;
  } else if ((*blob)[0] == 'E' && (*blob)[1] == 'D') {
    out.algorithm = MinisignAlgorithm::kPrehashed;
  } else {
    return unexpected(signature_error("the signature algorithm is neither Ed nor ED"));
  }
  out.key_id = read_key_id(*blob);
  out.signature.assign(blob->begin() + 10, blob->end());

  if (!lines[2].starts_with(kTrustedPrefix)) {
    return unexpected(signature_error("the third line is not a trusted comment"));
  }
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::optional<Bytes> global = strict_base64(lines[3]);
  if (!global) return unexpected(signature_error("the comment signature line is not base64"));
  if (global->size() != kSignatureSize)
    return unexpected(signature_error("the comment signature is not 64 bytes"));
  out.global_signature = std::move(*global);
  return out;
}

expected<MinisignSignature, std::string> parse_minisign_signature_base64(std::string_view text) {
  std::optional<Bytes> decoded = strict_base64(text);
  if (!decoded) return unexpected(signature_error("the text is not base64"));
  return parse_minisign_signature(to_string(*decoded));
}

expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature, BytesView file) {
  if (signature.key_id != key.key_id) {
    return unexpected("the signature was made with another key (" + minisign_key_id_text(signature.key_id) +
                      ", not " + minisign_key_id_text(key.key_id) + ")");
  }
  if (signature.algorithm == MinisignAlgorithm::kPrehashed) {
    MinisignHasher hasher;
    hasher.update(file);
    return verify_minisign_digest(key, signature, hasher.finish());
  }
  if (!ed25519_verify(key.key, file, signature.signature))
    return unexpected(std::string("the signature does not match the file"));
  return check_trusted_comment(key, signature);
}

expected<std::string, std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature,
                                                          BytesView digest) {
  if (signature.key_id != key.key_id) {
    return unexpected("the signature was made with another key (" + minisign_key_id_text(signature.key_id) +
                      ", not " + minisign_key_id_text(key.key_id) + ")");
  }
  if (signature.algorithm != MinisignAlgorithm::kPrehashed)
    return unexpected(std::string("the signature covers the whole file instead of its digest"));
  if (!ed25519_verify(key.key, digest, signature.signature))
    return unexpected(std::string("the signature does not match the file"));
  return check_trusted_comment(key, signature);
}

struct MinisignHasher::State {
  crypto_generichash_state sodium;
};

MinisignHasher::MinisignHasher() : state_(std::make_unique<State>()) {
  ensure_sodium();
  crypto_generichash_init(&state_->sodium, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignHasher::~MinisignHasher() = default;

void MinisignHasher::update(BytesView piece) {
  if (piece.empty()) return;
  crypto_generichash_update(&state_->sodium, piece.data(), piece.size());
}

Bytes MinisignHasher::finish() {
  Bytes digest(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state_->sodium, digest.data(), digest.size());
  return digest;
}

}  // namespace nolvane::crypto
