/*
 * Builds store errors and composes the text they are shown with. Each factory fixes the kind and
 * keeps only the caller's words in detail_; a room and place, an MLS kind or an SQLite code go
 * into fields of their own. message() puts the fixed wording around these parts whenever it is
 * asked, so the stored detail stays free of prefixes.
 */
#include "core/store/store_error.h"

#include <fmt/format.h>

#include "base/sqlite.h"

namespace nolvane::core::store {

StoreError StoreError::not_found(std::string path_text) { return {Kind::NotFound, std::move(path_text)}; }

StoreError StoreError::already_exists(std::string path_text) {
  return {Kind::AlreadyExists, std::move(path_text)};
}

StoreError StoreError::wrong_key() { return {Kind::WrongKey, {}}; }

StoreError StoreError::refused(std::string reason) { return {Kind::Refused, std::move(reason)}; }

// Only `why` becomes the detail; the room and place stay separate so that callers can read them
// without parsing the text.
StoreError StoreError::stuck(std::string room, std::int64_t seq, std::string why) {
  StoreError e{Kind::Stuck, std::move(why)};
  e.room_ = std::move(room);
  e.seq_ = seq;
  return e;
}

StoreError StoreError::db(std::string text) { return {Kind::Db, std::move(text)}; }

StoreError StoreError::corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }

StoreError StoreError::mls(mls::MlsErrorKind kind, std::string text) {
  StoreError e{Kind::Mls, std::move(text)};
  e.mls_kind_ = kind;
  return e;
}

StoreError StoreError::from_mls(std::string_view step, const mls::MlsError& error) {
  // The layer's kind is kept beside the text: step "load room" and text "decode: cut" give the
  // detail "load room: decode: cut".
  return mls(error.kind, fmt::format("{}: {}", step, error.text));
}

StoreError StoreError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

StoreError StoreError::system(std::string text) { return {Kind::System, std::move(text)}; }

StoreError StoreError::internal(std::string text) { return {Kind::Internal, std::move(text)}; }

StoreError StoreError::from_sqlite(int code, std::string message) {
  StoreError e{Kind::Db, std::move(message)};
  e.sqlite_code_ = code;
  return e;
}

// Starts out as Internal, which is already right for a misused statement, and the switch changes
// only the other two. The code is copied for SQLite's own failures alone, so it stays 0 for the
// rest.
StoreError::StoreError(const sqlite::Error& error) : StoreError(Kind::Internal, error.message()) {
  switch (error.kind()) {
    case sqlite::Error::Kind::Sqlite:
      kind_ = Kind::Db;
      sqlite_code_ = error.code();
      break;
    case sqlite::Error::Kind::Row:
      kind_ = Kind::Corrupt;
      break;
    case sqlite::Error::Kind::Statement:
      break;
  }
}

StoreError StoreError::with_detail(std::string detail) const {
  // Copies the whole error first, so the kind, room, place and codes survive the new detail.
  StoreError e = *this;
  e.detail_ = std::move(detail);
  return e;
}

std::string StoreError::message() const {
  // There is no default case, so a compiler that warns about unhandled enum values can point out a
  // new Kind without a text.
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("no store at {}", detail_);
    case Kind::AlreadyExists:
      return fmt::format("a file already exists at {}; not creating a store over it", detail_);
    case Kind::WrongKey:
      return "the key does not open this store (or the file is not a nolvane store); nothing was changed";
    case Kind::Refused:
      return fmt::format("refused: {}", detail_);
    case Kind::Stuck:
      return fmt::format("room {} is stuck at place {}: a key change this device cannot follow ({})", room_,
                         seq_, detail_);
    case Kind::Db:
    case Kind::Corrupt:
    case Kind::Mls:
    case Kind::Invalid:
    case Kind::System:
    case Kind::Internal:
      return fmt::format("store: {}", detail_);
  }
  // Reached only if kind_ holds no named value; without it that path would end with no return.
  return "store: " + detail_;
}

}  // namespace nolvane::core::store
