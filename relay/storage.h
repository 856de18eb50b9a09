// How the relay runs SQL: on the shared sqlite::Connection, every call
// checked. The relay keeps only public keys and sealed bytes, so its database
// is not keyed. One thread uses it (the relay's single I/O thread).
//
// A storage failure cannot be answered around: must() turns it into
// StorageFailure, which ends the request; the connection's edge catches it
// and closes that connection with 1011, leaving the others running.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/sqlite.h"

namespace nolvane::relay {

using Db = sqlite::Connection;

class StorageFailure : public std::runtime_error {
 public:
  explicit StorageFailure(const std::string& what, bool out_of_space = false)
      : std::runtime_error(what), out_of_space_(out_of_space) {}
  // The disk (or the database's page limit) had no room: the write failed
  // for its size, not for a fault of the storage.
  bool out_of_space() const { return out_of_space_; }

 private:
  bool out_of_space_;
};

[[noreturn]] inline void storage_failed(const sqlite::Error& error) {
  throw StorageFailure("storage: " + error.message(), error.is_full());
}

template <typename T>
T must(expected<T, sqlite::Error> result) {
  if (!result) storage_failed(result.error());
  return std::move(*result);
}

inline void must(expected<void, sqlite::Error> result) {
  if (!result) storage_failed(result.error());
}

// Places, epochs and counts are unsigned on the wire and stored as SQLite's
// signed integers; the bits go through unchanged.
inline std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A statement run for its effect; gives the changed rows.
inline std::int64_t run(Db& db, std::string_view sql, sqlite::Params params = {}) {
  return must(db.execute(sql, params));
}

// Whether the query yields a row.
inline bool exists(Db& db, std::string_view sql, sqlite::Params params) {
  return must(db.query_optional<bool>(
                  sql, params, [](const sqlite::Row&) -> expected<bool, sqlite::Error> { return true; }))
      .has_value();
}

// The first column of every row, as required text.
inline std::vector<std::string> texts(Db& db, std::string_view sql, sqlite::Params params) {
  return must(db.query_all<std::string>(sql, params, [](const sqlite::Row& r) { return r.text(0); }));
}

// The writes of one step: its own BEGIN IMMEDIATE transaction, or a
// savepoint when the relay holds a batch of requests in one transaction
// (Relay::open_batch). Undone unless committed either way.
class Write {
 public:
  explicit Write(Db& db) {
    if (db.in_transaction()) {
      step_.emplace(must(sqlite::Savepoint::begin(db, "step")));
    } else {
      own_.emplace(must(sqlite::Transaction::begin(db)));
    }
  }
  void commit() {
    if (step_) {
      must(step_->commit());
    } else {
      must(own_->commit());
    }
  }

 private:
  std::optional<sqlite::Transaction> own_;
  std::optional<sqlite::Savepoint> step_;
};

inline Write begin_write(Db& db) { return Write(db); }
inline void commit(Write& tx) { tx.commit(); }

}  // namespace nolvane::relay
