// Helpers for the snapshot tests: stores of one person, rows put in with
// the store's own writers, and a digest of every table.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rooms/test_rooms.h"
#include "core/snapshot/io.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/writer.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/types.h"

namespace nolvane::core::snapshot::testing {

using rooms::testing::person_id;
using store::testing::TempDir;

// The person alone, without a device. Callers add "/" and a device name to get an identity, and
// write_snapshot splits it off again for the header.
inline const std::string kPerson = person_id('a');

// Throws instead of using ASSERT, which works only in functions returning void. GoogleTest reports
// the exception as a failure of the running test, with the store's text.
inline void exec(store::Store& s, std::string_view sql, store::Params params = {}) {
  auto done = s.connection().execute(sql, params);
  if (!done) throw std::runtime_error(done.error().message());
}

// Both rows are needed: the snapshot writer takes a room's name from room_names and not from
// rooms, so without the second insert the room record would carry a null name.
inline void add_room(store::Store& s, std::string_view room, std::string_view name) {
  exec(s, "INSERT INTO rooms (id, name) VALUES (?1, ?2)", {room, name});
  exec(s, "INSERT INTO room_names (room, name) VALUES (?1, ?2)", {room, name});
}

inline store::StoredMessage message(std::string id, std::string room, std::int64_t sent_at, std::string text,
                                    std::string author = kPerson + "/dev1") {
  store::StoredMessage m;
  m.id = std::move(id);
  m.room = std::move(room);
  m.author = std::move(author);
  m.sent_at = sent_at;
  m.text = std::move(text);
  return m;
}

inline void add_message(store::Store& s, const store::StoredMessage& m) {
  auto done = store::insert_message(s, m);
  if (!done) throw std::runtime_error(done.error().message());
}

// A second device of the first store's person, holding its account key.
inline store::Store other_device(const TempDir& dir, store::Store& first, std::string_view name) {
  auto pair = store::account_key_pair(first);
  if (!pair) throw std::runtime_error(pair.error().message());
  // The name serves twice, for the store and as the device part of its identity: "a2" gives
  // kPerson + "/a2". The first store's key pair goes along, so both devices hold the same account
  // key.
  return rooms::testing::open_store(dir, name, kPerson + "/" + std::string(name), pair->reveal());
}

// For incremental snapshots, pass the marks one call put into `since` as the next call's `from`,
// and only what lies above them is written. `from` is taken by value, so the same variable can
// serve as both.
inline std::string write_text(const store::Store& s, SnapshotSince from = {}, SnapshotSince* since = nullptr,
                              bool with_key = false) {
  std::string out;
  MemorySink sink(out);
  auto written = write_snapshot(s, sink, with_key, std::nullopt, from);
  if (!written) throw std::runtime_error(written.error().message());
  if (since) *since = written->since;
  return out;
}

// Hands the error back instead of throwing, so that tests can look at refusals as well as at
// counts.
inline expected<SnapshotCounts, store::StoreError> read_text(
    store::Store& s, std::string_view text, std::optional<std::int64_t> restore_piece = std::nullopt) {
  MemorySource source(text);
  return read_snapshot(s, source, restore_piece);
}

inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    // The last line may lack its line feed: "a\nb" and "a\nb\n" both give a and b. Without this
    // break, npos + 1 would wrap to 0, nothing would be removed and the loop would not end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Every row of every table of the main schema, in a fixed order.
inline std::string table_digest(store::Store& s, bool with_rowids = false) {
  auto& conn = s.connection();
  auto names = conn.query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
      "'search%' ORDER BY name",
      {}, [](const store::Row& r) { return r.text(0); });
  if (!names) throw std::runtime_error(names.error().message());
  std::string out;
  for (const std::string& table : *names) {
    auto columns = conn.query_all<std::string>("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                                               [](const store::Row& r) { return r.text(0); });
    if (!columns) throw std::runtime_error(columns.error().message());
    // quote() writes each value as an SQL literal, so NULL, the text 'NULL' and a blob stay apart.
    // It also keeps a NULL column from turning the whole joined row into NULL, as || would.
    // Rowids, when asked for, come first and sort as text, 10 before 2, which is still a fixed
    // order.
    std::string select = with_rowids ? "quote(rowid)" : "''";
    for (const std::string& c : *columns) select += " || ',' || quote(\"" + c + "\")";
    auto rows =
        conn.query_all<std::string>("SELECT " + select + " AS row FROM \"" + table + "\" ORDER BY row", {},
                                    [](const store::Row& r) { return r.text(0); });
    if (!rows) throw std::runtime_error(rows.error().message());
    out += table + ":\n";
    for (const std::string& row : *rows) out += "  " + row + "\n";
  }
  return out;
}

// The rows of `columns` of a table, sorted.
inline std::vector<std::string> table_rows(store::Store& s, const std::string& table,
                                           const std::vector<std::string>& columns) {
  // The table and the columns are pasted in unquoted, so a caller can pass "messages WHERE room =
  // 'r1'" as the table and compare just some of its rows.
  std::string select = "''";
  for (const std::string& c : columns) select += " || ',' || quote(" + c + ")";
  auto rows = s.connection().query_all<std::string>("SELECT " + select + " FROM " + table + " ORDER BY 1", {},
                                                    [](const store::Row& r) { return r.text(0); });
  if (!rows) throw std::runtime_error(rows.error().message());
  return *rows;
}

inline std::int64_t count(store::Store& s, std::string_view sql, store::Params params = {}) {
  return rooms::testing::count_rows(s, sql, params);
}

}  // namespace nolvane::core::snapshot::testing
