#include "agent-run/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "agent-run/reaper.h"
#include "base/encoding.h"
#include "base/file_text.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace nolvane::agent_run {

namespace {

// The reaper is this very program, started again through the link to its
// own file (never a path, which an update may have replaced meanwhile).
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

}  // namespace

void detail::set_spawn_signals(posix_spawnattr_t& attr, std::initializer_list<int> to_default) {
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : to_default) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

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

// Every process /proc lists now.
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

// Of `entries`, every process whose chain of parents leads to `root`,
// nearest first.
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

std::vector<ProcessIdentity> descendants_of(pid_t root) { return descendants_in(list_processes(), root); }

bool is_listed(const std::vector<ProcessIdentity>& processes, const ProcessIdentity& process) {
  return std::find(processes.begin(), processes.end(), process) != processes.end();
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
  const std::vector<ProcessEntry> entries = list_processes();
  std::vector<ProcessIdentity> found = descendants_in(entries, child.pid);
  const std::string entry = std::string(kRunMarkVariable) + "=" + child.mark;
  const uid_t user = ::geteuid();
  for (const auto& process : entries) {
    if (process.id.pid == child.pid || is_listed(found, process.id)) continue;
    if (process.group == child.pid || (!child.mark.empty() && carries_entry(process.id.pid, user, entry)))
      found.push_back(process.id);
  }
  return found;
}

// Signals each process that is still the one listed.
void signal_listed(const std::vector<ProcessIdentity>& processes, int signal) {
  for (const auto& process : processes) {
    auto now = read_process_entry(process.pid);
    if (now && now->id == process) ::kill(process.pid, signal);
  }
}

}  // namespace

void signal_descendants(pid_t root, int signal) { signal_listed(descendants_of(root), signal); }

bool run_outlives_leader(const ChildProcess& child) { return !processes_of_run(child).empty(); }

std::string start_failure_text(const StartFailure& failure) {
  const std::string message = system_message(failure.error);
  switch (failure.step) {
    case StartFailure::Step::setup:
      return "the run could not be set up: " + message;
    case StartFailure::Step::reaper:
      return std::string("this program could not start itself again to watch over the run (") + kOwnProgram +
             "): " + message;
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_from == ChildStdin::null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[3], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[5], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  detail::set_spawn_signals(attr, {SIGPIPE, SIGTERM, SIGINT});
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int error = ::posix_spawn(&child.pid, reaper ? kOwnProgram : found->c_str(), &actions, &attr, argv.data(),
                            envp.data());
  // The child has its own copy; a provider key in ours is wiped at once.
  for (std::string& text : env_texts)
    crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
