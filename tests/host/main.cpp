// nolvane-test-host --data DIR [--version V]
//
// The app without its window, for the browser tests: prints one JSON line
// {"page","token"} and serves until SIGTERM, SIGINT or the tray's quit.
// Keys go to the desktop's Secret Service, as in the app.
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/shell/startup.h"
#include "platform/linux/secret_service.h"
#include "tests/host/test_host.h"

namespace {

volatile sig_atomic_t stop_signal = 0;

void on_signal(int) { stop_signal = 1; }

int usage(const std::string& why) {
  std::cerr << "nolvane-test-host: " << why << "\nusage: nolvane-test-host --data DIR [--version V]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("host"));
  if (const char* level = std::getenv("NOLVANE_LOG"); level && std::string(level) == "debug")
    spdlog::set_level(spdlog::level::debug);
  nolvane::host::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(arg + " needs a value");
    if (arg == "--data")
      options.data_folder = argv[++i];
    else if (arg == "--version")
      options.version = argv[++i];
    else
      return usage("unknown option " + arg);
  }
  if (options.data_folder.empty()) return usage("--data is required");
  if (auto refused = nolvane::app::refuse_dev_variables()) {
    std::cerr << *refused << "\n";
    return nolvane::app::kStartFailed;
  }
  nolvane::app::CredentialStoreKey keys(nolvane::platform::secret_service());
  options.keys = &keys;
  auto host = nolvane::host::TestHost::start(options);
  if (!host) {
    std::cerr << host.error() << "\n";
    return nolvane::app::kStartFailed;
  }
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  std::cout << (*host)->announcement() << std::endl;
  while (!stop_signal && !(*host)->quit_status()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int status = (*host)->quit_status().value_or(0);
  if (!(*host)->quit()) {
    // As the desktop program: a task still runs and would be waited for by
    // every destructor from here.
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  host->reset();
  return status;
}
