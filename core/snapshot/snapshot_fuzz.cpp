// libFuzzer target for the snapshot reader: any bytes read into a store of
// the person "aaaa…" give counts or an error with a text, never a crash or
// a read past the input. A refused snapshot leaves the store as it was and
// no scratch file behind; after an accepted one, the store's own snapshot
// reads back into it adding nothing.
//
// One store serves every input (opening one per input would be most of the
// time); it grows only by what accepted inputs add.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

store::Store& fuzz_store() {
  static ManualClock clock(1'800'000'000'000);
  static store::Store* store = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "nolvane-snapshot-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    auto opened = store::Store::open(std::filesystem::path(dir) / "a.db", Bytes(32, 7), false, clock);
    if (!opened) std::abort();
    auto* s = new store::Store(std::move(*opened));
    if (!store::make_account_key(*s) || !store::set_identity(*s, std::string(32, 'a') + "/dev1"))
      std::abort();
    return s;
  }();
  return *store;
}

// Rows of the tables a snapshot adds to most, as one number.
std::int64_t row_count(store::Store& s) {
  auto n = s.connection().query_optional<std::int64_t>(
      "SELECT (SELECT count(*) FROM rooms) + (SELECT count(*) FROM messages) + (SELECT count(*) FROM "
      "reactions) "
      "+ (SELECT count(*) FROM attachments)",
      {}, [](const store::Row& r) { return r.integer(0); });
  if (!n || !*n) std::abort();
  return **n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  store::Store& s = fuzz_store();
  const std::int64_t before = row_count(s);
  snapshot::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  auto read = snapshot::read_snapshot(s, source);
  if (std::filesystem::exists(snapshot::snapshot_scratch_path(s))) std::abort();
  if (!read) {
    if (read.error().message().empty() || row_count(s) != before) std::abort();
    return 0;
  }
  std::string own;
  snapshot::MemorySink sink(own);
  if (!snapshot::write_snapshot(s, sink, false, std::nullopt, {})) std::abort();
  snapshot::MemorySource again(own);
  auto reread = snapshot::read_snapshot(s, again);
  if (!reread || reread->rooms_added != 0 || reread->messages_added != 0) std::abort();
  return 0;
}
