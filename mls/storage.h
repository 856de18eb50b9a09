// Where the MLS layer keeps its state: byte blobs filed by kind and key.
//
// The application's store implements Storage with tables of its own in the
// identity's database, on the same connection and inside the caller's
// transaction or savepoint, so a rollback also rolls back what MLS wrote (a
// ratchet step of a message the caller then refuses). MemoryStorage is the
// implementation for tests, with snapshots in place of transactions and a
// switch that makes writes fail.
//
// A Storage is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "crypto/secret.h"

namespace nolvane::mls {

enum class StorageKind : std::uint8_t {
  kGroup = 1,          // key: group id; the group state without own leaf and pending commit
  kPendingCommit = 2,  // key: group id
  kOwnLeaf = 3,        // key: group id; our leaf index and private tree keys
  kSignatureKey = 4,   // key: signature public key; the key pair
  kKeyPackage = 5,     // key: KeyPackageRef; the package and its private keys
  kPsk = 6,            // key: external PSK id; its value
};

struct StorageError {
  std::string text;
};

// Every kind holds secrets: the group record carries the epoch's key
// schedule, the others private keys. Values pass through Storage only as
// SecretBytes; implementations provide the blob operations.
class Storage {
 public:
  virtual ~Storage() = default;

  // Nothing when no value is filed under the key.
  [[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, StorageError> read_secret(StorageKind kind,
                                                                                            BytesView key);
  // Replaces any earlier value.
  [[nodiscard]] std::expected<void, StorageError> write_secret(StorageKind kind, BytesView key,
                                                               const crypto::SecretBytes& value);

  // Any kind. Removing a missing value is not an error.
  [[nodiscard]] std::expected<void, StorageError> erase(StorageKind kind, BytesView key) {
    return erase_blob(kind, key);
  }

 protected:
  // The value comes back in a buffer of its own, which read_secret moves
  // into SecretBytes without a copy.
  virtual std::expected<std::optional<Bytes>, StorageError> read_blob(StorageKind kind, BytesView key) = 0;
  virtual std::expected<void, StorageError> write_blob(StorageKind kind, BytesView key, BytesView value) = 0;
  virtual std::expected<void, StorageError> erase_blob(StorageKind kind, BytesView key) = 0;
};

// Values are held in SecretBytes, so secrets overwritten, erased or rolled
// back are wiped.
class MemoryStorage final : public Storage {
 public:
  using Contents = std::map<std::pair<StorageKind, Bytes>, crypto::SecretBytes>;

  // A transaction's start and its rollback.
  Contents snapshot() const;
  void restore(const Contents& contents);
  // While set, every write and erase fails.
  void fail_writes(bool fail) { fail_writes_ = fail; }
  std::size_t size() const { return contents_.size(); }

 private:
  std::expected<std::optional<Bytes>, StorageError> read_blob(StorageKind kind, BytesView key) override;
  std::expected<void, StorageError> write_blob(StorageKind kind, BytesView key, BytesView value) override;
  std::expected<void, StorageError> erase_blob(StorageKind kind, BytesView key) override;

  Contents contents_;
  bool fail_writes_ = false;
};

}  // namespace nolvane::mls
