// The store's names for the shared SQLite wrapper (base/sqlite.h): one
// SQLCipher connection, prepared statements with numbered parameters, strict
// row readers, immediate transactions and savepoints.
//
// Not thread-safe: a connection is used by one task at a time (its Store's
// owner guarantees that). The wrapper's failures become StoreErrors on the
// way out: a failure of SQLite is Db carrying its own text and code, a row
// that holds NULL, another storage class or text that is not UTF-8 is
// Corrupt, and misuse (several statements, a wrong parameter count, a
// finished transaction) is Internal. Store readers return
// expected<T, StoreError>, and the queries they run give that type too.
#pragma once

#include <functional>
#include <utility>

#include "base/expected.h"
#include "base/sqlite.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

using sqlite::Connection;
using sqlite::Param;
using sqlite::Params;
using sqlite::Savepoint;
using sqlite::Transaction;

// The wrapper's row as store readers see it: the same strict reads, failing
// as StoreErrors, so that a reader's result and the query's carry the
// store's error without a conversion at each call (a std::expected<bool, …>
// does not convert between error types on g++ 12).
class Row {
 public:
  Row(const sqlite::Row& row) : row_(row) {}  // NOLINT(google-explicit-constructor)

  auto text(int col) const { return lift(row_.text(col)); }
  auto bytes(int col) const { return lift(row_.bytes(col)); }
  auto integer(int col) const { return lift(row_.integer(col)); }
  auto flag(int col) const { return lift(row_.flag(col)); }
  auto opt_text(int col) const { return lift(row_.opt_text(col)); }
  auto opt_bytes(int col) const { return lift(row_.opt_bytes(col)); }
  auto opt_integer(int col) const { return lift(row_.opt_integer(col)); }

 private:
  template <typename T>
  static expected<T, StoreError> lift(expected<T, sqlite::Error> read) {
    if (!read) return unexpected(StoreError(read.error()));
    return std::move(*read);
  }
  sqlite::Row row_;
};

template <typename T>
using RowReader = std::function<expected<T, StoreError>(const Row&)>;

using sqlite::column_exists;
using sqlite::execute_with_params;
using sqlite::execute_without_params;
using sqlite::is_plain_identifier;
using sqlite::set_write_ahead_log;
using sqlite::transaction_commit;

}  // namespace nolvane::core::store
