// The store a snapshot fuzz target reads every input into (opening one per
// input would be most of the time): the person "aaaa…", in a folder of its
// own under the temporary folder, kept for the whole run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/store.h"

namespace nolvane::core::snapshot::fuzzing {

inline store::Store& open_fuzz_store(std::string_view folder_prefix) {
  static ManualClock clock(1'800'000'000'000);
  std::string dir =
      (std::filesystem::temp_directory_path() / (std::string(folder_prefix) + "-XXXXXX")).string();
  if (!mkdtemp(dir.data())) std::abort();
  auto opened = store::Store::open(std::filesystem::path(dir) / "a.db", Bytes(32, 7), false, clock);
  if (!opened) std::abort();
  auto* s = new store::Store(std::move(*opened));
  if (!store::make_account_key(*s) || !store::set_identity(*s, std::string(32, 'a') + "/dev1")) std::abort();
  return *s;
}

}  // namespace nolvane::core::snapshot::fuzzing
