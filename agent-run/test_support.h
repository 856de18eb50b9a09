// Shared by the runner's tests: files on temporary trees and the stand-in's
// bin folder and records.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "core/store/test_support.h"

namespace nolvane::agent_run::testing {

using core::store::testing::TempDir;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folders of `folder` whose name begins with `prefix`.
inline int count_entries(const std::filesystem::path& folder, std::string_view prefix) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

// The stand-in's record of its one run in `folder`.
inline json::Value standin_record(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("record-") && name.ends_with(".json")) {
      auto parsed = json::parse(read_text(entry.path()));
      if (parsed) return *parsed;
    }
  }
  return {};
}

// Whether a process is gone or left only as a zombie, after up to 10 s to
// die (a killed process takes a moment on a busy machine).
inline bool process_is_over(pid_t pid) {
  auto gone = [pid] {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  for (int i = 0; i < 1000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone();
}

// The parent of a process, from /proc/{pid}/stat; -1 once it is gone.
inline pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return fields ? parent : -1;
}

// Once the stand-in's helper has noted itself in `folder`
// ("sleeper-{pid}"), kills with SIGKILL the reaper its run is under (the
// parent of the stand-in that started it), as the OOM killer might. The
// reaper's id, or -1 when none was found within a minute (nothing is killed
// unless it was started as the reaper).
inline pid_t kill_the_reaper_over_helper(const std::filesystem::path& folder) {
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("sleeper-")) continue;
      const pid_t reaper = parent_of(parent_of(static_cast<pid_t>(std::stol(name.substr(8)))));
      const std::string command = read_text("/proc/" + std::to_string(reaper) + "/cmdline");
      if (reaper <= 1 || !command.substr(0, command.find('\0')).ends_with("nolvane-reaper")) return -1;
      ::kill(reaper, SIGKILL);
      return reaper;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The libraries a running process maps beyond the C and C++ runtimes (and
// the sanitizers' under a sanitized build), by file name, from
// /proc/{pid}/maps.
inline std::set<std::string> libraries_beyond_the_runtime(pid_t pid) {
  static const std::string_view kRuntime[] = {"ld-linux",    "libc.so",    "libm.so",    "libstdc++.so",
                                              "libgcc_s.so", "libasan.so", "libubsan.so"};
  std::set<std::string> found;
  std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(slash)).filename().string();
    if (name.find(".so") == std::string::npos) continue;
    bool runtime = false;
    for (std::string_view prefix : kRuntime) runtime = runtime || name.starts_with(prefix);
    if (!runtime) found.insert(name);
  }
  return found;
}

// While it lives, this process may open only `more` descriptors beyond
// those it has open: the runner's pipes then cannot be made.
class OpenFilesLeft {
 public:
  explicit OpenFilesLeft(rlim_t more) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit now = before_;
    now.rlim_cur = static_cast<rlim_t>(lowest_free) + more;
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~OpenFilesLeft() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  OpenFilesLeft(const OpenFilesLeft&) = delete;
  OpenFilesLeft& operator=(const OpenFilesLeft&) = delete;

 private:
  rlimit before_{};
};

inline const std::string kStandinBin = NOLVANE_STANDIN_BIN;
#ifdef NOLVANE_TOOL_SERVER_STANDIN
inline const std::string kToolServer = NOLVANE_TOOL_SERVER_STANDIN;
#endif

}  // namespace nolvane::agent_run::testing
