/*
 * Keeps MLS state as blobs in one SQLite table, keyed by a kind number and a byte key, and builds
 * that table through numbered steps. The migration records each step it applies, so a later run
 * continues after the highest one. The blob methods run single statements on the connection they
 * were given, so their changes belong to whatever transaction is open on it. Reads and erases take
 * a missing table as no stored state, while a write needs the migration to have run.
 */
#include "core/store/mls_storage.h"

#include <fmt/format.h>

#include "core/store/db.h"

namespace nolvane::core::store {
namespace {

struct MlsStep {
  std::int64_t version;
  const char* sql;
};

// Steps run in array order, so a new one goes last with a higher version. kMlsStorageVersion has
// to rise with it, or the next migration run refuses the database as too new.
constexpr MlsStep kMlsSteps[] = {
    {1, R"sql(
CREATE TABLE IF NOT EXISTS mls_storage (
  kind INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, PRIMARY KEY (kind, key)
);
)sql"},
};

mls::StorageError storage_error(const StoreError& e) { return mls::StorageError{e.detail()}; }

// Before its first migration a store has no MLS tables, and so no MLS state:
// step 37 of the schema reads groups before the tables are made.
expected<bool, StoreError> tables_exist(Connection& conn) {
  NV_TRY(auto found, conn.query_optional<std::int64_t>(
                         "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mls_storage'", {},
                         [](const Row& r) { return r.integer(0); }));
  return found.has_value();
}

}  // namespace

expected<void, StoreError> migrate_mls_storage(Connection& conn) {
  // One transaction covers the steps and their records, so a step is never recorded without its
  // tables.
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY_VOID(
      conn.execute_batch("CREATE TABLE IF NOT EXISTS mls_migrations (version INTEGER PRIMARY KEY, applied_at "
                         "INTEGER NOT NULL);"));
  // An empty table gives max() NULL, which coalesce turns into 0, so step 1 runs.
  NV_TRY(auto applied, conn.query_one<std::int64_t>("SELECT coalesce(max(version), 0) FROM mls_migrations",
                                                    {}, [](const Row& r) { return r.integer(0); }));
  if (applied > kMlsStorageVersion) {
    return unexpected(StoreError::corrupt(fmt::format(
        "the MLS tables are at version {}, newer than this app's {}", applied, kMlsStorageVersion)));
  }
  for (const MlsStep& step : kMlsSteps) {
    if (step.version <= applied) continue;
    NV_TRY_VOID(conn.execute_batch(step.sql));
    // unixepoch() gives seconds; applied_at holds milliseconds.
    NV_TRY_VOID(conn.execute(
        "INSERT INTO mls_migrations (version, applied_at) VALUES (?1, unixepoch() * 1000)", {step.version}));
  }
  return transaction_commit(tx);
}

std::expected<std::optional<Bytes>, mls::StorageError> SqlMlsStorage::read_blob(mls::StorageKind kind,
                                                                                BytesView key) {
  auto there = tables_exist(conn_);
  if (!there) return std::unexpected(storage_error(there.error()));
  if (!*there) return std::optional<Bytes>{};
  auto value =
      conn_.query_optional<Bytes>("SELECT value FROM mls_storage WHERE kind = ?1 AND key = ?2",
                                  {static_cast<int>(kind), key}, [](const Row& r) { return r.bytes(0); });
  if (!value) return std::unexpected(storage_error(value.error()));
  return std::move(*value);
}

std::expected<void, mls::StorageError> SqlMlsStorage::write_blob(mls::StorageKind kind, BytesView key,
                                                                 BytesView value) {
  // The primary key is (kind, key), so writing the same pair again replaces its value.
  auto done = conn_.execute("INSERT OR REPLACE INTO mls_storage (kind, key, value) VALUES (?1, ?2, ?3)",
                            {static_cast<int>(kind), key, value});
  if (!done) return std::unexpected(storage_error(done.error()));
  return {};
}

std::expected<void, mls::StorageError> SqlMlsStorage::erase_blob(mls::StorageKind kind, BytesView key) {
  auto there = tables_exist(conn_);
  if (!there) return std::unexpected(storage_error(there.error()));
  // Nothing to erase counts as success, as does a DELETE that matches no row.
  if (!*there) return {};
  auto done =
      conn_.execute("DELETE FROM mls_storage WHERE kind = ?1 AND key = ?2", {static_cast<int>(kind), key});
  if (!done) return std::unexpected(storage_error(done.error()));
  return {};
}

}  // namespace nolvane::core::store
