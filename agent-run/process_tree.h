// The processes /proc lists and the parent links between them: what both
// the runner (process.cpp) and the reaper's own small program need, and
// nothing that would pull the rest of the program into the reaper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace nolvane::agent_run::detail {

// A process as /proc shows it: the id and its start time, so that an id
// taken again by a newer process is never signalled.
struct ProcessIdentity {
  pid_t pid = -1;
  std::uint64_t started = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessEntry {
  ProcessIdentity id;
  pid_t parent = -1;
  pid_t group = -1;
};

// The parent, process group and start time from /proc/{pid}/stat; none
// once it is gone.
std::optional<ProcessEntry> read_process_entry(pid_t pid);

// Every process /proc lists now.
std::vector<ProcessEntry> list_processes();

// Of `entries`, every process whose chain of parents leads to `root`,
// nearest first.
std::vector<ProcessIdentity> descendants_in(const std::vector<ProcessEntry>& entries, pid_t root);

bool is_listed(const std::vector<ProcessIdentity>& processes, const ProcessIdentity& process);

// Signals each process that is still the one listed.
void signal_listed(const std::vector<ProcessIdentity>& processes, int signal);

}  // namespace nolvane::agent_run::detail
