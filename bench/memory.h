// Resident-memory readings of the benchmark's own process, from /proc.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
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

// Runs `measure` in a forked process, so that its allocations never serve
// another size's, and gives what it measured. `Figures` is plain data with
// a `char error[N]` that holds the failure's text, if any.
template <typename Figures, typename Measure>
Figures in_fresh_process(const Measure& measure) {
  Figures f;
  int out[2];
  if (::pipe(out) != 0) {
    std::snprintf(f.error, sizeof f.error, "pipe failed");
    return f;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    Figures got;
    try {
      got = measure();
    } catch (const std::exception& e) {
      std::snprintf(got.error, sizeof got.error, "%s", e.what());
    }
    [[maybe_unused]] const ssize_t written = ::write(out[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(out[1]);
  std::size_t read_bytes = 0;
  auto* into = reinterpret_cast<char*>(&f);
  while (read_bytes < sizeof f) {
    const ssize_t n = ::read(out[0], into + read_bytes, sizeof f - read_bytes);
    if (n <= 0) break;
    read_bytes += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  if (read_bytes != sizeof f) std::snprintf(f.error, sizeof f.error, "the measuring process ended early");
  return f;
}

}  // namespace nolvane::bench
