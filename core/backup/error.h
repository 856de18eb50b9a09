// The error of all backup work: ten kinds, each with its fixed text, so
// that what the commands show and what "backup.last_error" keeps is the
// same sentence. The relay layer carries the text as NetError::backup.
#pragma once

#include <optional>
#include <string>

#include "core/files/sealed.h"
#include "core/store/store_error.h"

namespace nolvane::core::backup {

class BackupError {
 public:
  enum class Kind {
    Off,
    NoIdentity,
    NoAccountKey,
    WrongRecoveryKey,
    HeadDamaged,
    Write,
    Read,
    Dropbox,
    Store,
    File
  };

  static BackupError off() { return BackupError(Kind::Off, {}); }
  static BackupError no_identity() { return BackupError(Kind::NoIdentity, {}); }
  static BackupError no_account_key() { return BackupError(Kind::NoAccountKey, {}); }
  static BackupError wrong_recovery_key() { return BackupError(Kind::WrongRecoveryKey, {}); }
  static BackupError head_damaged(std::string text) {
    return BackupError(Kind::HeadDamaged, std::move(text));
  }
  static BackupError write(std::string text) { return BackupError(Kind::Write, std::move(text)); }
  static BackupError read(std::string text) { return BackupError(Kind::Read, std::move(text)); }
  static BackupError dropbox(std::string text) { return BackupError(Kind::Dropbox, std::move(text)); }
  static BackupError store(store::StoreError error);
  static BackupError file(files::FileError error);

  Kind kind() const { return kind_; }
  // The carried text of HeadDamaged, Write, Read and Dropbox; empty otherwise.
  const std::string& text() const { return text_; }
  const std::optional<store::StoreError>& store_error() const { return store_; }
  const std::optional<files::FileError>& file_error() const { return file_; }

  // As shown, e.g. "the backup folder could not be written: disk full".
  std::string to_string() const;

  bool operator==(const BackupError&) const = default;

 private:
  BackupError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<store::StoreError> store_;
  std::optional<files::FileError> file_;
};

// Write "the system's random source failed: {cause}", the cause read from
// errno right after crypto::fill_random refused.
BackupError random_source_failed();

}  // namespace nolvane::core::backup
