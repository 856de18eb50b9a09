// One SQLite (SQLCipher) connection and the ways code runs SQL on it: a batch
// path for fixed texts, prepared single statements with numbered parameters,
// strict row readers, immediate transactions and named savepoints. Shared by
// the identity store and the relay.
//
// Not thread-safe: a connection is used by one task at a time (its owner
// guarantees that). Every failure is an sqlite::Error saying whether SQLite
// failed (with its extended code and message), a row failed its own read, or
// a statement was misused; its text is never prefixed, so each user maps it
// to its own error kinds. The row-reading templates give the error type of
// the caller's reader (any type constructible from sqlite::Error), so a
// reader may fail with its own kinds and the wrapper's own failures arrive
// already mapped.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nolvane::sqlite {

// Why a call failed. Kind::Sqlite carries SQLite's extended result code and
// its message; Kind::Row is a row that fails its reader (NULL or another
// storage class where a value is required, text that is not UTF-8, "Query
// returned no rows"); Kind::Statement is a statement misused (two statements
// in one text, the wrong number of parameters, a row from an effect, a
// finished transaction, a name that is not a plain identifier).
class Error {
 public:
  enum class Kind { Sqlite, Row, Statement };

  static Error from_sqlite(int extended_code, std::string message);
  static Error row(std::string text);
  static Error statement(std::string text);

  Kind kind() const { return kind_; }
  // SQLite's extended result code; 0 unless kind() is Sqlite.
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // SQLITE_BUSY or SQLITE_LOCKED in any of their extended forms.
  bool is_busy() const;
  // SQLITE_FULL: the disk, or the database's page limit, has no room.
  bool is_full() const;

 private:
  Error(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

// One bound parameter: NULL, a whole number, text or bytes. The views must
// outlive the call that binds them (they are bound without copying).
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::int64_t v) : value_(v) {}
  Param(int v) : value_(std::int64_t{v}) {}
  Param(std::uint32_t v) : value_(std::int64_t{v}) {}
  Param(bool v) : value_(std::int64_t{v ? 1 : 0}) {}
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(std::string_view(v)) {}
  Param(const char* v) : value_(std::string_view(v)) {}
  Param(BytesView v) : value_(v) {}
  Param(const Bytes& v) : value_(BytesView(v)) {}
  template <typename T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  using Value = std::variant<std::monostate, std::int64_t, std::string_view, BytesView>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// The values bound to ?1, ?2, ... in order: a braced list or a vector.
class Params {
 public:
  Params() = default;
  // Params is only ever a parameter type: the braced list lives until the
  // call that receives it returns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  Params(std::initializer_list<Param> list) : data_(list.begin()), size_(list.size()) {}
#pragma GCC diagnostic pop
  Params(const std::vector<Param>& list) : data_(list.data()), size_(list.size()) {}
  const Param* begin() const { return data_; }
  const Param* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }

 private:
  const Param* data_ = nullptr;
  std::size_t size_ = 0;
};

// A row of a running statement, read by position. Required readers fail on
// NULL or another storage class; optional readers give nothing for NULL.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  [[nodiscard]] expected<std::string, Error> text(int col) const;
  [[nodiscard]] expected<Bytes, Error> bytes(int col) const;
  [[nodiscard]] expected<std::int64_t, Error> integer(int col) const;
  [[nodiscard]] expected<bool, Error> flag(int col) const;
  [[nodiscard]] expected<std::optional<std::string>, Error> opt_text(int col) const;
  [[nodiscard]] expected<std::optional<Bytes>, Error> opt_bytes(int col) const;
  [[nodiscard]] expected<std::optional<std::int64_t>, Error> opt_integer(int col) const;

 private:
  Error type_error(int col, const char* wanted) const;
  sqlite3_stmt* stmt_;
};

template <typename T, typename E = Error>
using RowReader = std::function<expected<T, E>(const Row&)>;

// The error type of a reader or visitor: what its expected<> result carries.
template <typename F>
using reader_error_t = typename std::invoke_result_t<const F&, const Row&>::error_type;

// A reader whose error can hold the wrapper's own failures.
template <typename F>
concept RowCallable = std::constructible_from<reader_error_t<F>, Error>;

class Connection {
 public:
  // Opens the file with READWRITE (| CREATE when `create`), never as a URI;
  // extended result codes on.
  [[nodiscard]] static expected<std::unique_ptr<Connection>, Error> open(const std::string& path,
                                                                         bool create);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs every statement of a fixed text in turn, ignoring rows. Only for
  // texts without parameters and without outside input.
  [[nodiscard]] expected<void, Error> execute_batch(std::string_view sql);

  // One statement run for its effect; a row from it is a failure. Gives the
  // number of changed rows.
  [[nodiscard]] expected<std::int64_t, Error> execute(std::string_view sql, Params params = {});

  // Exactly one row: no row fails with "Query returned no rows".
  template <typename T, RowCallable F>
  [[nodiscard]] expected<T, reader_error_t<F>> query_one(std::string_view sql, Params params, const F& read);
  // The first row, or nothing when there is none.
  template <typename T, RowCallable F>
  [[nodiscard]] expected<std::optional<T>, reader_error_t<F>> query_optional(std::string_view sql,
                                                                             Params params, const F& read);
  // Every row in statement order; the first row that fails to read ends it.
  template <typename T, RowCallable F>
  [[nodiscard]] expected<std::vector<T>, reader_error_t<F>> query_all(std::string_view sql, Params params,
                                                                      const F& read);

  // Walks the rows; `visit` gives false to stop early, or its own error.
  template <RowCallable F>
  [[nodiscard]] expected<void, reader_error_t<F>> for_each_row(std::string_view sql, Params params,
                                                               const F& visit);

  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  Error last_error() const;

  static constexpr std::size_t kStatementCacheSize = 16;

 protected:
  // For a connection type of a user that names its own failures: the new
  // connection owns `db`.
  explicit Connection(sqlite3* db) : db_(db) {}
  [[nodiscard]] static expected<sqlite3*, Error> open_handle(const std::string& path, bool create);
  // As open_handle, with READONLY: every write on the handle fails.
  [[nodiscard]] static expected<sqlite3*, Error> open_read_only_handle(const std::string& path);

 private:
  struct Prepared {
    sqlite3_stmt* stmt;
    bool owned;  // not cached: finalized after its one use
  };
  expected<Prepared, Error> prepare(std::string_view sql);
  expected<void, Error> bind(sqlite3_stmt* stmt, Params params);
  // Steps through the rows while `visit` gives true; the wrapper's own
  // failures only (a visitor keeps its error itself).
  expected<void, Error> walk(std::string_view sql, Params params,
                             const std::function<bool(const Row&)>& visit);

  sqlite3* db_;
  // Prepared statements by text, most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index_;
};

// "BEGIN IMMEDIATE" on construction through begin(); rolls back when left
// without commit() while the connection is still inside a transaction.
class Transaction {
 public:
  [[nodiscard]] static expected<Transaction, Error> begin(Connection& conn, bool deferred = false);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // COMMIT; when the connection is still inside a transaction afterwards,
  // ROLLBACK (its own failure ignored) and give the COMMIT failure.
  [[nodiscard]] expected<void, Error> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

[[nodiscard]] expected<void, Error> transaction_commit(Transaction& tx);

// A nested step inside a transaction: "SAVEPOINT name" through begin(),
// RELEASE on commit(), and ROLLBACK TO + RELEASE when left uncommitted, which
// undoes the step's writes and keeps the outer transaction going. The name is
// written into the statement, so only plain identifiers are taken.
class Savepoint {
 public:
  [[nodiscard]] static expected<Savepoint, Error> begin(Connection& conn, std::string_view name);
  Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(std::move(other.name_)) {
    other.conn_ = nullptr;
  }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  // RELEASE; the savepoint's writes become part of the outer transaction.
  [[nodiscard]] expected<void, Error> commit();
  // ROLLBACK TO and RELEASE, reporting a failure the destructor would ignore.
  [[nodiscard]] expected<void, Error> rollback();

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

// "PRAGMA journal_mode = WAL", read as a query: the mode now in force.
[[nodiscard]] expected<std::string, Error> set_write_ahead_log(Connection& conn);

// Whether `table` has a column named exactly `column`; false for a missing
// table. Names that are not plain identifiers are refused.
[[nodiscard]] expected<bool, Error> column_exists(Connection& conn, std::string_view table,
                                                  std::string_view column);

[[nodiscard]] expected<std::int64_t, Error> execute_with_params(Connection& conn, std::string_view sql,
                                                                Params params);
[[nodiscard]] expected<std::int64_t, Error> execute_without_params(Connection& conn, std::string_view sql);

// Letters, digits and "_", not starting with a digit: the only table names
// ever written into a statement's text.
bool is_plain_identifier(std::string_view name);

// ---- templates ----

template <RowCallable F>
expected<void, reader_error_t<F>> Connection::for_each_row(std::string_view sql, Params params,
                                                           const F& visit) {
  using E = reader_error_t<F>;
  std::optional<E> failed;
  auto walked = walk(sql, params, [&](const Row& row) {
    auto more = visit(row);
    if (!more) {
      failed.emplace(std::move(more).error());
      return false;
    }
    return static_cast<bool>(*more);
  });
  if (failed) return unexpected(std::move(*failed));
  if (!walked) return unexpected(E(std::move(walked).error()));
  return {};
}

template <typename T, RowCallable F>
expected<std::optional<T>, reader_error_t<F>> Connection::query_optional(std::string_view sql, Params params,
                                                                         const F& read) {
  using E = reader_error_t<F>;
  std::optional<T> out;
  NV_TRY_VOID(for_each_row(sql, params, [&](const Row& row) -> expected<bool, E> {
    // Taken from the result in place: a moved-out local makes GCC 12 warn
    // falsely that an optional<Bytes> T may be used uninitialized.
    auto value = read(row);
    if (!value) return unexpected(std::move(value).error());
    out.emplace(std::move(*value));
    return false;
  }));
  return out;
}

template <typename T, RowCallable F>
expected<T, reader_error_t<F>> Connection::query_one(std::string_view sql, Params params, const F& read) {
  using E = reader_error_t<F>;
  NV_TRY(std::optional<T> row, query_optional<T>(sql, params, read));
  if (!row) return unexpected(E(Error::row("Query returned no rows")));
  return std::move(*row);
}

template <typename T, RowCallable F>
expected<std::vector<T>, reader_error_t<F>> Connection::query_all(std::string_view sql, Params params,
                                                                  const F& read) {
  using E = reader_error_t<F>;
  std::vector<T> out;
  NV_TRY_VOID(for_each_row(sql, params, [&](const Row& row) -> expected<bool, E> {
    NV_TRY(T value, read(row));
    out.push_back(std::move(value));
    return true;
  }));
  return out;
}

}  // namespace nolvane::sqlite
