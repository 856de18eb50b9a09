// The tests' static HTTP server (tests/fixtures/static_server.py) over one
// folder on 127.0.0.1, for the update tests and benchmark. Throws when
// python3 cannot start it, so that a test without it fails.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace nolvane::app::testing {

class StaticServer {
 public:
  // `source` is the checkout holding tests/fixtures.
  StaticServer(const std::filesystem::path& folder, const std::filesystem::path& source) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = (source / "tests" / "fixtures" / "static_server.py").string();
    std::string python = "python3", served = folder.string();
    char* argv[] = {python.data(), const_cast<char*>(script.c_str()), served.data(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("python3 could not be started for the static server");
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the static server named no port");
    address_ = "http://127.0.0.1:" + line;
  }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;
  ~StaticServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace nolvane::app::testing
