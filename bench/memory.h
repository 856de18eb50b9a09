// Resident-memory readings of the benchmark's own process, from /proc.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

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

// Runs `work` in a child process and gives back the value it returned (a
// plain value, sent through a pipe), so that a reading of memory starts in
// a process that never held what came before. A failure in the child is
// written to stderr there and thrown here.
template <typename T, typename F>
T run_in_child(const F& work) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    try {
      const T v = work();
      const bool sent = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
      _exit(sent ? 0 : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
  }
  ::close(fds[1]);
  T v{};
  const bool got = ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child failed");
  return v;
}

}  // namespace nolvane::bench
