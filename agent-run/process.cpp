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

#include "base/file_text.h"
#include "crypto/secret.h"

namespace nolvane::agent_run {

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
struct ProcessMark {
  pid_t pid = -1;
  std::uint64_t started = 0;
  bool operator==(const ProcessMark&) const = default;
};

struct ProcessEntry {
  ProcessMark mark;
  pid_t parent = -1;
};

// The parent and start time from /proc/{pid}/stat; none once it is gone.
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
  entry.mark.pid = pid;
  // state, ppid, then 17 more fields up to the start time
  for (int i = 0; i < 20 && fields >> field; ++i) {
    if (i == 1) entry.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 19) {
      entry.mark.started = std::strtoull(field.c_str(), nullptr, 10);
      return entry;
    }
  }
  return std::nullopt;
}

// Every process whose chain of parents leads to `root`, nearest first.
std::vector<ProcessMark> descendants_of(pid_t root) {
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
  std::vector<ProcessMark> found;
  std::vector<pid_t> parents{root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const auto& entry : entries) {
      if (entry.parent != parents[next] || entry.mark.pid == root) continue;
      if (std::find(found.begin(), found.end(), entry.mark) != found.end()) continue;
      found.push_back(entry.mark);
      parents.push_back(entry.mark.pid);
    }
  }
  return found;
}

// Signals each process that is still the one marked.
void signal_marked(const std::vector<ProcessMark>& marks, int signal) {
  for (const auto& mark : marks) {
    auto now = read_process_entry(mark.pid);
    if (now && now->mark == mark) ::kill(mark.pid, signal);
  }
}

}  // namespace

void signal_descendants(pid_t root, int signal) { signal_marked(descendants_of(root), signal); }

expected<std::string, std::string> find_reaper_program() {
  std::error_code ec;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("the app's own program path could not be found: " + ec.message());
  const std::filesystem::path reaper = own.parent_path() / kReaperProgram;
  if (!is_executable_file(reaper.string())) {
    return unexpected(
        "the nolvane-reaper program that ships with the app is missing; looked next to the app (" +
        reaper.string() + "). Reinstall nolvane.");
  }
  return reaper.string();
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

expected<ChildProcess, int> start_child(const std::string& program, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& environment,
                                        const std::string& folder, ChildStdin stdin_from,
                                        const std::optional<ChildReaper>& reaper) {
  auto path_entry = environment.find("PATH");
  auto found = find_program(program, path_entry == environment.end() ? std::string() : path_entry->second);
  if (!found) return unexpected(found.error());

  // in read, in write, out read, out write, err read, err write
  std::array<int, 6> fds{-1, -1, -1, -1, -1, -1};
  for (int i = stdin_from == ChildStdin::null ? 1 : 0; i < 3; ++i) {
    if (::pipe2(&fds[static_cast<std::size_t>(i) * 2], O_CLOEXEC) != 0) {
      int error = errno;
      close_all(fds);
      return unexpected(error);
    }
  }

  // Under a reaper: the reaper's grace, the program found and its own
  // argument list.
  const std::string grace_text = reaper ? std::to_string(reaper->grace.count()) : std::string();
  std::vector<char*> argv;
  if (reaper) {
    argv.push_back(const_cast<char*>(reaper->program.c_str()));
    argv.push_back(const_cast<char*>(grace_text.c_str()));
    argv.push_back(found->data());
  }
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  env_texts.reserve(environment.size());
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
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
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, reaper ? reaper->program.c_str() : found->c_str(), &actions, &attr,
                            argv.data(), envp.data());
  // The child has its own copy; a provider key in ours is wiped at once.
  for (std::string& text : env_texts)
    crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    close_all(fds);
    return unexpected(error);
  }
  close_fd(fds[0]);
  close_fd(fds[3]);
  close_fd(fds[5]);
  return ChildProcess{.pid = pid, .stdin_fd = fds[1], .stdout_fd = fds[2], .stderr_fd = fds[4]};
}

bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

void stop_group(pid_t pgid, std::chrono::milliseconds grace, const std::function<bool()>& settled) {
  // Taken before the first signal: once a parent dies its children are no
  // longer found through it.
  std::vector<ProcessMark> descendants = descendants_of(pgid);
  signal_marked(descendants, SIGTERM);
  ::kill(-pgid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!settled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const ProcessMark& later : descendants_of(pgid)) {
    if (std::find(descendants.begin(), descendants.end(), later) == descendants.end())
      descendants.push_back(later);
  }
  signal_marked(descendants, SIGKILL);
  ::kill(-pgid, SIGKILL);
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
