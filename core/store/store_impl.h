// Inside of Store, shared by the files that implement its methods.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/mls_port.h"
#include "core/store/store.h"
#include "crypto/secret.h"

namespace nolvane::core::store {

struct Store::Impl {
  std::filesystem::path path;
  std::string path_text;
  std::filesystem::path kept_files_folder;
  std::unique_ptr<Connection> conn;
  // Declared after conn: it works over the connection and goes first.
  std::unique_ptr<MlsPort> mls;
  const Clock* clock = nullptr;  // given at open; outlives the store
  // Kept for open_reader, which keys its own connection with it.
  crypto::SecretBytes key;
  std::int64_t page_cache_kib = kDefaultPageCacheKib;
};

// The SQL condition on messages aliased m that holds for a hidden message:
// held as suspicious, or from a device not yet accepted (message_queries.cpp).
std::string_view hidden_message_condition();

// The journal mode SQLite answered must be "wal" in any ASCII case.
[[nodiscard]] expected<void, StoreError> check_write_ahead_answer(std::string_view path_text,
                                                                  std::string_view answer);

// Pins a person's account key and nickname at `now` (identity.cpp).
[[nodiscard]] expected<void, StoreError> record_person(Store& store, std::string_view person,
                                                       BytesView account_key,
                                                       const std::optional<std::string>& nickname,
                                                       std::int64_t now);

}  // namespace nolvane::core::store
