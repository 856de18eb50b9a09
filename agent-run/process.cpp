#include "agent-run/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "agent-run/process_tree.h"
#include "agent-run/reaper.h"
#include "base/encoding.h"
#include "base/file_text.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace nolvane::agent_run {

namespace {

using detail::is_listed;
using detail::ProcessEntry;
using detail::ProcessIdentity;
using detail::signal_listed;

// Where the reaper's small program is found in the child: its sealed copy
// in memory is the child's descriptor 3 (reaper.h).
constexpr int kReaperProgramFd = 3;
constexpr char kReaperProgramPath[] = "/proc/self/fd/3";
std::atomic<const char*> reaper_program_path{kReaperProgramPath};
// Set once a start from memory was refused; later starts take kOwnProgram.
std::atomic<bool> reaper_program_refused{false};
// Where the kernel refuses to run a program from memory, the reaper is this
// very program, started again through the link to its own file (never a
// path, which an update may have replaced meanwhile).
constexpr char kOwnProgram[] = "/proc/self/exe";
// How many times the final stop looks again for what turned up meanwhile.
constexpr int kKillRounds = 20;

// A program that starts tools becomes their reaper when started again with
// kReaperMode first. This runs before any main, and at the first priority a
// program may take, before the program's own static objects are made; so
// every program that links start_child carries the reaper with no change to
// its main: the desktop program, the test host, the test binaries on
// GoogleTest's own main (which would otherwise run their whole suite again)
// and the benchmarks. glibc hands constructors the program's arguments.
__attribute__((constructor(101))) void become_the_reaper_when_asked(int argc, char** argv, char**) {
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr && kReaperMode == argv[1])
    reaper_main(argc - 1, argv + 1);
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The reaper's small program in a sealed memory file, made once for the
// process; -1 where the kernel will not run a program from memory (then
// the reaper is this program itself) or no descriptor was left.
int reaper_program_fd() {
  // Made again at the next start when it failed (too many files open).
  static std::mutex made_once;
  static int fd = -1;
  const std::lock_guard lock(made_once);
  if (reaper_program_refused.load()) return -1;
  if (fd >= 0) return fd;
  fd = [] {
    int made = ::memfd_create("nolvane-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // Kernels before 6.3 know no MFD_EXEC, and run memory files anyway.
    if (made < 0 && errno == EINVAL) made = ::memfd_create("nolvane-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) return -1;
    // Above the child's standard streams and its descriptor for the
    // program, so that no dup2 of the start lands on it.
    if (made <= kReaperProgramFd) {
      const int moved = ::fcntl(made, F_DUPFD_CLOEXEC, kReaperProgramFd + 1);
      ::close(made);
      if (moved < 0) return -1;
      made = moved;
    }
    const std::span<const unsigned char> program = reaper_program();
    // Sealed, so that nothing in this process can change what later runs.
    if (write_all(made, {reinterpret_cast<const char*>(program.data()), program.size()}) != 0 ||
        ::fcntl(made, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      ::close(made);
      return -1;
    }
    return made;
  }();
  return fd;
}

}  // namespace

std::string system_message(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes the pipe ends a failed start leaves open.
void close_all(std::array<int, 6>& fds) {
  for (int& fd : fds) close_fd(fd);
}

// Whether the process belongs to this user and its environment, as it was
// started, holds `entry` ("NAME=value") as one of its items. The copy read
// is wiped: it is another program's environment, keys included.
bool carries_entry(pid_t pid, uid_t user, std::string_view entry) {
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid != user) return false;
  auto read = read_file_text(folder + "/environ");
  if (!read) return false;
  std::string& text = *read;
  bool found = false;
  for (std::size_t start = 0; start < text.size() && !found;) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    found = std::string_view(text).substr(start, end - start) == entry;
    start = end + 1;
  }
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return found;
}

// Every process of the child's run but its leader: the members of its
// group, what descends from the leader, and what carries the run's mark.
std::vector<ProcessIdentity> processes_of_run(const ChildProcess& child) {
  const std::vector<ProcessEntry> entries = detail::list_processes();
  std::vector<ProcessIdentity> found = detail::descendants_in(entries, child.pid);
  const std::string entry = std::string(kRunMarkVariable) + "=" + child.mark;
  const uid_t user = ::geteuid();
  for (const auto& process : entries) {
    if (process.id.pid == child.pid || is_listed(found, process.id)) continue;
    if (process.group == child.pid || (!child.mark.empty() && carries_entry(process.id.pid, user, entry)))
      found.push_back(process.id);
  }
  return found;
}

}  // namespace

bool run_outlives_leader(const ChildProcess& child) { return !processes_of_run(child).empty(); }

std::string start_failure_text(const StartFailure& failure) {
  const std::string message = system_message(failure.error);
  switch (failure.step) {
    case StartFailure::Step::setup:
      return "the run could not be set up: " + message;
    case StartFailure::Step::reaper:
      return "this program could not start the watcher of the run: " + message;
    case StartFailure::Step::find:
    case StartFailure::Step::program:
      break;
  }
  return message;
}

expected<std::string, int> find_program(const std::string& program, const std::string& path_list) {
  if (program.empty()) return unexpected(ENOENT);
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return unexpected(ENOENT);
  }
  // Only absolute folders: an empty or relative entry would search the
  // app's working folder, and the child resolves relative paths from its
  // own start folder anyway.
  std::size_t start = 0;
  while (start < path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string folder = path_list.substr(start, end - start);
    if (folder.starts_with('/')) {
      std::string candidate = folder + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return unexpected(ENOENT);
}

expected<ChildProcess, StartFailure> start_child(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& environment,
                                                 const std::string& folder, ChildStdin stdin_from,
                                                 const std::optional<ChildReaper>& reaper) {
  auto path_entry = environment.find("PATH");
  auto found = find_program(program, path_entry == environment.end() ? std::string() : path_entry->second);
  if (!found) return unexpected(StartFailure{StartFailure::Step::find, found.error()});
  auto mark = crypto::random_bytes(16);
  if (!mark) return unexpected(StartFailure{StartFailure::Step::setup, EIO});

  // in read, in write, out read, out write, err read, err write
  std::array<int, 6> fds{-1, -1, -1, -1, -1, -1};
  for (int i = stdin_from == ChildStdin::null ? 1 : 0; i < 3; ++i) {
    if (::pipe2(&fds[static_cast<std::size_t>(i) * 2], O_CLOEXEC) != 0) {
      int error = errno;
      close_all(fds);
      return unexpected(StartFailure{StartFailure::Step::setup, error});
    }
  }

  // Under a reaper: the mode, the reaper's grace, the program found and
  // its own argument list.
  const std::string grace_text = reaper ? std::to_string(reaper->grace.count()) : std::string();
  std::string reaper_name = "nolvane-reaper";
  std::string reaper_mode(kReaperMode);
  std::vector<char*> argv;
  if (reaper) {
    argv.push_back(reaper_name.data());
    argv.push_back(reaper_mode.data());
    argv.push_back(const_cast<char*>(grace_text.c_str()));
    argv.push_back(found->data());
  }
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ChildProcess child{.mark = hex_encode(*mark)};
  std::vector<std::string> env_texts;
  env_texts.reserve(environment.size() + 1);
  for (const auto& [name, value] : environment) {
    // A mark this program was started with belongs to another run.
    if (name != kRunMarkVariable) env_texts.push_back(name + "=" + value);
  }
  env_texts.push_back(std::string(kRunMarkVariable) + "=" + child.mark);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  // The reaper starts from its copy in memory, handed over as the child's
  // descriptor 3 (after the pipes have taken their places).
  const auto spawn = [&](int program_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_from == ChildStdin::null) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, fds[3], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[5], 2);
    if (program_fd >= 0) posix_spawn_file_actions_adddup2(&actions, program_fd, kReaperProgramFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, program_fd >= 0 ? kReaperProgramFd + 1 : 3);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    detail::set_spawn_signals(attr, {SIGPIPE, SIGTERM, SIGINT});
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* path = !reaper ? found->c_str() : program_fd >= 0 ? reaper_program_path.load() : kOwnProgram;
    const int spawned = ::posix_spawn(&child.pid, path, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned;
  };
  const int program_fd = reaper ? reaper_program_fd() : -1;
  int error = spawn(program_fd);
  // A security module or filter may refuse to run a file from memory where
  // making one was allowed: the reaper is then this program, from now on.
  if (program_fd >= 0 && (error == EACCES || error == EPERM || error == ENOEXEC)) {
    reaper_program_refused.store(true);
    error = spawn(-1);
  }
  // The child has its own copy; a provider key in ours is wiped at once.
  for (std::string& text : env_texts)
    crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (error != 0) {
    close_all(fds);
    return unexpected(StartFailure{reaper ? StartFailure::Step::reaper : StartFailure::Step::program, error});
  }
  close_fd(fds[0]);
  close_fd(fds[3]);
  close_fd(fds[5]);
  child.stdin_fd = fds[1];
  child.stdout_fd = fds[2];
  child.stderr_fd = fds[4];
  return child;
}

void detail::set_reaper_program_path(const char* path) {
  reaper_program_path.store(path != nullptr ? path : kReaperProgramPath);
  if (path == nullptr) reaper_program_refused.store(false);
}

bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

void stop_group(const ChildProcess& child, std::chrono::milliseconds grace,
                const std::function<bool()>& settled) {
  const pid_t leader = child.pid;
  // Taken before the first signal: once a parent dies its children are no
  // longer found through it.
  std::vector<ProcessIdentity> pending = processes_of_run(child);
  signal_listed(pending, SIGTERM);
  ::kill(-leader, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!settled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The leader (the reaper, the subreaper of all under it) goes last: what
  // a helper forks while it is killed still lands under the leader, or
  // carries the mark, and the next round finds it. The rounds are bounded
  // should something fork faster than it is killed.
  std::vector<ProcessIdentity> killed;
  for (int round = 0; round < kKillRounds; ++round) {
    for (const ProcessIdentity& later : processes_of_run(child)) {
      if (!is_listed(pending, later) && !is_listed(killed, later)) pending.push_back(later);
    }
    if (pending.empty()) break;
    signal_listed(pending, SIGKILL);
    killed.insert(killed.end(), pending.begin(), pending.end());
    pending.clear();
  }
  ::kill(-leader, SIGKILL);
}

PipeDeadline::PipeDeadline()
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), until_(std::numeric_limits<std::int64_t>::max()) {}

PipeDeadline::~PipeDeadline() { close_fd(wake_fd_); }

void PipeDeadline::set(std::chrono::steady_clock::time_point until) {
  until_ = until.time_since_epoch().count();
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto wrote = ::write(wake_fd_, &one, sizeof one);
  }
}

bool PipeDeadline::wait_ready(int fd, short events) {
  using Clock = std::chrono::steady_clock;
  while (true) {
    const std::int64_t until = until_.load();
    const bool none = until == std::numeric_limits<std::int64_t>::max();
    int timeout_ms = -1;
    if (!none) {
      auto left = Clock::time_point(Clock::duration(until)) - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (wake_fd_ < 0) {
      timeout_ms = 100;  // without a wake-up, look at the deadline now and then
    }
    // The wake-up stays readable once set, so it is only watched while no
    // deadline is known.
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds.data(), none && wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return true;  // the read or write itself reports it
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

ssize_t PipeDeadline::read(int fd, void* buffer, std::size_t size) {
  while (true) {
    if (!wait_ready(fd, POLLIN)) return 0;
    ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

ssize_t PipeDeadline::write(int fd, const void* buffer, std::size_t size) {
  while (true) {
    if (!wait_ready(fd, POLLOUT)) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t wrote = ::write(fd, buffer, std::min<std::size_t>(size, PIPE_BUF));
    if (wrote < 0 && errno == EINTR) continue;
    return wrote;
  }
}

expected<ChildEnd, int> reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(errno);
  }
  if (WIFSIGNALED(status)) return ChildEnd{128 + WTERMSIG(status), true};
  return ChildEnd{WEXITSTATUS(status), false};
}

}  // namespace nolvane::agent_run
