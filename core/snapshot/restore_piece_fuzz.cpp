// libFuzzer target for the snapshot reader in a restore: each input is the
// next piece of one restore into a store of the person "aaaa…", so a later
// input's records may bring up to date rows an earlier one put in. Any bytes
// give counts or an error with a text, never a crash or a read past the
// input; a refused piece adds no row and leaves no scratch file; an accepted
// piece read again under its own number adds nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/snapshot/apply.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

store::Store& fuzz_store() {
  static ManualClock clock(1'800'000'000'000);
  static store::Store* store = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "nolvane-restore-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    auto opened = store::Store::open(std::filesystem::path(dir) / "a.db", Bytes(32, 7), false, clock);
    if (!opened) std::abort();
    auto* s = new store::Store(std::move(*opened));
    if (!store::make_account_key(*s) || !store::set_identity(*s, std::string(32, 'a') + "/dev1"))
      std::abort();
    if (!snapshot::begin_restore(*s, "fuzz")) std::abort();
    return s;
  }();
  return *store;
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
