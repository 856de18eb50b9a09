// What the store asks of the MLS layer: its storage tables, signature keys
// and groups, all kept in the store's own database through the store's one
// connection, so a store transaction also covers the MLS state it wrote.
//
// make_mls_port gives the port over the MLS group layer and the store's MLS
// tables (mls_storage.h); tests may pass doubles through Store::open_with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/db.h"
#include "core/store/store_error.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/error.h"
#include "mls/storage.h"

namespace nolvane::core::store {

// A stored MLS group as the store reads it.
struct MlsGroupView {
  std::vector<std::string> members;  // credential identities, UTF-8 read lossily
  bool active = true;
};

// Errors are the MLS layer's own values, kind and text; the store adds its
// step words and keeps the kind (StoreError::Kind::Mls).
class MlsPort {
 public:
  virtual ~MlsPort() = default;

  // Creates or upgrades the MLS library's own tables (outside the schema
  // transaction, after it committed).
  // Its failures are the store's own (the tables are SQL).
  [[nodiscard]] virtual expected<void, StoreError> migrate_storage() = 0;

  // Files a signature key pair under its public key.
  [[nodiscard]] virtual expected<void, mls::MlsError> store_signature_key(
      const crypto::Ed25519KeyPair& pair) = 0;
  [[nodiscard]] virtual expected<std::optional<crypto::Ed25519KeyPair>, mls::MlsError> load_signature_key(
      BytesView public_key) = 0;
  // The same key as a signer. The store's own port keeps the last one it
  // loaded while the store is open and hands out copies sharing its OpenSSL
  // key, so signing a message does not rebuild the key from its seed.
  [[nodiscard]] virtual expected<std::optional<crypto::Ed25519Signer>, mls::MlsError> load_signer(
      BytesView public_key);

  // Nothing when no group is stored under the id.
  [[nodiscard]] virtual expected<std::optional<MlsGroupView>, mls::MlsError> load_group(
      BytesView group_id) = 0;
  [[nodiscard]] virtual expected<void, mls::MlsError> delete_group(BytesView group_id) = 0;
  // Creates and stores a group of one member (`identity` with `signer`);
  // gives its group information as an MLSMessage.
  [[nodiscard]] virtual expected<Bytes, mls::MlsError> create_group(BytesView group_id,
                                                                    std::string_view identity,
                                                                    const crypto::Ed25519KeyPair& signer,
                                                                    std::int64_t now_ms) = 0;

  // The blob storage beneath, for the MLS steps that store methods run
  // through the group layer themselves (key packages, Welcome joins).
  virtual mls::Storage& storage() = 0;
};

// Makes the port of one store over its connection. The MLS layer draws each
// random value from the system's random source itself (crypto/random.h), so
// the port keeps no generator and no seed of its own.
using MlsPortFactory = std::function<std::unique_ptr<MlsPort>(Connection& conn)>;

std::unique_ptr<MlsPort> make_mls_port(Connection& conn);

}  // namespace nolvane::core::store
