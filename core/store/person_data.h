// Person data sealed under the account key: only this account's devices can
// open it, and its signature shows which account wrote it.
//
// Sealed form: a 12-byte random nonce, then AES-256-GCM ciphertext and tag
// (no associated data), under HKDF-SHA256 (no salt) of the account key's
// private half with the info "nolvane person data v1". The plaintext is
// {"data": <the data text as a JSON string>, "sig": <128 lower hex>}, the
// signature over "nolvane person data v1:" + the data text's bytes. The data
// text is the value as compact JSON with sorted members.
#pragma once

#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/store/store_error.h"
#include "crypto/secret.h"

namespace nolvane::core::store {

// The 32-byte person-data key of a stored key pair text; derived afresh on
// every use, never kept. A private half that does not read is Corrupt with
// the texts of records::account_private_key.
[[nodiscard]] expected<crypto::SecretBytes, StoreError> person_data_key(
    const crypto::SecretBytes& account_key_pair);

// `account_key_pair` is the stored JSON form of the key pair; when it does not
// read back the error is Corrupt ("the stored account key is damaged: …"). A
// failing random source is System, a key libcrypto will not sign with
// Internal. A fresh nonce every time.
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

// Bytes that are not this account's person data are Refused, each step with
// its own text (too short, does not open, not JSON, no data, signature
// missing or not hex, signature not this account key's, data not JSON). The
// signature covers the data text as received, so another writer's spacing
// or member order still opens. Envelope members besides data and sig are
// ignored.
[[nodiscard]] expected<OpenedPersonData, StoreError> open_person_data(
    const crypto::SecretBytes& account_key_pair, BytesView sealed);

// Wipes every text of the value in place (object keys stay: they name
// fields, never hold secrets).
void wipe_texts(json::Value& value);

}  // namespace nolvane::core::store
