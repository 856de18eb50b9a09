#include "agent-run/reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent-run/process.h"

namespace nolvane::agent_run {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Ends this process as the tool ended: with its exit status, or by the
// same signal (without a core file of its own).
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  ::_exit(WEXITSTATUS(status));
}

}  // namespace

void reaper_main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: PROGRAM --nolvane-reaper GRACE_MS TOOL ARGV0 [ARG...]\n", stderr);
    ::_exit(125);
  }
  // ps and top show the name, which is otherwise "exe", from /proc/self/exe.
  ::prctl(PR_SET_NAME, "nolvane-reaper");
  const auto grace = std::chrono::milliseconds(std::strtoll(argv[1], nullptr, 10));
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "the run's reaper cannot become the subreaper: %s\n", std::strerror(errno));
    ::_exit(125);
  }
  // Should the program that started the run die, the run stops too. (The
  // starting thread waits for this process, so it outlives it.)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Taken by sigtimedwait below, never by handlers; the tool gets them back
  // at their defaults.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  detail::set_spawn_signals(attr, {SIGPIPE, SIGTERM, SIGINT, SIGHUP});
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t tool = -1;
  const int error = ::posix_spawn(&tool, argv[2], nullptr, &attr, argv + 3, environ);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[3], std::strerror(error));
    ::_exit(127);
  }
  // Only the tool holds the pipes now: their ends close with the last
  // process that has them, and the tool's closed input gives EPIPE.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }

  const pid_t self = ::getpid();
  std::optional<int> tool_status;
  std::optional<SteadyClock::time_point> kill_at;
  auto stop_all = [&] {
    if (kill_at) return;
    signal_descendants(self, SIGTERM);
    kill_at = SteadyClock::now() + grace;
  };
  while (true) {
    bool none_left = false;
    while (true) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended > 0) {
        if (ended == tool) tool_status = status;
        continue;
      }
      if (ended < 0 && errno == EINTR) continue;
      // Every process under this one is its child once its own parent is
      // gone, so no child left means nothing left at all.
      none_left = ended < 0 && errno == ECHILD;
      break;
    }
    if (tool_status && none_left) end_as(*tool_status);
    if (tool_status) stop_all();
    if (kill_at && SteadyClock::now() >= *kill_at) signal_descendants(self, SIGKILL);

    auto wait = std::chrono::milliseconds(1000);
    if (kill_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at - SteadyClock::now());
      wait = std::clamp(left, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    }
    timespec timeout{static_cast<time_t>(wait.count() / 1000),
                     static_cast<long>(wait.count() % 1000) * 1'000'000};
    siginfo_t info{};
    const int got = ::sigtimedwait(&handled, &info, &timeout);
    if (got == SIGTERM || got == SIGINT || got == SIGHUP) stop_all();
  }
}

}  // namespace nolvane::agent_run
