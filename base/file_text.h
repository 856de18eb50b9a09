// A whole file's bytes, read with read(2), and files written whole through
// a temporary file renamed over them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane {

// The file's whole content, or the errno of the open or read that failed. A
// file stream would throw on a failed read instead, as when a file of /proc
// belongs to a process reaped between the open and the read (ESRCH).
expected<std::string, int> read_file_text(const std::string& path);

// Writes all of `bytes` to `fd`, again after a short or interrupted write;
// 0, or the errno (EIO where a write took nothing).
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// A new file, made exclusively with mode 0600 in the folder of the file it
// will replace, so that a rename puts it in place whole; removed unless it
// was put in place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // In `folder`, named `prefix` and six random characters; 0 or the errno.
  [[nodiscard]] int create(const std::filesystem::path& folder, std::string_view prefix);
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Gives the file `mode`, flushes it to the disk and closes it; 0 or the
  // errno.
  [[nodiscard]] int finish(mode_t mode);
  // Renames the finished file over `target`, replacing what stands there
  // (a link there too, never followed); 0 or the errno.
  [[nodiscard]] int put_in_place(const std::filesystem::path& target);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  bool placed_ = false;
};

// `bytes` as the whole file `target` with `mode`, through a TemporaryFile
// named after it; 0 or the errno.
[[nodiscard]] int replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace nolvane
