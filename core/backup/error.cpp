/*
 * Wraps the errors of the store and file layers and turns each kind of backup error into its
 * sentence. The wrapping kinds keep the inner error whole and leave text_ empty; to_string passes
 * their message on without a prefix of its own.
 */
#include "core/backup/error.h"

#include <cerrno>
#include <cstring>

namespace nolvane::core::backup {

BackupError BackupError::store(store::StoreError error) {
  BackupError e(Kind::Store, {});
  e.store_ = std::move(error);
  return e;
}

BackupError BackupError::file(files::FileError error) {
  BackupError e(Kind::File, {});
  e.file_ = std::move(error);
  return e;
}

std::string BackupError::to_string() const {
  switch (kind_) {
    case Kind::Off:
      return "the folder backup is off";
    case Kind::NoIdentity:
      return "this device has no identity yet; there is nothing to back up";
    case Kind::NoAccountKey:
      return "this device has no account key; nothing can be backed up";
    case Kind::WrongRecoveryKey:
      return "this recovery key does not open this backup";
    case Kind::HeadDamaged:
      return "the backup head is damaged: " + text_;
    case Kind::Write:
      return "the backup folder could not be written: " + text_;
    case Kind::Read:
      return "the backup folder could not be read: " + text_;
    case Kind::Dropbox:
      return "the Dropbox folder could not be read: " + text_;
    case Kind::Store:
      // Dereferenced without a test: the constructor is private, and the one factory that makes
      // this kind fills store_. The same holds for File and file_.
      return store_->message();
    case Kind::File:
      return file_->to_string();
  }
  return {};
}

BackupError random_source_failed() {
  return BackupError::write(std::string("the system's random source failed: ") + std::strerror(errno));
}

}  // namespace nolvane::core::backup
