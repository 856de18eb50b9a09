/*
 * Runs SQL on a SQLite connection and turns its result codes into Error values. execute() and
 * walk() share one path: prepare() finds or compiles the statement, bind() attaches the
 * parameters, sqlite3_step() runs it, and a guard resets or finalizes it on the way out. Compiled
 * statements stay in a list ordered by last use, with an index by text beside it, and the two must
 * change together. Transactions and savepoints are built on the same connection and undo their
 * work when dropped unfinished. Row readers check the storage class first, so SQLite's own
 * conversions don't come into play.
 */
#include "base/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>

#include "base/unicode.h"

namespace nolvane::sqlite {
namespace {

// With a handle, both code and message come from the connection's latest failure and `code` is not
// used, so this must run before another call on that handle. Without one, `code` alone supplies
// both.
Error failure_of(sqlite3* db, int code) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::from_sqlite(db ? sqlite3_extended_errcode(db) : code, msg ? msg : sqlite3_errstr(code));
}

const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// Whitespace, semicolons and comments only: what may follow the one
// statement of a prepared text.
bool only_trailing_noise(std::string_view rest) {
  // Each turn skips one character or one whole comment. After "SELECT 1; SELECT 2" the rest is "
  // SELECT 2": the space is skipped and the "S" gives false. A comment that is never closed runs
  // to the end of the text and is accepted.
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const auto end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Error ----

Error Error::from_sqlite(int extended_code, std::string message) {
  return Error(Kind::Sqlite, extended_code, std::move(message));
}

Error Error::row(std::string text) { return Error(Kind::Row, 0, std::move(text)); }

Error Error::statement(std::string text) { return Error(Kind::Statement, 0, std::move(text)); }

bool Error::is_busy() const {
  // The low byte of an extended code is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = code_ & 0xff;
  return kind_ == Kind::Sqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

bool Error::is_full() const { return kind_ == Kind::Sqlite && (code_ & 0xff) == SQLITE_FULL; }

// ---- Row ----

Error Row::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::row(fmt::format("column {} ({}) holds {}, not {}", col, name ? name : "?",
                                class_name(sqlite3_column_type(stmt_, col)), wanted));
}

expected<std::string, Error> Row::text(int col) const {
  // Checked before the value is fetched, because sqlite3_column_text() would convert: an integer 5
  // would arrive as "5" instead of being refused.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return unexpected(type_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite, not from a terminator, so text with embedded zero bytes is kept
  // whole. It is asked for after sqlite3_column_text(), so it counts the bytes of that UTF-8 form.
  std::string out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_valid_utf8(out)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return unexpected(
        Error::row(fmt::format("column {} ({}) holds text that is not UTF-8", col, name ? name : "?")));
  }
  return out;
}

expected<Bytes, Error> Row::bytes(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return unexpected(type_error(col, "a blob"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite gives a null pointer for a blob of length zero, which becomes empty Bytes and not an
  // error.
  return p ? Bytes(p, p + n) : Bytes{};
}

expected<std::int64_t, Error> Row::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return unexpected(type_error(col, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

expected<bool, Error> Row::flag(int col) const {
  NV_TRY(std::int64_t v, integer(col));
  // Any integer but 0 is true, so 2 and -1 count as set; NULL or text has already failed in
  // integer().
  return v != 0;
}

expected<std::optional<std::string>, Error> Row::opt_text(int col) const {
  // Only NULL gives an empty optional; another wrong storage class still fails in text().
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  NV_TRY(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

expected<std::optional<Bytes>, Error> Row::opt_bytes(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<Bytes>{};
  NV_TRY(Bytes v, bytes(col));
  return std::optional<Bytes>(std::move(v));
}

expected<std::optional<std::int64_t>, Error> Row::opt_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  NV_TRY(std::int64_t v, integer(col));
  return std::optional<std::int64_t>(v);
}

// ---- Connection ----

expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& path, bool create) {
  NV_TRY(sqlite3 * db, open_handle(path, create));
  return std::unique_ptr<Connection>(new Connection(db));
}

namespace {

expected<sqlite3*, Error> open_with_flags(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Never SQLITE_OPEN_URI; and since the library may be built to read URI
  // names anyway, a name beginning with "file:" is made "./file:...", which
  // names the same file and is no URI.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  // NOMUTEX turns off SQLite's own locking on this connection, so callers must keep it to one
  // thread at a time.
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The error is read from it first,
    // since closing the handle frees the message, and it must be closed or it leaks.
    Error err = failure_of(db, rc);
    sqlite3_close_v2(db);
    return unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

expected<sqlite3*, Error> Connection::open_handle(const std::string& path, bool create) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
}

expected<sqlite3*, Error> Connection::open_read_only_handle(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READONLY);
}

Connection::~Connection() {
  // Statements go before the handle: sqlite3_close_v2() would otherwise keep the connection alive
  // until the last of them was finalized.
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error Connection::last_error() const { return failure_of(db_, sqlite3_errcode(db_)); }

// SQLite turns autocommit off at BEGIN and on again after COMMIT or ROLLBACK, including a rollback
// it makes itself after some errors.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

expected<void, Error> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec() needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free() releases it. Statements ahead of the failing one
    // have already run, and are undone only if a surrounding transaction is rolled back.
    std::string message = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return unexpected(Error::from_sqlite(sqlite3_extended_errcode(db_), std::move(message)));
  }
  return {};
}

expected<Connection::Prepared, Error> Connection::prepare(std::string_view sql) {
  // A cached statement is reused only when it is idle. Resetting one whose rows are still being
  // visited would restart the outer query.
  auto cached = index_.find(sql);
  if (cached != index_.end() && sqlite3_stmt_busy(cached->second->second) == 0) {
    // Moves the entry to the front without copying it. List iterators survive a splice, so the
    // index needs no update.
    cache_.splice(cache_.begin(), cache_, cached->second);
    return Prepared{cached->second->second, false};
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(failure_of(db_, rc));
  }
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (stmt == nullptr) return unexpected(Error::statement("the statement text holds no statement"));
  // `tail` points just past the first statement; whatever follows it must be noise, or the later
  // statements would be silently dropped.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (!only_trailing_noise(sql.substr(used))) {
    sqlite3_finalize(stmt);
    return unexpected(Error::statement("Multiple statements provided"));
  }
  // The same text already running (a query inside another's row visit)
  // gets a statement of its own, finalized after this use.
  if (cached != index_.end()) return Prepared{stmt, true};
  cache_.emplace_front(std::string(sql), stmt);
  // The key views the string held in the list node, not the caller's `sql`, which may be gone
  // after the call. List nodes don't move, so the view holds until the entry is erased.
  index_.emplace(std::string_view(cache_.front().first), cache_.begin());
  if (cache_.size() > kStatementCacheSize) {
    // The least recently used statement that is not running: a query whose
    // rows are being visited must survive the statements its visitor runs.
    for (auto it = std::prev(cache_.end()); it != cache_.begin(); --it) {
      if (sqlite3_stmt_busy(it->second) != 0) continue;
      // The index entry goes first, since its key views the text that erasing the list entry
      // destroys.
      index_.erase(std::string_view(it->first));
      sqlite3_finalize(it->second);
      cache_.erase(it);
      break;
    }
  }
  return Prepared{stmt, false};
}

expected<void, Error> Connection::bind(sqlite3_stmt* stmt, Params params) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  // Checked up front because SQLite treats an unbound parameter as NULL, so a missing value would
  // otherwise run without an error.
  if (static_cast<std::size_t>(wanted) != params.size()) {
    return unexpected(Error::statement(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), wanted)));
  }
  // SQLite numbers parameters from 1, so the first of the list goes to ?1.
  int i = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    const auto& v = p.value();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i, *n);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // A null pointer would bind SQL NULL, so a view without data is given a real address and is
      // stored as empty text. The blob case below does the same. SQLITE_STATIC makes no copy, so
      // the viewed memory must stay put until the guard clears the bindings.
      rc = sqlite3_bind_text64(stmt, i, s->data() ? s->data() : "", s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& b = std::get<BytesView>(v);
      static const std::uint8_t empty = 0;
      rc = sqlite3_bind_blob64(stmt, i, b.data() ? b.data() : &empty, b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return unexpected(failure_of(db_, rc));
    ++i;
  }
  return {};
}

namespace {
// Resets and unbinds a cached statement when a call leaves it, so that no
// statement keeps a read transaction open between calls.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  bool owned;
  ~ResetOnExit() {
    // An owned statement is not in the cache, so nothing else would finalize it. Clearing the
    // bindings of a cached one matters because reset keeps them, and they point into memory of the
    // finished call.
    if (owned) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};
}  // namespace

expected<std::int64_t, Error> Connection::execute(std::string_view sql, Params params) {
  NV_TRY(Prepared prepared, prepare(sql));
  sqlite3_stmt* stmt = prepared.stmt;
  // Set up before bind(), so a failure partway through the parameters also leaves the statement
  // clean.
  ResetOnExit guard{stmt, prepared.owned};
  NV_TRY_VOID(bind(stmt, params));
  // One step runs an effect to its end. A row at this point means the text was a query, and the
  // guard ends it.
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW)
    return unexpected(Error::statement("Execute returned results - did you mean to call query?"));
  if (rc != SQLITE_DONE) return unexpected(failure_of(db_, rc));
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

expected<void, Error> Connection::walk(std::string_view sql, Params params,
                                       const std::function<bool(const Row&)>& visit) {
  NV_TRY(Prepared prepared, prepare(sql));
  sqlite3_stmt* stmt = prepared.stmt;
  ResetOnExit guard{stmt, prepared.owned};
  NV_TRY_VOID(bind(stmt, params));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return unexpected(failure_of(db_, rc));
    // The Row reads from the live statement, so it is valid only during the visit. Stopping early
    // counts as success, and the guard then resets the unfinished query.
    if (!visit(Row(stmt))) return {};
  }
}

// ---- transactions ----

expected<Transaction, Error> Transaction::begin(Connection& conn, bool deferred) {
  // IMMEDIATE takes the write lock at once, so a busy database is reported here. DEFERRED takes no
  // lock until a statement needs one, so busy can then turn up in a later read or write.
  NV_TRY_VOID(conn.execute_batch(deferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  // The connection is asked first because SQLite may have ended the transaction itself after an
  // error; ROLLBACK would then fail.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

expected<void, Error> Transaction::commit() {
  Connection* conn = conn_;
  // Cleared before COMMIT runs, so the destructor does nothing afterwards and a second commit() is
  // refused.
  conn_ = nullptr;
  if (conn == nullptr) return unexpected(Error::statement("the transaction was already finished"));
  auto done = conn->execute_batch("COMMIT");
  // A COMMIT that fails, for example as busy, can leave the transaction open. Rolling back frees
  // the connection for the next BEGIN, while the caller still gets the COMMIT failure.
  if (!done && conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
  return done;
}

expected<void, Error> transaction_commit(Transaction& tx) { return tx.commit(); }

expected<Savepoint, Error> Savepoint::begin(Connection& conn, std::string_view name) {
  if (!is_plain_identifier(name))
    return unexpected(Error::statement(fmt::format("not a savepoint name: {}", name)));
  // Through the statement cache: a savepoint per step of a batch would
  // otherwise parse its text every time.
  NV_TRY_VOID(conn.execute(fmt::format("SAVEPOINT {}", name), {}));
  return Savepoint(conn, std::string(name));
}

// After commit(), rollback() or a move `conn_` is null, so this does nothing.
Savepoint::~Savepoint() { (void)rollback(); }

expected<void, Error> Savepoint::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return unexpected(Error::statement("the savepoint was already finished"));
  NV_TRY_VOID(conn->execute(fmt::format("RELEASE {}", name_), {}));
  return {};
}

expected<void, Error> Savepoint::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  // Fails only when the outer transaction already ended; nothing is left to undo then.
  NV_TRY_VOID(conn->execute(fmt::format("ROLLBACK TO {}", name_), {}));
  // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack; RELEASE takes it
  // off.
  NV_TRY_VOID(conn->execute(fmt::format("RELEASE {}", name_), {}));
  return {};
}

// ---- helpers ----

bool is_plain_identifier(std::string_view name) {
  // Refuses the empty name and a leading digit: "2fa" fails, "step_2" passes. Quotes, spaces and
  // semicolons fail in the loop, so a name cannot end the statement it is written into.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

expected<std::string, Error> set_write_ahead_log(Connection& conn) {
  return conn.query_one<std::string>("PRAGMA journal_mode = WAL", {}, [](const Row& r) { return r.text(0); });
}

expected<bool, Error> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  // The table name is written into the text, so only plain names get there.
  if (!is_plain_identifier(table))
    return unexpected(Error::statement(fmt::format("not a table name: {}", table)));
  bool found = false;
  // table_info gives one row per column with the name at position 1, and no rows for an unknown
  // table, so `found` stays false. The walk stops at the first match. The comparison is by exact
  // bytes, although SQLite itself ignores ASCII case in column names.
  NV_TRY_VOID(conn.for_each_row(fmt::format("PRAGMA table_info(\"{}\")", table), {},
                                [&](const Row& row) -> expected<bool, Error> {
                                  NV_TRY(std::string name, row.text(1));
                                  found = name == column;
                                  return !found;
                                }));
  return found;
}

expected<std::int64_t, Error> execute_with_params(Connection& conn, std::string_view sql, Params params) {
  return conn.execute(sql, params);
}

expected<std::int64_t, Error> execute_without_params(Connection& conn, std::string_view sql) {
  return conn.execute(sql, {});
}

}  // namespace nolvane::sqlite
