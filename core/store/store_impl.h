// Inside of Store, shared by the files that implement its methods.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/store/db.h"
#include "core/store/mls_port.h"
#include "core/store/store.h"

namespace nolvane::core::store {

struct Store::Impl {
  std::filesystem::path path;
  std::string path_text;
  std::filesystem::path kept_files_folder;
  std::unique_ptr<Connection> conn;
  // Declared after conn: it works over the connection and goes first.
  std::unique_ptr<MlsPort> mls;
  const Clock* clock = nullptr;  // given at open; outlives the store
};

// Milliseconds since 1970 from `clock`; "the clock is before 1970: {}".
[[nodiscard]] expected<std::int64_t, StoreError> now_ms(const Clock& clock);
// The same from the clock the store was opened with.
[[nodiscard]] expected<std::int64_t, StoreError> now_ms(const Store& store);

// The journal mode SQLite answered must be "wal" in any ASCII case.
[[nodiscard]] expected<void, StoreError> check_write_ahead_answer(std::string_view path_text, std::string_view answer);

// The text of `identity` before its first "/", or all of it.
std::string person_of_identity(std::string_view identity);

}  // namespace nolvane::core::store
