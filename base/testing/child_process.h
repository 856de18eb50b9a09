// Starting a helper process (a relay, a tool) from a test. The child dies
// with the thread that started it: a test that crashes must not leave it
// running, holding the test runner's output open until CI's time runs out.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nolvane::testing {

// Runs args[0] with `args`, its standard output on `stdout_fd` (closed in
// the child, as is `close_fd` when not -1). -1 when fork fails; an exec that
// fails ends the child with 127.
inline pid_t spawn_child(std::vector<std::string> args, int stdout_fd, int close_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here: the parent may have threads.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before prctl took effect
  ::dup2(stdout_fd, STDOUT_FILENO);
  if (stdout_fd != STDOUT_FILENO) ::close(stdout_fd);
  if (close_fd >= 0) ::close(close_fd);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace nolvane::testing
