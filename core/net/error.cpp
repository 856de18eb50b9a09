/*
 * Builds the errors of the relay layer and turns them into the text a person reads. The named
 * makers are the way in, as the constructors are private, and each fixes the kind together with
 * the parts that kind needs. Some kinds get their words only in to_string(), so text() stays bare
 * for callers that want the detail alone. A store or link error is kept whole inside the NetError,
 * so its own kind can still be asked for.
 */
#include "core/net/error.h"

#include <fmt/format.h>

namespace nolvane::core::net {

// The text stays empty because the wrapped error holds the words. to_string() reads store_
// unchecked for this kind, so no other maker may produce Kind::Store.
NetError NetError::store(store::StoreError error) {
  NetError e{Kind::Store, {}};
  e.store_ = std::move(error);
  return e;
}

NetError NetError::connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
NetError NetError::refused(std::string text) { return {Kind::Refused, std::move(text)}; }
NetError NetError::message(std::string text) { return {Kind::Message, std::move(text)}; }
NetError NetError::unexpected(std::string text) { return {Kind::Unexpected, std::move(text)}; }
NetError NetError::timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
NetError NetError::file_invalid(std::string text) { return {Kind::FileInvalid, std::move(text)}; }
NetError NetError::local(std::string text) { return {Kind::Local, std::move(text)}; }
NetError NetError::backup(std::string text) { return {Kind::Backup, std::move(text)}; }
NetError NetError::link(LinkError error) {
  // The text must be taken before the move on the next line, which may leave `error` without its
  // detail. As it is already the finished sentence, to_string() returns it with nothing added.
  NetError e{Kind::Link, error.to_string()};
  e.link_ = std::move(error);
  return e;
}

LinkError LinkError::bad_password(std::string detail) { return {Kind::BadPassword, std::move(detail)}; }
LinkError LinkError::handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
LinkError LinkError::wrong_code_or_tampered() { return {Kind::WrongCodeOrTampered, {}}; }
LinkError LinkError::message(std::string detail) { return {Kind::Message, std::move(detail)}; }

std::string LinkError::to_string() const {
  switch (kind_) {
    case Kind::BadPassword:
      return fmt::format("the linking password is not valid: {}", detail_);
    case Kind::Handshake:
      return fmt::format("linking failed: {}", detail_);
    case Kind::WrongCodeOrTampered:
      return "linking failed: the code was wrong or the message was changed";
    case Kind::Message:
      return fmt::format("the linking message is not valid: {}", detail_);
  }
  // Each kind returns inside the switch; this line answers only for a value outside the enum.
  return detail_;
}

NetError NetError::closed(std::optional<std::uint16_t> code, std::string reason) {
  NetError e{Kind::Closed, std::move(reason)};
  e.close_code_ = code;
  return e;
}

std::string NetError::to_string() const {
  switch (kind_) {
    case Kind::Store:
      return store_->message();
    case Kind::ConnectionFailed:
      return fmt::format("the connection failed: {}", text_);
    case Kind::Refused:
      return fmt::format("the server refused: {}", text_);
    case Kind::Unexpected:
      return fmt::format("the server sent something unexpected: {}", text_);
    case Kind::Closed:
      // The order of the checks matters: a missing code must be ruled out before it is read, and
      // the unknown-device code must be caught before the general form. So 4401 gives the device
      // sentence without a number, and 1000 with "bye" gives "the server closed the connection
      // (1000): bye".
      if (!close_code_) return fmt::format("the server closed the connection: {}", text_);
      if (*close_code_ == kCloseUnknownDevice)
        return fmt::format("this device is not known to nolvane: {}", text_);
      return fmt::format("the server closed the connection ({}): {}", *close_code_, text_);
    case Kind::FileInvalid:
      return fmt::format("the file is not valid: {}", text_);
    case Kind::Message:
    case Kind::Timeout:
    case Kind::Local:
    case Kind::Backup:
    case Kind::Link:
      return text_;
  }
  return text_;
}

NetError http_failed(std::string_view error_text) {
  // Written out, the text gets two layers: "timed out" becomes "the connection failed: the HTTP
  // call failed: timed out".
  return NetError::connection_failed(fmt::format("the HTTP call failed: {}", error_text));
}

NetError closed_error(std::optional<std::uint16_t> code, std::string_view reason) {
  return NetError::closed(code, std::string(reason));
}

}  // namespace nolvane::core::net
