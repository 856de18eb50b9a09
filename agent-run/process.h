// Child processes on Linux: started without a shell from an exact argument
// list and environment, in their own process group, with three pipes; and
// the stop of a whole group. Any thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace nolvane::agent_run {

// The first executable regular file named `program` in the absolute folders
// of `path_list` (":"-separated); empty and relative entries are passed
// over, so an empty list finds nothing. A name holding "/" is taken as it
// is. None: the errno of the failure (ENOENT).
[[nodiscard]] expected<std::string, int> find_program(const std::string& program,
                                                      const std::string& path_list);

struct ChildProcess {
  pid_t pid = -1;  // also the id of its process group
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string mark;  // the value of kRunMarkVariable its run carries
};

// Where the child's standard input comes from: a pipe the caller writes
// to, or /dev/null (then `stdin_fd` stays -1).
enum class ChildStdin { pipe, null };

// How long the reaper a tool runs under (reaper.h) gives what is left after
// SIGTERM. The reaper's program is carried inside this one, so an update
// that replaces the program brings it too.
struct ChildReaper {
  std::chrono::milliseconds grace{0};
};

// The environment variable that marks every process of one child's run:
// its value is new for each start, and whatever the child starts inherits
// it unless it clears its environment.
inline constexpr std::string_view kRunMarkVariable = "NOLVANE_RUN_MARK";

// Why a child did not start: the step that failed and the system's errno.
struct StartFailure {
  enum class Step {
    find,     // the program is not on the PATH given
    setup,    // the pipes or the run's mark could not be made
    reaper,   // this program could not start the reaper
    program,  // the program itself (without a reaper) could not be started
  };
  Step step = Step::program;
  int error = 0;
  bool operator==(const StartFailure&) const = default;
  // Whether the program asked for is at fault, not this program.
  bool by_the_program() const { return step == Step::find || step == Step::program; }
};

// What failed, without the program's name: the system's message for the
// program itself, else the step and the message ("this program could not
// start the watcher of the run: Permission denied").
std::string start_failure_text(const StartFailure& failure);

// Starts `program` (searched on the environment's PATH) with `args` as
// given, exactly `environment` and the run's mark, in `folder`, as the
// leader of a new process group. Every descriptor but the pipes is closed
// in the child. With a reaper, the child is the reaper, which starts
// `program` in its group and ends as it ended once everything under it is
// stopped and reaped.
[[nodiscard]] expected<ChildProcess, StartFailure> start_child(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& environment, const std::string& folder,
    ChildStdin stdin_from = ChildStdin::pipe, const std::optional<ChildReaper>& reaper = std::nullopt);

// Whether the child has exited, without reaping it (so its group id stays
// taken until it is reaped).
bool child_has_exited(pid_t pid);

// Stops everything of the child's run: SIGTERM to the whole group, to every
// process still descending from its leader through parent links (a helper
// that left the group with setsid) and to every process of this user that
// carries the run's mark (found so even once the leader is gone and its
// children went to init); then, once `settled` says so or after `grace`,
// SIGKILL to the same, round after round until no new process of the run
// turns up, and to the leader last, so that a helper forking meanwhile
// still lands under it. Never waits for or reaps anything; the leader must
// not be reaped yet. What escapes: a process that cleared its environment
// and left both the group and the leader (or whose leader is gone), and one
// whose environment this user may not read (a setuid program).
void stop_group(const ChildProcess& child, std::chrono::milliseconds grace,
                const std::function<bool()>& settled);

// Sends `signal` to every process whose chain of parents leads to `root`,
// each only while it is still the process first listed.
void signal_descendants(pid_t root, int signal);

// Lets the threads that read or write a child's pipes give up at a
// deadline that another thread sets, whatever process still holds the
// other ends open. Any thread.
class PipeDeadline {
 public:
  PipeDeadline();
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // From now on the pipe work ends at `until`; wakes the waiting threads.
  void set(std::chrono::steady_clock::time_point until);
  // ::read that waits no longer than the deadline, then gives 0 as at the
  // end of the stream; EINTR is retried.
  ssize_t read(int fd, void* buffer, std::size_t size);
  // ::write of at most a pipe's atomic size, so that it never blocks past
  // the deadline; there it gives -1 with ETIMEDOUT. EINTR is retried.
  ssize_t write(int fd, const void* buffer, std::size_t size);

 private:
  // Whether `fd` is ready before the deadline.
  bool wait_ready(int fd, short events);

  int wake_fd_ = -1;
  std::atomic<std::int64_t> until_;
};

// How a reaped child ended: its exit status, or the signal that ended it.
struct ChildEnd {
  int status = 0;  // WEXITSTATUS, or 128 + the signal
  bool by_signal = false;
};

// Whether a process of the child's run other than its leader is still
// there. A reaper that ends on its own has none left under it, so one found
// after its end says that the reaper itself was killed.
[[nodiscard]] bool run_outlives_leader(const ChildProcess& child);

// Reaps the child; the errno when waiting fails.
[[nodiscard]] expected<ChildEnd, int> reap_child(pid_t pid);

namespace detail {

// Spawn attributes under which the child starts with no signal blocked and
// each of `to_default` at its default action, whatever this process does
// with them.
void set_spawn_signals(posix_spawnattr_t& attr, std::initializer_list<int> to_default);

// For tests: the path the reaper's copy in memory is started through, so
// that a test can have that start refused as a security module would;
// nullptr puts the real one back and forgets a refusal.
void set_reaper_program_path(const char* path);

}  // namespace detail

// The system's message for an errno ("No such file or directory").
std::string system_message(int error);

// Closes a descriptor when it is open and marks it closed.
void close_fd(int& fd);

}  // namespace nolvane::agent_run
