// Person data sealed under the account key: only this account's devices can
// open it, and its signature shows which account wrote it.
//
// Sealed form: a 12-byte random nonce, then AES-256-GCM ciphertext and tag,
// under HKDF-SHA256 (no salt) of the account key's private half with the
// info "nolvane person data v1". The plaintext is {"data": <data>, "sig":
// <hex Ed25519 signature over "nolvane person data v1:" + data's JSON text>}.
#pragma once

#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/store/store_error.h"
#include "crypto/secret.h"

namespace nolvane::core::store {

// `account_key_pair` is the stored JSON form of the key pair; when it does not
// read back the error is Corrupt. Sealed data that does not open, check or
// parse is Invalid; a failing random source is System, a key that libcrypto
// will not sign with Internal.
[[nodiscard]] expected<Bytes, StoreError> seal_person_data(const crypto::SecretBytes& account_key_pair,
                                                           const json::Value& data);

// Opened person data. It may hold keys as hex (a history answer's key), so
// its texts are wiped when it goes, as is every copy made while opening.
class OpenedPersonData {
 public:
  explicit OpenedPersonData(json::Value data) : data_(std::move(data)) {}
  OpenedPersonData(const OpenedPersonData&) = delete;
  OpenedPersonData& operator=(const OpenedPersonData&) = delete;
  OpenedPersonData(OpenedPersonData&& other) noexcept : data_(std::move(other.data_)) {}
  OpenedPersonData& operator=(OpenedPersonData&&) = delete;
  ~OpenedPersonData();

  const json::Value& data() const { return data_; }

 private:
  json::Value data_;
};

[[nodiscard]] expected<OpenedPersonData, StoreError> open_person_data(
    const crypto::SecretBytes& account_key_pair, BytesView sealed);

// Wipes every text of the value in place (object keys stay: they name
// fields, never hold secrets).
void wipe_texts(json::Value& value);

}  // namespace nolvane::core::store
