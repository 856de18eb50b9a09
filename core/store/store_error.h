// The error of every store operation. Its texts are shown to people and
// compared by other code, so they are fixed here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mls/error.h"

namespace nolvane::sqlite {
class Error;
}  // namespace nolvane::sqlite

namespace nolvane::core::store {

class StoreError {
 public:
  enum class Kind {
    NotFound,       // Store::open only: no file at the path
    AlreadyExists,  // Store::open only: a file where a new store was to be made
    WrongKey,       // Store::open only: the key does not open the file
    Refused,        // a request declined by one of the store's own rules
    Stuck,          // a room whose key change this device cannot follow
    Db,             // a failure of the database library (SQLite), and texts composed around one
    Corrupt,        // stored data (a row, blob or JSON) that fails its own checks on reading back
    Mls,            // a failure of the MLS layer; mls_kind() says which
    Invalid,        // a request or its data that does not fit: a peer's or the server's data failing
                    // its checks, or a step the store's state does not allow (no identity yet)
    System,         // the operating system failed: the random source, the clock, the file system
    Internal,       // a broken internal rule: the store's own code misused its database layer
  };

  static StoreError not_found(std::string path_text);
  static StoreError already_exists(std::string path_text);
  static StoreError wrong_key();
  static StoreError refused(std::string reason);
  static StoreError stuck(std::string room, std::int64_t seq, std::string why);
  static StoreError db(std::string text);
  static StoreError corrupt(std::string text);
  // `text` is the whole shown detail, usually "{step}: {the MLS layer's text}".
  static StoreError mls(mls::MlsErrorKind kind, std::string text);
  // Kind Mls with the detail "{step}: {the MLS layer's text}".
  static StoreError from_mls(std::string_view step, const mls::MlsError& error);
  static StoreError invalid(std::string text);
  static StoreError system(std::string text);
  static StoreError internal(std::string text);
  // A failure of the database library: its result code and its own message.
  static StoreError from_sqlite(int code, std::string message);
  // The shared SQLite wrapper's failure with its text unchanged: SQLite's own
  // failure is Db, a row failing its read is Corrupt, a misused statement is
  // Internal. Implicit, so wrapper calls return straight into store results.
  StoreError(const sqlite::Error& error);  // NOLINT(google-explicit-constructor)

  // The same error with another detail, e.g. a step's words around it.
  StoreError with_detail(std::string detail) const;

  Kind kind() const { return kind_; }
  // The carried text: the path, the reason, `why`, or the text after "store: ".
  const std::string& detail() const { return detail_; }
  const std::string& room() const { return room_; }
  std::int64_t seq() const { return seq_; }
  // The extended SQLite result code when the error came from SQLite, else 0.
  int sqlite_code() const { return sqlite_code_; }
  // The MLS layer's kind when kind() is Mls, else kStorage.
  mls::MlsErrorKind mls_kind() const { return mls_kind_; }

  // The text as shown, e.g. "store: no such table: x".
  std::string message() const;

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string room_;
  std::int64_t seq_ = 0;
  int sqlite_code_ = 0;
  mls::MlsErrorKind mls_kind_ = mls::MlsErrorKind::kStorage;
};

}  // namespace nolvane::core::store
