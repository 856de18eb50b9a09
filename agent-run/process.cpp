#include "agent-run/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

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

}  // namespace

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
                                        const std::string& folder, ChildStdin stdin_from) {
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

  std::vector<char*> argv;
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
  int error = ::posix_spawn(&pid, found->c_str(), &actions, &attr, argv.data(), envp.data());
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
  ::kill(-pgid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!settled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pgid, SIGKILL);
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
