// The MLS layer's storage (mls::Storage) as tables of the store's own
// database: one row per blob, on the store's connection. It opens no
// transaction of its own, so whatever the caller's transaction or savepoint
// does to the store's rows it also does to the MLS state written inside it.
#pragma once

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/db.h"
#include "core/store/store_error.h"
#include "mls/storage.h"

namespace nolvane::core::store {

// The newest layout of the MLS tables that this build writes.
inline constexpr std::int64_t kMlsStorageVersion = 1;

// Creates or upgrades the MLS tables and records each applied step in
// mls_migrations, all in one immediate transaction.
[[nodiscard]] expected<void, StoreError> migrate_mls_storage(Connection& conn);

class SqlMlsStorage final : public mls::Storage {
 public:
  explicit SqlMlsStorage(Connection& conn) : conn_(conn) {}

 private:
  std::expected<std::optional<Bytes>, mls::StorageError> read_blob(mls::StorageKind kind,
                                                                   BytesView key) override;
  std::expected<void, mls::StorageError> write_blob(mls::StorageKind kind, BytesView key,
                                                    BytesView value) override;
  std::expected<void, mls::StorageError> erase_blob(mls::StorageKind kind, BytesView key) override;

  Connection& conn_;
};

}  // namespace nolvane::core::store
