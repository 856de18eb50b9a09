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
#include <string_view>

#include "core/snapshot/fuzz_store.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/db.h"

namespace {

using namespace nolvane;
using namespace nolvane::core;

store::Store& fuzz_store() {
  static store::Store& store = snapshot::fuzzing::open_fuzz_store("nolvane-snapshot-fuzz");
  return store;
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
