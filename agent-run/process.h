// Child processes on Linux: started without a shell from an exact argument
// list and environment, in their own process group, with three pipes; and
// the stop of a whole group. Any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
};

// Where the child's standard input comes from: a pipe the caller writes
// to, or /dev/null (then `stdin_fd` stays -1).
enum class ChildStdin { pipe, null };

// The program a tool runs under so that nothing it starts outlives it (see
// reaper/main.cpp), and how long it gives what is left after SIGTERM.
struct ChildReaper {
  std::string program;
  std::chrono::milliseconds grace{0};
};

inline constexpr std::string_view kReaperProgram = "nolvane-reaper";

// The reaper that ships beside this program (/proc/self/exe), or the text
// naming where it was looked for.
[[nodiscard]] expected<std::string, std::string> find_reaper_program();

// Starts `program` (searched on the environment's PATH) with `args` as
// given, exactly `environment`, in `folder`, as the leader of a new process
// group. Every descriptor but the pipes is closed in the child. With a
// reaper, the child is the reaper, which starts `program` in its group and
// ends as it ended once everything under it is stopped and reaped. On
// failure: the system's errno.
[[nodiscard]] expected<ChildProcess, int> start_child(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& environment, const std::string& folder,
    ChildStdin stdin_from = ChildStdin::pipe, const std::optional<ChildReaper>& reaper = std::nullopt);

// Whether the child has exited, without reaping it (so its group id stays
// taken until it is reaped).
bool child_has_exited(pid_t pid);

// SIGTERM to the whole group and to every process still descending from
// its leader through parent links (a helper that left the group with
// setsid), then SIGKILL to the same once `settled` says so or after
// `grace`; never waits for or reaps anything. The leader must not be
// reaped yet.
void stop_group(pid_t pgid, std::chrono::milliseconds grace, const std::function<bool()>& settled);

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

// Reaps the child; the errno when waiting fails.
[[nodiscard]] expected<ChildEnd, int> reap_child(pid_t pid);

// The system's message for an errno ("No such file or directory").
std::string system_message(int error);

// Closes a descriptor when it is open and marks it closed.
void close_fd(int& fd);

}  // namespace nolvane::agent_run
