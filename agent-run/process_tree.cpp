#include "agent-run/process_tree.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "agent-run/process.h"
#include "base/file_text.h"

namespace nolvane::agent_run {

namespace detail {

std::optional<ProcessEntry> read_process_entry(pid_t pid) {
  // Read with read(2): a process reaped meanwhile fails the read, which a
  // stream would throw.
  const auto read = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The name in parentheses may hold anything, ")" too.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessEntry entry;
  entry.id.pid = pid;
  // state, ppid, pgrp, then 16 more fields up to the start time
  for (int i = 0; i < 20 && fields >> field; ++i) {
    if (i == 1) entry.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 2) entry.group = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 19) {
      entry.id.started = std::strtoull(field.c_str(), nullptr, 10);
      return entry;
    }
  }
  return std::nullopt;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  // Processes come and go while /proc is read; the stepping that takes an
  // error code never throws, so a vanished entry only ends the listing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto entry = read_process_entry(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10))))
      entries.push_back(*entry);
  }
  return entries;
}

std::vector<ProcessIdentity> descendants_in(const std::vector<ProcessEntry>& entries, pid_t root) {
  std::vector<ProcessIdentity> found;
  std::vector<pid_t> parents{root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const auto& entry : entries) {
      if (entry.parent != parents[next] || entry.id.pid == root) continue;
      if (std::find(found.begin(), found.end(), entry.id) != found.end()) continue;
      found.push_back(entry.id);
      parents.push_back(entry.id.pid);
    }
  }
  return found;
}

bool is_listed(const std::vector<ProcessIdentity>& processes, const ProcessIdentity& process) {
  return std::find(processes.begin(), processes.end(), process) != processes.end();
}

void signal_listed(const std::vector<ProcessIdentity>& processes, int signal) {
  for (const auto& process : processes) {
    auto now = read_process_entry(process.pid);
    if (now && now->id == process) ::kill(process.pid, signal);
  }
}

void set_spawn_signals(posix_spawnattr_t& attr, std::initializer_list<int> to_default) {
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : to_default) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

}  // namespace detail

void signal_descendants(pid_t root, int signal) {
  detail::signal_listed(detail::descendants_in(detail::list_processes(), root), signal);
}

}  // namespace nolvane::agent_run
