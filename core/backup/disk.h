// The file steps of a backup that decide what survives a power loss:
// making, copying, renaming and removing files, and forcing them to the
// disk. Backup code goes through this seam so that a test double can
// forget, when it "cuts the power", every file and rename not yet forced.
//
// Blocking; used by the one task that holds the backup. Errors are the
// system's text; callers make them Write errors.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/expected.h"
#include "core/files/streams.h"

namespace nolvane::core::backup {

// The steps of a pass after which its writes must leave a readable backup.
enum class PassStep {
  PieceSealed,       // the piece lies complete under its ".tmp" name
  PieceNamed,        // the piece has its number
  FilesCopied,       // new kept files are in "files"
  HeadWritten,       // the head names the new piece
  OldPiecesRemoved,  // the pieces below a new full piece are gone
  StateStored,       // the store knows the new state
};

class BackupDisk {
 public:
  virtual ~BackupDisk() = default;

  // Creates the file, or empties an existing one; mode 0600 for a new file,
  // a link at the path not followed.
  [[nodiscard]] virtual expected<std::unique_ptr<files::ByteSink>, std::string> create(
      const std::filesystem::path& path);
  // Copies a file with the system's copy, replacing what is at `to`.
  [[nodiscard]] virtual expected<void, std::string> copy(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);
  // Forces a file's bytes to the disk.
  [[nodiscard]] virtual expected<void, std::string> sync_file(const std::filesystem::path& path);
  // Renames in one step, replacing a file at `to`.
  [[nodiscard]] virtual expected<void, std::string> rename(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);
  // Forces a folder's entries (names made, renamed or removed) to the disk.
  [[nodiscard]] virtual expected<void, std::string> sync_folder(const std::filesystem::path& folder);
  [[nodiscard]] virtual expected<void, std::string> remove(const std::filesystem::path& path);

  // Told after each step of a pass; the system's disk does nothing.
  virtual void reached(PassStep step);
};

// The operating system's files.
BackupDisk& system_disk();

}  // namespace nolvane::core::backup
