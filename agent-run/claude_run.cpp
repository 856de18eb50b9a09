#include "agent-run/claude_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent-run/process.h"
#include "base/unicode.h"

namespace nolvane::agent_run {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;
// How often the loop looks whether the tool has exited while a process it
// left behind keeps the output open.
constexpr auto kExitPoll = 100ms;
constexpr auto kStopGrace = 2000ms;
// How long the stream threads may go on after the stop before they give up
// on pipes that a process out of reach still holds open.
constexpr auto kStreamGrace = 1000ms;
constexpr std::size_t kErrorTextChars = 1000;

// `secs` after `start`, or the clock's last time point when that lies
// beyond it; reckoned in the clock's own units so nothing overflows.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::uint64_t secs) {
  using TimePoint = std::chrono::steady_clock::time_point;
  // Before the clock's zero, measuring from zero undercounts the room; that
  // only saturates limits of centuries a little sooner.
  const auto room =
      start.time_since_epoch().count() < 0 ? TimePoint::duration::max() : TimePoint::max() - start;
  const auto room_secs = std::chrono::floor<std::chrono::seconds>(room).count();
  if (secs >= static_cast<std::uint64_t>(room_secs)) return TimePoint::max();
  return start + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// The output lines on their way from the reader to the run loop.
class LineQueue {
 public:
  void push(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // Waits up to `wait` for lines; takes all that are there.
  std::deque<std::string> take(std::chrono::nanoseconds wait, bool& closed) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; });
    closed = closed_ && lines_.empty();
    return std::exchange(lines_, {});
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Reads lines until the end of the output. After a line that is not UTF-8
// nothing more is sent, but the output is still read to its end so that the
// tool never blocks on a full pipe. A line longer than the limit is dropped
// without being held whole.
void read_stdout_lines(int fd, LineQueue& queue, PipeDeadline& deadline) {
  std::string line;
  bool overlong = false;
  bool broken = false;
  char buffer[kReadBuffer];
  auto finish_line = [&] {
    if (!broken && !overlong) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (is_valid_utf8(line)) {
        queue.push(std::move(line));
      } else {
        broken = true;
      }
    }
    line.clear();
    overlong = false;
  };
  while (true) {
    ssize_t got = deadline.read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      std::string_view part = chunk.substr(0, newline);
      if (!broken && !overlong) {
        if (line.size() + part.size() > kLongestOutputLine + 1) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (newline == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!line.empty() || overlong) finish_line();
  queue.close();
}

// The first 64 KiB of the error output, cut on a character; the rest is
// read and dropped. Empty when what is kept is not UTF-8.
std::string collect_stderr(int fd, PipeDeadline& deadline) {
  std::string text;
  bool full = false;
  char buffer[kReadBuffer];
  while (true) {
    ssize_t got = deadline.read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    if (full) continue;
    std::size_t room = kKeptErrorOutput - text.size();
    std::size_t take = std::min(room, static_cast<std::size_t>(got));
    text.append(buffer, take);
    if (text.size() >= kKeptErrorOutput) full = true;
  }
  if (full) {
    // Back off a character the cut split.
    std::size_t end = text.size();
    std::size_t start = end;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
      --start;
    if (start > 0) {
      std::size_t lead = start - 1;
      std::size_t pos = lead;
      if (!next_utf8(text, pos) || pos > end) text.resize(lead);
    }
  }
  if (!is_valid_utf8(text)) return {};
  return text;
}

// Writes the whole prompt, then closes the pipe. SIGPIPE is blocked on this
// thread, so a tool that closed its input gives EPIPE, never a signal.
int write_prompt_to_stdin(std::string prompt, int fd, PipeDeadline& deadline) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  int error = 0;
  std::size_t done = 0;
  while (done < prompt.size()) {
    ssize_t wrote = deadline.write(fd, prompt.data() + done, prompt.size() - done);
    if (wrote < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
  if (error == EPIPE) {
    // Take the pending signal so it never reaches the process.
    timespec none{};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  return error;
}

// The threads on a child's pipes. They end within the grace of a
// deadline, so they are joined before what they write goes, on every way
// out: should a thread fail to start or the run loop throw, the group is
// killed and reaped first, so nothing of the run lives on.
class StreamThreads {
 public:
  StreamThreads(PipeDeadline& pipes, ChildProcess& child) : pipes_(pipes), child_(child) {}
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;
  ~StreamThreads() {
    if (!reaped_) {
      stop_group(child_, std::chrono::milliseconds(0), [] { return true; });
      (void)reap_child(child_.pid);
    }
    join(std::chrono::steady_clock::now());
  }

  template <class Work>
  void start(Work&& work) {
    threads_.emplace_back(std::forward<Work>(work));
  }
  void reaped() { reaped_ = true; }
  void join(std::chrono::steady_clock::time_point until) {
    if (joined_) return;
    joined_ = true;
    pipes_.set(until);
    for (auto& thread : threads_) thread.join();
    if (threads_.empty()) close_fd(child_.stdin_fd);  // the writer never started
    close_fd(child_.stdout_fd);
    close_fd(child_.stderr_fd);
  }

 private:
  PipeDeadline& pipes_;
  ChildProcess& child_;
  std::vector<std::thread> threads_;
  bool reaped_ = false;
  bool joined_ = false;
};

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  return value == nullptr ? std::nullopt : value->if_unsigned();
}

bool has_result_type(const json::Value& value) {
  if (value.if_object() == nullptr) return false;
  const auto* type = value.find("type");
  return type != nullptr && type->if_string() != nullptr && *type->if_string() == "result";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

void collect_output_line(std::vector<std::string>& lines, std::string_view line) { lines.emplace_back(line); }

std::pair<RunUsage, std::vector<std::string>> read_run_usage(const json::Value& record, bool count_cost) {
  RunUsage usage;
  std::vector<std::string> missing;
  auto read = [&](const json::Value& from, std::string_view key, std::string missing_name) -> std::uint64_t {
    auto value = from.if_object() != nullptr ? unsigned_member(from, key) : std::nullopt;
    if (!value) missing.push_back(std::move(missing_name));
    return value.value_or(0);
  };
  const auto* model_usage = record.find("modelUsage");
  if (model_usage != nullptr && model_usage->if_object() != nullptr) {
    std::vector<const json::Member*> models;
    for (const auto& member : *model_usage->if_object()) models.push_back(&member);
    std::stable_sort(models.begin(), models.end(), [](auto* a, auto* b) { return a->key < b->key; });
    for (const auto* model : models) {
      std::string prefix = "modelUsage." + model->key + ".";
      usage.input_tokens += read(model->value, "inputTokens", prefix + "inputTokens");
      usage.output_tokens += read(model->value, "outputTokens", prefix + "outputTokens");
      usage.cache_read_input_tokens +=
          read(model->value, "cacheReadInputTokens", prefix + "cacheReadInputTokens");
      usage.cache_creation_input_tokens +=
          read(model->value, "cacheCreationInputTokens", prefix + "cacheCreationInputTokens");
    }
  } else {
    const auto* counts = record.find("usage");
    json::Value none = json::Object{};
    const json::Value& from = counts != nullptr ? *counts : none;
    usage.input_tokens = read(from, "input_tokens", "usage.input_tokens");
    usage.output_tokens = read(from, "output_tokens", "usage.output_tokens");
    usage.cache_read_input_tokens = read(from, "cache_read_input_tokens", "usage.cache_read_input_tokens");
    usage.cache_creation_input_tokens =
        read(from, "cache_creation_input_tokens", "usage.cache_creation_input_tokens");
  }
  usage.num_turns = read(record, "num_turns", "num_turns");
  usage.duration_ms = read(record, "duration_ms", "duration_ms");
  if (count_cost) {
    const auto* cost = record.find("total_cost_usd");
    if (cost != nullptr && cost->is_number()) {
      usage.cost_usd = cost->if_double();
    } else {
      missing.emplace_back("total_cost_usd");
    }
  }
  return {usage, missing};
}

expected<RunReport, RunStartError> run_claude_code(const AgentRunPlan& plan, std::string_view prompt,
                                                   const LineSink& on_line, const Clock& clock) {
  // The tool runs under the reaper, so that nothing it starts outlives the
  // run with the run's environment.
  auto started = start_child(plan.program, plan.args, plan.environment, plan.start_folder.string(),
                             ChildStdin::pipe, ChildReaper{kStopGrace});
  if (!started) {
    return unexpected(RunStartError{
        started.error().by_the_program() ? RunStartError::Cause::tool : RunStartError::Cause::runner,
        "cannot start " + plan.program + ": " + start_failure_text(started.error())});
  }
  ChildProcess child = *started;

  LineQueue queue;
  PipeDeadline pipes;
  std::atomic<bool> stderr_done{false};
  int prompt_error = 0;
  std::string error_text;
  StreamThreads streams(pipes, child);
  streams.start([&prompt_error, &pipes, text = std::string(prompt), fd = child.stdin_fd]() mutable {
    prompt_error = write_prompt_to_stdin(std::move(text), fd, pipes);
  });
  streams.start([&queue, &pipes, fd = child.stdout_fd] { read_stdout_lines(fd, queue, pipes); });
  streams.start([&error_text, &stderr_done, &pipes, fd = child.stderr_fd] {
    error_text = collect_stderr(fd, pipes);
    stderr_done = true;
  });

  // The newest result record; every line is passed on and then dropped.
  std::optional<json::Value> result_record;
  auto take_line = [&](const std::string& line) {
    on_line(line);
    if (line.find("\"result\"") == std::string::npos) return;
    auto parsed = json::parse(line);
    if (parsed && has_result_type(*parsed)) result_record = std::move(*parsed);
  };

  const auto deadline = deadline_after(clock.steady_now(), plan.time_limit);
  bool timed_out = false;
  bool output_closed = false;
  while (true) {
    auto now = clock.steady_now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // Waits are short enough to notice the tool's exit while a process it
    // left behind still holds the output open.
    std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>({deadline - now, kExitPoll});
    if (output_closed) {
      std::this_thread::sleep_for(wait);
    } else {
      bool closed = false;
      for (const auto& line : queue.take(wait, closed)) take_line(line);
      output_closed = closed;
    }
    if (child_has_exited(child.pid)) break;
  }

  // The reaper ends only once nothing of the run is left, so anything left
  // now means that it was killed (the OOM killer), whatever status it has.
  const bool watcher_died = !timed_out && run_outlives_leader(child);
  // Whatever is left of the group goes: at the limit, or a tool server
  // the tool left behind after it exited.
  stop_group(child, kStopGrace, [&] { return queue.closed() && stderr_done && child_has_exited(child.pid); });
  auto status = reap_child(child.pid);
  streams.reaped();
  if (!status) {
    streams.join(std::chrono::steady_clock::now());
    return unexpected(RunStartError{RunStartError::Cause::runner,
                                    "waiting for " + plan.program + ": " + system_message(status.error())});
  }
  streams.join(std::chrono::steady_clock::now() + kStreamGrace);
  bool closed = false;
  for (const auto& line : queue.take(std::chrono::nanoseconds(0), closed)) take_line(line);

  RunReport report;
  report.exit_code = static_cast<std::int32_t>(status->status);
  report.warnings = plan.warnings;
  if (!result_record) {
    // Its status mirrors no end of the tool's, so nothing is said of the
    // tool; the run did start, and what it read and how long it took stay.
    if (watcher_died) {
      report.outcome = RunFailed{std::string(kWatcherDiedText)};
    } else if (timed_out) {
      report.outcome = RunTimedOut{plan.time_limit};
    } else {
      std::string text = "Claude Code ended without a result (exit " + std::to_string(report.exit_code) + ")";
      if (prompt_error != 0) text += "; the prompt could not be handed over: " + system_message(prompt_error);
      std::string_view trimmed = trim_white_space(error_text);
      if (!trimmed.empty()) {
        std::u32string chars = decode_utf8(trimmed);
        if (chars.size() > kErrorTextChars) chars.resize(kErrorTextChars);
        text += ": ";
        for (char32_t c : chars) append_utf8(text, c);
      }
      report.outcome = RunFailed{std::move(text)};
    }
    report.is_error = true;
    return report;
  }
  report.outcome = timed_out ? RunOutcome(RunTimedOut{plan.time_limit}) : RunOutcome(RunFinished{});
  const json::Value& record = *result_record;
  const auto* is_error = record.find("is_error");
  if (is_error != nullptr && is_error->if_bool()) {
    report.is_error = *is_error->if_bool();
  } else {
    report.is_error = true;
    report.warnings.emplace_back("Claude Code's report says nothing about success; taken as a failure");
  }
  auto [usage, missing] = read_run_usage(record, plan.anthropic);
  if (!missing.empty()) {
    report.warnings.push_back("Claude Code's report lacks " + joined(missing, ", ") +
                              "; the usage shown is incomplete");
  }
  report.usage = usage;
  if (const auto* subtype = record.find("subtype"); subtype != nullptr && subtype->if_string() != nullptr) {
    report.subtype = *subtype->if_string();
  }
  if (const auto* result = record.find("result"); result != nullptr && result->if_string() != nullptr) {
    report.result = *result->if_string();
  }
  if (const auto* errors = record.find("errors"); errors != nullptr && errors->if_array() != nullptr) {
    for (const auto& error : *errors->if_array()) {
      if (error.if_string() != nullptr && !trim_white_space(*error.if_string()).empty())
        report.errors.push_back(*error.if_string());
    }
  }
  if (const auto* api_error = record.find("api_error");
      api_error != nullptr && api_error->if_string() != nullptr)
    report.api_error = true;
  return report;
}

}  // namespace nolvane::agent_run
