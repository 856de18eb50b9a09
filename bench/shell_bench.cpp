// The desktop window's own costs, on the nolvane binary this build makes, run
// the way gui_smoke runs it: a private session bus with an unlocked GNOME
// Keyring, Xvfb, and a relay on loopback named in each fresh profile.
//   BM_ColdStartToFirstCommand  from the exec of nolvane on a fresh profile to
//                               the page's first answered command,
//                               suggest_digits (the shell's debug line
//                               "nolvane: answered suggest_digits" on stderr,
//                               written as the answer goes back to the page);
//                               target at most 1.5 s in Release
//   BM_IdleHiddenWindow         the process's CPU (utime+stime from
//                               /proc/<pid>/stat) over 60 s once its window was
//                               closed to the tray; target below 1% of one
//                               core. WebKit's helper processes are reported
//                               beside it.
// The binary starts itself again inside dbus-run-session and xvfb-run; a
// missing tool or relay fails the run.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set in the copy of this binary that runs inside the session.
constexpr const char* kInside = "NOLVANE_SHELL_BENCH_SESSION";
constexpr const char* kAnswered = "nolvane: answered suggest_digits\n";
constexpr auto kIdleWindow = 60s;
// Time for start-up work that follows the first answer (store, relay
// connection, the page's other calls) before idling is measured.
constexpr auto kSettle = 5s;

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv with its standard output and error on the given files, and the
// environment `env`. Throws when fork fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            int err_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || entry.starts_with(key + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

int open_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  return fd;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// SIGTERM, then SIGKILL when the process has not ended within `limit`.
void stop(pid_t pid, std::chrono::seconds limit = 30s) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A relay on 127.0.0.1 with a port of its choosing, for the whole run.
class Relay {
 public:
  explicit Relay(const fs::path& home) {
    const char* named = std::getenv("NOLVANE_RELAY_BIN");
    const std::string binary = named && *named ? named : NOLVANE_RELAY_BINARY;
    if (::access(binary.c_str(), X_OK) != 0) throw std::runtime_error("no relay binary at " + binary);
    const fs::path data = home / "relay";
    fs::create_directories(data);
    const int out = open_file(home / "relay.out");
    const int err = open_file(home / "relay.err");
    pid_ =
        spawn({binary, "--listen", "127.0.0.1:0", "--data", data.string()}, environment_with({}), out, err);
    ::close(out);
    ::close(err);
    for (int i = 0; i < 100 && address_.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      const std::string printed = read_all(home / "relay.out");
      if (const auto end = printed.find('\n'); end != std::string::npos) address_ = printed.substr(0, end);
    }
    if (address_.empty()) throw std::runtime_error("the relay printed no address");
    if (!address_.starts_with("http")) address_ = "http://" + address_;
  }
  ~Relay() { stop(pid_); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

fs::path session_home() { return std::getenv("HOME"); }

Relay& relay() {
  static Relay relay(session_home());
  return relay;
}

// One nolvane process on a profile of its own (data, config and cache), its
// standard error kept in a file so that a chatty process never blocks on a
// full pipe.
class App {
 public:
  App() {
    static int count = 0;
    root_ = session_home() / ("app-" + std::to_string(++count));
    for (const char* dir : {"data", "config", "cache"}) fs::create_directories(root_ / dir);
    const fs::path profile = root_ / "data" / "org.nolvane.Nolvane";
    fs::create_directories(profile);
    fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(profile / "app.json") << R"({"server": ")" << relay().address() << R"("})";

    std::vector<std::pair<std::string, std::string>> set = {
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"NOLVANE_LOG", "debug"},
        // As gui_smoke: Xvfb has no GPU buffers to share, and WebKit's
        // bubblewrap sandbox cannot start as root in a container.
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_AT_BRIDGE", "1"}};
    if (::getuid() == 0) set.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    env_ = environment_with(set);
  }
  ~App() {
    if (pid_ > 0) stop(pid_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the process and returns the time from the exec to the first
  // answered suggest_digits.
  Clock::duration start_until_first_answer(std::chrono::seconds limit = 30s) {
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = open_file(err_path());
    const auto started = Clock::now();
    pid_ = spawn({NOLVANE_BINARY}, env_, out, err);
    ::close(out);
    ::close(err);
    std::string seen;
    while (Clock::now() - started < limit) {
      std::ifstream in(err_path(), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(seen.size()));
      seen.append(std::istreambuf_iterator<char>(in), {});
      if (seen.find(kAnswered) != std::string::npos) return Clock::now() - started;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nolvane ended early: " + tail());
      }
      std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("suggest_digits was not answered in time: " + tail());
  }

  pid_t pid() const { return pid_; }
  std::string tail() const {
    const std::string all = read_all(err_path());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  fs::path err_path() const { return root_ / "nolvane.err"; }

  fs::path root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

struct CpuTicks {
  long long self = 0;
  long long children = 0;  // WebKit's web and network processes
};

// utime+stime of `pid`, and of its live children, in clock ticks.
CpuTicks cpu_ticks(pid_t pid) {
  CpuTicks ticks;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    // The command name may hold spaces and parentheses; fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 13) continue;
    // After the name: state, ppid, ..., utime and stime at fields 14 and 15 of the whole line.
    const long long used = std::stoll(f[11]) + std::stoll(f[12]);
    if (std::stol(name) == pid)
      ticks.self += used;
    else if (std::stol(f[1]) == pid)
      ticks.children += used;
  }
  return ticks;
}

// The application window: named "nolvane" and at least 720 wide (GTK makes
// small helper windows of the same name).
class X11Window {
 public:
  X11Window() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
  }
  ~X11Window() { XCloseDisplay(display_); }
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  bool find_mapped() {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count))
      return false;
    for (unsigned i = 0; i < count && !window_; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        XWindowAttributes attrs;
        if (std::strcmp(name, "nolvane") == 0 && XGetWindowAttributes(display_, children[i], &attrs) &&
            attrs.map_state == IsViewable && attrs.width >= 720) {
          window_ = children[i];
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
    return window_ != 0;
  }

  bool viewable() {
    XWindowAttributes attrs;
    return XGetWindowAttributes(display_, window_, &attrs) && attrs.map_state == IsViewable;
  }

  // WM_DELETE_WINDOW, as a window manager's close button sends it (Xvfb has none).
  void close() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window_, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

template <typename F>
bool wait_until(F&& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void BM_ColdStartToFirstCommand(benchmark::State& state) {
  for (auto _ : state) {
    try {
      App app;
      state.SetIterationTime(std::chrono::duration<double>(app.start_until_first_answer()).count());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_ColdStartToFirstCommand)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IdleHiddenWindow(benchmark::State& state) {
  for (auto _ : state) {
    try {
      App app;
      app.start_until_first_answer();
      X11Window window;
      if (!wait_until([&] { return window.find_mapped(); }, 30s))
        throw std::runtime_error("the window \"nolvane\" was not mapped");
      window.close();
      if (!wait_until([&] { return !window.viewable(); }, 30s))
        throw std::runtime_error("the window is still mapped after the close");
      std::this_thread::sleep_for(kSettle);
      if (::kill(app.pid(), 0) != 0) throw std::runtime_error("nolvane ended on close: " + app.tail());

      const CpuTicks before = cpu_ticks(app.pid());
      const auto started = Clock::now();
      std::this_thread::sleep_for(kIdleWindow);
      const CpuTicks after = cpu_ticks(app.pid());
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      state.SetIterationTime(seconds);
      state.counters["cpu_percent"] = 100.0 * static_cast<double>(after.self - before.self) / tick / seconds;
      // Children that started or ended inside the window make this a rough figure.
      state.counters["webkit_cpu_percent"] =
          100.0 * static_cast<double>(after.children - before.children) / tick / seconds;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_IdleHiddenWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Starts this binary again inside a private session bus with an unlocked
// keyring and an X server, in a home folder of its own, and returns its status.
int run_in_session(int argc, char** argv) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "xvfb-run", "Xvfb", "xauth"}) {
    if (!on_path(tool)) {
      std::fprintf(stderr, "shell_bench: %s is missing (scripts/setup installs it)\n", tool);
      return 1;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "nolvane-shell-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "shell_bench: mkdtemp failed\n");
    return 1;
  }
  const fs::path home = pattern;
  for (const char* dir : {"run", "data", "config", "cache"}) {
    fs::create_directories(home / dir);
    fs::permissions(home / dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::vector<std::string> args = {
      "/usr/bin/env",
      "dbus-run-session",
      "--",
      "bash",
      "-c",
      "set -euo pipefail\n"
      "printf %s 'shell bench password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
      "exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$@\"",
      "shell_bench",
      fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const auto env = environment_with({{"HOME", home.string()},
                                     {"XDG_RUNTIME_DIR", (home / "run").string()},
                                     {"XDG_DATA_HOME", (home / "data").string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()},
                                     {"XDG_CACHE_HOME", (home / "cache").string()},
                                     {kInside, "1"}});
  int status = 1;
  const pid_t pid = spawn(args, env, STDOUT_FILENO, STDERR_FILENO);
  ::waitpid(pid, &status, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(kInside)) return run_in_session(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
