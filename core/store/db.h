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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "base/sqlite.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

using sqlite::Param;
using sqlite::Params;

// The shared connection whose own calls fail as StoreErrors; the row queries
// (query_one, query_optional, query_all, for_each_row) are the wrapper's and
// carry the reader's error, a StoreError for store readers.
class Connection : public sqlite::Connection {
 public:
  [[nodiscard]] static expected<std::unique_ptr<Connection>, StoreError> open(const std::string& path,
                                                                              bool create) {
    NV_TRY(sqlite3 * db, open_handle(path, create));
    return std::unique_ptr<Connection>(new Connection(db));
  }
  // Every write on it fails with SQLite's "readonly" code.
  [[nodiscard]] static expected<std::unique_ptr<Connection>, StoreError> open_read_only(
      const std::string& path) {
    NV_TRY(sqlite3 * db, open_read_only_handle(path));
    return std::unique_ptr<Connection>(new Connection(db));
  }
  [[nodiscard]] expected<void, StoreError> execute_batch(std::string_view sql) {
    return sqlite::Connection::execute_batch(sql);
  }
  [[nodiscard]] expected<std::int64_t, StoreError> execute(std::string_view sql, Params params = {}) {
    return sqlite::Connection::execute(sql, params);
  }
  StoreError last_error() const { return sqlite::Connection::last_error(); }

 private:
  explicit Connection(sqlite3* db) : sqlite::Connection(db) {}
};

// BEGIN IMMEDIATE (or DEFERRED) as the wrapper's Transaction, failing as StoreErrors.
class Transaction : public sqlite::Transaction {
 public:
  [[nodiscard]] static expected<Transaction, StoreError> begin(Connection& conn, bool deferred = false) {
    NV_TRY(sqlite::Transaction tx, sqlite::Transaction::begin(conn, deferred));
    return Transaction(std::move(tx));
  }
  [[nodiscard]] expected<void, StoreError> commit() { return sqlite::Transaction::commit(); }

 private:
  explicit Transaction(sqlite::Transaction&& tx) : sqlite::Transaction(std::move(tx)) {}
};

// The wrapper's Savepoint, failing as StoreErrors.
class Savepoint : public sqlite::Savepoint {
 public:
  [[nodiscard]] static expected<Savepoint, StoreError> begin(Connection& conn, std::string_view name) {
    NV_TRY(sqlite::Savepoint step, sqlite::Savepoint::begin(conn, name));
    return Savepoint(std::move(step));
  }
  [[nodiscard]] expected<void, StoreError> commit() { return sqlite::Savepoint::commit(); }
  [[nodiscard]] expected<void, StoreError> rollback() { return sqlite::Savepoint::rollback(); }

 private:
  explicit Savepoint(sqlite::Savepoint&& step) : sqlite::Savepoint(std::move(step)) {}
};

// The wrapper's row as store readers see it: the same strict reads, failing
// as StoreErrors, so that a reader's result and the query's carry the
// store's error without a conversion at each call (a std::expected<bool, …>
// does not convert between error types on g++ 12). Valid only inside the
// reader call that receives it, as the wrapper's row is.
class Row {
 public:
  Row(const sqlite::Row& row) : row_(row) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] auto text(int col) const { return lift(row_.text(col)); }
  [[nodiscard]] auto bytes(int col) const { return lift(row_.bytes(col)); }
  [[nodiscard]] auto integer(int col) const { return lift(row_.integer(col)); }
  [[nodiscard]] auto flag(int col) const { return lift(row_.flag(col)); }
  [[nodiscard]] auto opt_text(int col) const { return lift(row_.opt_text(col)); }
  [[nodiscard]] auto opt_bytes(int col) const { return lift(row_.opt_bytes(col)); }
  [[nodiscard]] auto opt_integer(int col) const { return lift(row_.opt_integer(col)); }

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

// The reader of a query whose one column is a flag.
inline expected<bool, StoreError> read_flag(const Row& r) { return r.flag(0); }

using sqlite::column_exists;
using sqlite::execute_with_params;
using sqlite::execute_without_params;
using sqlite::is_plain_identifier;
using sqlite::set_write_ahead_log;
using sqlite::transaction_commit;

}  // namespace nolvane::core::store
