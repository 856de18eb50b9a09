/*
 * Turns an Ed25519 key pair into its stored JSON and back. Writing builds the object from the seed
 * and the public key; parsing checks the JSON, its shape, the scheme and the sizes in turn, then
 * derives the pair from the seed and compares it with the stored public half. Both directions pass
 * through a plain string, which is wiped once its content has been copied or parsed.
 */
#include "core/store/account_key.h"

#include <fmt/format.h>

#include "base/json.h"

namespace nolvane::core::store {
namespace {

json::Value byte_array(BytesView bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(b);
  return json::Value(std::move(out));
}

expected<Bytes, std::string> read_byte_array(const json::Value& obj, const char* key) {
  const json::Value* v = obj.find(key);
  // A missing key and a value of another type both end as a null pointer here and share one error.
  const json::Array* arr = v ? v->if_array() : nullptr;
  if (arr == nullptr) return unexpected(fmt::format("`{}` is not an array of byte values", key));
  Bytes out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    auto n = item.if_unsigned();
    // 255 is the largest value accepted; without this check the cast below would silently turn 256
    // into 0.
    if (!n || *n > 255) return unexpected(fmt::format("`{}` holds a value that is not a byte", key));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// The text form of a key pair is wiped before its memory is let go.
void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

crypto::SecretBytes write_account_key(const crypto::Ed25519KeyPair& pair) {
  json::Object obj;
  obj.push_back({"private", byte_array(pair.seed.view())});
  obj.push_back({"public", byte_array(pair.public_key)});
  obj.push_back({"signature_scheme", json::Value("ED25519")});
  std::string text = json::write(json::Value(std::move(obj)));
  // The copy has to be made before the wipe, which overwrites the text in place.
  crypto::SecretBytes out(to_bytes(text));
  wipe_text(text);
  return out;
}

expected<crypto::Ed25519KeyPair, std::string> parse_account_key(const crypto::SecretBytes& stored) {
  std::string text(stored.view().begin(), stored.view().end());
  // With repeated keys refused, no second `private` or `public` can compete with the first.
  auto value = json::parse(text, json::DuplicateKeys::refuse);
  // Wiped before the result is looked at, so a text that failed to parse is cleared too.
  wipe_text(text);
  if (!value) return unexpected(fmt::format("not an account key: {}", value.error()));
  if (!value->if_object()) return unexpected(std::string("not an account key: not a JSON object"));
  const json::Value* scheme = value->find("signature_scheme");
  if (scheme == nullptr || scheme->if_string() == nullptr) {
    return unexpected(std::string("not an account key: `signature_scheme` is missing"));
  }
  auto priv = read_byte_array(*value, "private");
  if (!priv) return unexpected(fmt::format("not an account key: {}", priv.error()));
  auto pub = read_byte_array(*value, "public");
  if (!pub) return unexpected(fmt::format("not an account key: {}", pub.error()));
  // Compared only after both arrays were read, so a damaged array is reported first even under
  // another scheme.
  if (*scheme->if_string() != "ED25519") return unexpected(std::string("not an Ed25519 account key"));
  // The lengths must be right before the seed is used to derive a pair.
  if (priv->size() != crypto::kEd25519SeedSize || pub->size() != crypto::kEd25519PublicKeySize) {
    return unexpected(
        fmt::format("not an account key: its halves are {} and {} bytes, not 32", priv->size(), pub->size()));
  }
  // A pair whose halves do not belong together would sign what its public
  // half cannot verify.
  crypto::Ed25519KeyPair pair = crypto::ed25519_from_seed(*priv);
  crypto::wipe(*priv);
  // The returned pair is the derived one; the stored public half serves only for this comparison.
  if (pair.public_key != *pub) {
    return unexpected(std::string("not an account key: its public half does not belong to its private half"));
  }
  return pair;
}

}  // namespace nolvane::core::store
