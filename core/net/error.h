// NetError, the one error of the relay layer: relay operations, the sync pass,
// sign-in, linking, file transfers and command bodies return it, and its text
// is what reaches the screens. Each kind adds its own words when written out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store_error.h"

namespace nolvane::core::net {

// The error of device linking: its kind says what went wrong, its text is
// what the person sees.
class LinkError {
 public:
  // In this order; the order is part of the type.
  enum class Kind {
    BadPassword,          // "the linking password is not valid: {}"
    Handshake,            // "linking failed: {}"
    WrongCodeOrTampered,  // a sealed message that does not open
    Message,              // "the linking message is not valid: {}"
  };

  static LinkError bad_password(std::string detail);
  static LinkError handshake(std::string detail);
  static LinkError wrong_code_or_tampered();
  static LinkError message(std::string detail);

  Kind kind() const { return kind_; }
  // The carried text (empty for WrongCodeOrTampered).
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

  bool operator==(const LinkError&) const = default;

 private:
  LinkError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

class NetError {
 public:
  // In this order; the order is part of the type.
  enum class Kind {
    Store,             // a store failure met while working for the relay layer
    ConnectionFailed,  // relay out of reach, transport broken, clock before 1970
    Refused,           // the relay answered but refused
    Message,           // plain sentences: not connected, connection dead, ...
    Unexpected,        // the relay sent something this side cannot read
    Timeout,           // a wait ran out
    Closed,            // the relay closed the WebSocket
    FileInvalid,       // a file that fails its checks
    Local,             // a failure on this computer during file work
    Backup,            // a backup error's text
    Link,              // a failure of device linking
  };

  static NetError store(store::StoreError error);
  static NetError connection_failed(std::string text);
  static NetError refused(std::string text);
  static NetError message(std::string text);
  static NetError unexpected(std::string text);
  static NetError timeout(std::string text);
  static NetError closed(std::optional<std::uint16_t> code, std::string reason);
  static NetError file_invalid(std::string text);
  static NetError local(std::string text);
  static NetError backup(std::string text);
  // Shown with the link error's own text.
  static NetError link(LinkError error);

  Kind kind() const { return kind_; }
  // The carried text (the close reason for Closed); empty for Store.
  const std::string& text() const { return text_; }
  // The wrapped store error, or nullptr unless kind() is Store.
  const store::StoreError* store_error() const { return store_ ? &*store_ : nullptr; }
  // The link error, or nullptr unless kind() is Link.
  const LinkError* link_error() const { return link_ ? &*link_ : nullptr; }
  // The close code of a Closed error that had one.
  std::optional<std::uint16_t> close_code() const { return close_code_; }

  // The text as shown, e.g. "the server refused: no such room".
  std::string to_string() const;

  bool operator==(const NetError&) const = default;

 private:
  NetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<store::StoreError> store_;
  std::optional<LinkError> link_;
  std::optional<std::uint16_t> close_code_;
};

// The close code the relay uses for a device it does not know.
inline constexpr std::uint16_t kCloseUnknownDevice = 4401;

// ConnectionFailed "the HTTP call failed: {}" with the HTTP client's error text.
NetError http_failed(std::string_view error_text);

// Closed with the close frame's code, when it had one, and a copy of its reason.
NetError closed_error(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace nolvane::core::net
