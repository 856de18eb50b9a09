// A whole file's bytes, read with read(2).
#pragma once

#include <string>

#include "base/expected.h"

namespace nolvane {

// The file's whole content, or the errno of the open or read that failed. A
// file stream would throw on a failed read instead, as when a file of /proc
// belongs to a process reaped between the open and the read (ESRCH).
expected<std::string, int> read_file_text(const std::string& path);

}  // namespace nolvane
