// The error of making, sealing and checking records (display names, room
// names, synced settings). Its texts reach people through the store's error
// unchanged, so they are fixed where the record modules raise them.
#pragma once

#include <string>
#include <utility>

namespace nolvane::core::records {

class RecordError {
 public:
  enum class Kind {
    Refused,  // a record or request that breaks one of the records' rules
    Corrupt,  // stored data handed in (an account key) that fails its own checks
    Invalid,  // input no record can be made of: text that is not UTF-8, a key of the wrong size
    Crypto,   // the cryptography refused: a signature could not be made
    System,   // the operating system failed: the random source
    Store,    // the store a check runs against failed; that store keeps what happened (see
              // DisplayNameStore and RoomNameStore), the text only names it
  };

  static RecordError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static RecordError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }
  static RecordError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static RecordError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static RecordError system(std::string text) { return {Kind::System, std::move(text)}; }
  static RecordError store(std::string text) { return {Kind::Store, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The reason as shown, e.g. "the settings key is not 32 bytes".
  const std::string& text() const { return text_; }

  bool operator==(const RecordError&) const = default;

 private:
  RecordError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace nolvane::core::records
