// A new person from `login` to the stage "ready" on a loopback relay, the
// stand-in browser completing the relay's test sign-in page:
//   BM_NewPersonToReady  login, signup and status on a fresh profile;
//                        target at most 2 s in Release. The counter
//                        `requests` is what login and signup sent, counted
//                        at a proxy in front of the relay: HTTP calls (the
//                        browser's page loads left out), WebSocket requests
//                        and connections; target at most 15.
// Runs the relay this build makes (or NOLVANE_RELAY_BIN); no background loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "app/commands/attachments.h"
#include "app/settings_file.h"
#include "app/shell/dispatch.h"
#include "app/store_key.h"
#include "app/support/app_handle.h"
#include "core/login/fixtures/browser_stand_in.h"
#include "core/net/fixtures/live_relay.h"
#include "core/store/test_support.h"
#include "platform/secret_store.h"
#include "platform/testing/recording.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"

namespace {

using namespace nolvane;
using namespace std::chrono_literals;

class BenchOpener final : public platform::Opener {
 public:
  explicit BenchOpener(std::string email) : email_(std::move(email)) {}
  expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    browsers_.push_back(std::make_unique<core::login::stand_in::BrowserStandIn>(email_));
    return browsers_.back()->open(std::string(uri));
  }

 private:
  std::mutex mutex_;
  std::string email_;
  std::vector<std::unique_ptr<core::login::stand_in::BrowserStandIn>> browsers_;
};

std::string call(app::AppHandle& handle, std::string_view name, const json::Value& args) {
  auto promise = std::make_shared<std::promise<app::CommandResult>>();
  auto answer = promise->get_future();
  app::dispatch(handle, name, args,
                [promise](app::CommandResult result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(60s) != std::future_status::ready)
    throw std::runtime_error(std::string(name) + ": no answer");
  auto result = answer.get();
  if (!result) throw std::runtime_error(std::string(name) + ": " + result.error());
  return json::write(*result);
}

std::size_t requests_made(e2e::RewriteProxy& proxy) {
  std::size_t n = proxy.requests().size() + proxy.sockets_opened();
  for (const std::string& line : proxy.http_requests())
    n += line.find("/auth/provider/") == std::string::npos;
  return n;
}

void BM_NewPersonToReady(benchmark::State& state) {
  core::net::live::RelayProcess relay(e2e::relay_binary());
  e2e::RewriteProxy proxy(relay.port());
  // The relay names its own address in the sign-in page; the browser goes
  // through the proxy too, so the page is the server's own.
  proxy.set_http_rule([from = relay.address(), to = proxy.address()](
                          const std::string& line, unsigned status,
                          const std::string& body) -> std::optional<e2e::RewriteProxy::HttpAnswer> {
    if (!line.starts_with("POST /auth/start")) return std::nullopt;
    std::string changed = body;
    for (auto at = changed.find(from); at != std::string::npos; at = changed.find(from, at))
      changed.replace(at, from.size(), to);
    return e2e::RewriteProxy::HttpAnswer{status, changed};
  });
  core::store::testing::TempDir dir;
  platform::MemorySecretStore secrets;
  app::CredentialStoreKey keys(secrets);
  platform::testing::RecordingWindow window;
  platform::testing::RecordingNotifier notifier;
  platform::testing::RecordingDialogs dialogs;
  platform::testing::RecordingEventSink events;
  int run = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    const auto profile = dir.path() / ("p" + std::to_string(run));
    if (!app::set_server_setting(profile, proxy.address())) throw std::runtime_error("app.json");
    BenchOpener opener("p" + std::to_string(run) + "@example.org");
    auto app_state = app::AppState::create(profile, keys);
    app::TaskPools pools;
    app::AppHandle handle{
        *app_state, {window, notifier, dialogs, opener, events}, pools, "1.4.2", app::detect_picture_kind};
    json::Value login;
    login.set("provider", "google");
    json::Value signup;
    signup.set("displayName", "Person " + std::to_string(run));
    signup.set("nickname", "p" + std::to_string(run) + "x.123");
    signup.set("invitation", nullptr);
    const std::size_t before = requests_made(proxy);
    state.ResumeTiming();

    call(handle, "login", login);
    call(handle, "signup", signup);
    const std::string status = call(handle, "status", json::Object{});

    state.PauseTiming();
    requests = requests_made(proxy) - before;
    if (status.find(R"("stage":"ready")") == std::string::npos)
      throw std::runtime_error("not ready: " + status);
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_NewPersonToReady)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
