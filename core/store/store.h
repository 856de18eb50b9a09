// The encrypted database of one identity (the device, or an agent on it):
// opening it with its 32-byte key, its schema, its one connection and its
// MLS port. What the store holds is read and written through the functions
// of one family each over a Store, declared beside it: identity.h,
// people.h, rooms.h, key_packages.h, roles.h, role_chain.h, messages.h,
// search.h, key_changes.h, welcomes.h, repairs.h, profiles.h,
// display_names.h, record_adapters.h, settings.h, answered_requests.h,
// kept_files.h, outbox.h, sync_position.h and queries.h.
//
// A Store exists only as the result of Store::open and closes its connection
// when dropped. It holds no lock: its owner (the identity's relay client)
// lets one task at a time use it. Every function over it gives a StoreError
// on failure; functions that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction
// when there is one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/expected.h"
#include "core/store/db.h"
#include "core/store/mls_port.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

inline constexpr std::int64_t kSchemaVersion = 56;
inline constexpr std::size_t kStoreKeySize = 32;
inline constexpr int kBusyTimeoutMs = 5000;

// SQLite's own page cache is about 2 MiB, far smaller than a store that has
// been used for a while, and every page read again past it is decrypted
// again. The cache grows only as pages are read, so a small store costs
// little; the bound keeps many agent stores on one computer small.
inline constexpr std::int64_t kDefaultPageCacheKib = 64 * 1024;
inline constexpr std::int64_t kMinPageCacheKib = 1024;
inline constexpr std::int64_t kMaxPageCacheKib = 256 * 1024;

struct StoreOptions {
  // Kept within kMinPageCacheKib..kMaxPageCacheKib.
  std::int64_t page_cache_kib = kDefaultPageCacheKib;
};

// The kept-files folder of a store file: "files" beside it, or "./files"
// when the path names no folder. Touches nothing on disk.
std::filesystem::path files_folder_of_store(const std::filesystem::path& store_path);

// A path as shown in messages: its bytes read as UTF-8, broken sequences
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

class Store {
 public:
  // Opens an existing store (`must_exist`) or creates a new one where no
  // file is. Errors: NotFound, AlreadyExists, WrongKey, Db, Corrupt (written
  // by a newer app) or System. Every time the store reads comes from `clock`,
  // which must outlive the store.
  [[nodiscard]] static expected<Store, StoreError> open(const std::filesystem::path& path, BytesView key,
                                                        bool must_exist, const Clock& clock = default_clock(),
                                                        const StoreOptions& options = {});
  // As open, with the MLS layer's port made by `mls` (tests pass doubles).
  [[nodiscard]] static expected<Store, StoreError> open_with(const std::filesystem::path& path, BytesView key,
                                                             bool must_exist, const MlsPortFactory& mls,
                                                             const Clock& clock = default_clock(),
                                                             const StoreOptions& options = {});

  // A second connection to this store's file, opened read-only with the
  // same key and options and never migrated: a long read can run on it on
  // another task while this store's owner keeps writing. It sees what was
  // committed when each of its statements begins, never an open transaction
  // of this store; every write on it fails (Db, SQLite's read-only code). It
  // lives apart from this store (dropping either leaves the other open) and
  // is used by one task at a time, like any store. Errors as open's.
  [[nodiscard]] expected<Store, StoreError> open_reader() const;
  // The same, but writable: for a few rows put in while this store's owner
  // is busy elsewhere (a post taken while the relay work has the store). It
  // waits for the owner's transaction as SQLite's busy time-out allows.
  [[nodiscard]] expected<Store, StoreError> open_writer() const;

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  const std::filesystem::path& path() const;
  const std::filesystem::path& kept_files_folder() const;
  // Creates the kept-files folder (and its parents) when it is missing.
  [[nodiscard]] expected<void, StoreError> make_kept_files_folder() const;

  // The one connection; other core modules run their statements on it.
  Connection& connection() const;
  MlsPort& mls() const;
  // The clock given at open.
  const Clock& clock() const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  expected<Store, StoreError> open_second(bool writable) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::core::store
