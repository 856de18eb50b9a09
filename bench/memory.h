// Resident-memory readings of the benchmark's own process, from /proc.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace nolvane::bench {

// One line of /proc/self/status in KiB, -1 when unreadable.
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Sets VmHWM back to the present resident size (Linux 4.0 and later).
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace nolvane::bench
