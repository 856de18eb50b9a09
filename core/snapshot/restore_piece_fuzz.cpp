// libFuzzer target for the snapshot reader in a restore: each input is the
// next piece of one restore into a store of the person "aaaa…", so a later
// input's records may bring up to date rows an earlier one put in. Any bytes
// give counts or an error with a text, never a crash or a read past the
// input; a refused piece adds no row and leaves no scratch file; an accepted
// piece read again under its own number adds nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/snapshot/apply.h"
#include "core/snapshot/fuzz_store.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/store/db.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

store::Store& fuzz_store() {
  static store::Store& store = []() -> store::Store& {
    store::Store& s = snapshot::fuzzing::open_fuzz_store("nolvane-restore-fuzz");
    if (!snapshot::begin_restore(s, "fuzz")) std::abort();
    return s;
  }();
  return store;
}

std::int64_t row_count(store::Store& s) {
  auto n = s.connection().query_optional<std::int64_t>(
      "SELECT (SELECT count(*) FROM rooms) + (SELECT count(*) FROM messages) + (SELECT count(*) FROM "
      "reactions) + (SELECT count(*) FROM attachments) + (SELECT count(*) FROM seen)",
      {}, [](const store::Row& r) { return r.integer(0); });
  if (!n || !*n) std::abort();
  return **n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::int64_t piece = 0;
  store::Store& s = fuzz_store();
  const std::int64_t before = row_count(s);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  snapshot::MemorySource source(text);
  auto read = snapshot::read_snapshot(s, source, ++piece);
  if (std::filesystem::exists(snapshot::snapshot_scratch_path(s))) std::abort();
  if (!read) {
    if (read.error().message().empty() || row_count(s) != before) std::abort();
    return 0;
  }
  const std::int64_t after = row_count(s);
  snapshot::MemorySource again(text);
  auto reread = snapshot::read_snapshot(s, again, piece);
  if (!reread || reread->rooms_added != 0 || reread->messages_added != 0 || row_count(s) != after)
    std::abort();
  return 0;
}
