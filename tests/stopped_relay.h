// For the live tests of commands that meet a relay which stopped answering
// midway (SIGSTOP): stopping it as a chosen answer passes a RewriteProxy,
// and the page's reads timed meanwhile.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/rewrite_proxy.h"

namespace nolvane::e2e {

// Stops the relay process as the relay's answer to a chosen request passes
// the proxy, once per at(); it is let go on by resume(), and at the latest
// when this is dropped, so that the relay can end.
class RelayStopper {
 public:
  explicit RelayStopper(pid_t relay) : relay_(relay) {}
  ~RelayStopper() { resume(); }
  RelayStopper(const RelayStopper&) = delete;
  RelayStopper& operator=(const RelayStopper&) = delete;

  // At the answer to the `nth` request of `op` (a relay op, or the start of
  // an HTTP request line) from now on.
  void at(std::string op, int nth = 1) {
    std::lock_guard guard(mutex_);
    op_ = std::move(op);
    left_ = nth;
  }
  void resume() {
    std::lock_guard guard(mutex_);
    ::kill(relay_, SIGCONT);
    stopped_at_.reset();
  }
  // Lets the relay go on once it has been stopped for `long_enough`.
  void resume_once_stopped_for(std::chrono::steady_clock::duration long_enough) {
    std::lock_guard guard(mutex_);
    if (stopped_at_ && std::chrono::steady_clock::now() - *stopped_at_ >= long_enough) {
      ::kill(relay_, SIGCONT);
      stopped_at_.reset();
      resumed_ = true;
    }
  }
  bool stopped() {
    std::lock_guard guard(mutex_);
    return stopped_at_.has_value();
  }
  // Stopped by at() and let go on by resume_once_stopped_for since.
  bool stopped_and_resumed() {
    std::lock_guard guard(mutex_);
    return resumed_ && !stopped_at_;
  }

  // For RewriteProxy::set_rule; forwards every answer unchanged.
  RewriteProxy::Rule rule() {
    return [this](const json::Value& request, const json::Value&) -> std::optional<std::string> {
      passed(request_op(request), false);
      return std::nullopt;
    };
  }
  // For an HTTP rule: the relay answered the call `request_line`.
  void passed_http(const std::string& request_line) { passed(request_line, true); }

 private:
  void passed(const std::string& what, bool http) {
    std::lock_guard guard(mutex_);
    if (op_.empty() || !(http ? what.starts_with(op_) : what == op_) || --left_ > 0) return;
    op_.clear();
    resumed_ = false;
    ::kill(relay_, SIGSTOP);
    stopped_at_ = std::chrono::steady_clock::now();
  }

  const pid_t relay_;
  std::mutex mutex_;
  std::string op_;
  int left_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stopped_at_;
  bool resumed_ = false;
};

// A read the page makes: its error, or none once it answered.
using PageRead = std::function<std::optional<std::string>()>;

struct TimedReads {
  std::chrono::steady_clock::duration slowest{};
  std::vector<std::string> failures;
};

// Calls each read in turn every 50 ms until `over()` holds or `limit`
// passes; `over` is asked between the rounds.
inline TimedReads time_reads_until(const std::vector<PageRead>& reads, const std::function<bool()>& over,
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  TimedReads timed;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!over() && std::chrono::steady_clock::now() < give_up) {
    for (const PageRead& read : reads) {
      const auto start = std::chrono::steady_clock::now();
      std::optional<std::string> failed = read();
      timed.slowest = std::max(timed.slowest, std::chrono::steady_clock::now() - start);
      if (failed) timed.failures.push_back(std::move(*failed));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return timed;
}

}  // namespace nolvane::e2e
