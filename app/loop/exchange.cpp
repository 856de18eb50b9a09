/*
 * Runs one exchange with the person's own devices: it fetches and keeps waiting files, asks for
 * linked ones, answers asks and takes in answers, in that order. The steps collect their failures
 * as texts, and these are reported together at the end, so a failure in one step does not keep the
 * next from running. File downloads run without the state lock. Afterwards the lock is taken again
 * and the work goes on only if the client is still the same one, which its mark tells.
 */
#include "app/loop/exchange.h"

#include <fmt/format.h>

#include <future>
#include <utility>

#include "app/loop/exchange_common.h"
#include "app/report_hook.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "core/files/paths.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/asks.h"

namespace nolvane::app {

namespace net = core::net;

ExchangeRun::ExchangeRun(SharedCore& core, TaskPools& pools, ExchangeOptions options)
    : core_(core), pools_(pools), options_(std::move(options)) {}

expected<net::HttpClient*, std::string> ExchangeRun::http() {
  // Made on first use and then kept for the whole run. A failure is kept as well, so later calls
  // return the same error without another try.
  if (!http_) http_.emplace(net::HttpClient::make());
  if (!*http_) return unexpected(http_->error().to_string());
  return &**http_;
}

void exchange_with_own_devices(AppHandle& app) { exchange_with_own_devices(*app.state.core(), app.pools); }

void exchange_with_own_devices(SharedCore& core, TaskPools& pools, const ExchangeOptions& options) {
  ExchangeRun run(core, pools, options);
  ExchangeFailures failures;
  failures.kept = collect_kept_files(run);
  failures.linked = ask_linked_files(core);
  failures.answers = answer_own_asks(run);
  failures.intake = take_in_answers(run);
  report_exchange_failures(core, failures);
}

std::optional<std::string> fetch_and_check_file(ExchangeRun& run, const net::TransferLimits& limits,
                                                const net::KeptDownload& d) {
  // The checks sit in a lambda so that each early return passes through the one cleanup below. No
  // value means the file is good.
  auto check = [&]() -> std::optional<std::string> {
    auto http = run.http();
    if (!http) return std::move(http.error());
    // The file is made private before the download writes into it.
    if (auto made = detail::ensure_private_file(d.part_path); !made) return std::move(made.error());
    auto done = net::http_download_hashed(**http, limits, d.address, d.token, d.part_path, d.sealed_size);
    if (!done) return done.error().to_string();
    // A copy of the wrong size is never read in full.
    if (const std::uint64_t length = detail::length_or_zero(d.part_path); length != d.sealed_size) {
      return fmt::format("{} is {} bytes, not the {} the file store said; the fetched copy was removed",
                         d.name, length, d.sealed_size);
    }
    std::optional<Bytes> digest = std::move(*done);
    // A part continued from an earlier run was not hashed whole as it came.
    if (run.options().hash || !digest) {
      auto hashed = detail::hash_on_pool(run, d.part_path);
      // Two layers of result: the outer one says whether the hashing task ran, the inner one
      // whether the file could be hashed.
      if (!hashed) return fmt::format("the hashing task failed: {}", hashed.error());
      if (!*hashed) return fmt::format("{} was fetched but {}", d.name, hashed->error());
      digest = std::move(**hashed);
    }
    if (*digest != d.sha256)
      return fmt::format("{} does not match its hash; the fetched copy was removed", d.name);
    return std::nullopt;
  };
  std::optional<std::string> failure = check();
  // A download that broke off leaves no partial copy behind.
  if (failure) core::files::remove_file_if_present(d.part_path);
  return failure;
}

namespace {

// The device files pass of the next batch, run on the task pool while this
// batch downloads, so that the relay connection and the HTTP connection each
// carry a request. Its downloads stay queued on the client until the next
// batch takes them. The destructor waits for the pass, which uses the state.
class PassAhead {
 public:
  struct Ran {
    detail::ClientMark mark;
    std::vector<net::FileFailureNote> notes;
  };

  PassAhead(SharedCore& core, TaskPools& pools, detail::ClientMark mark) {
    // A packaged_task can only be moved; the shared pointer makes the lambda given to the pool
    // copyable.
    auto task =
        std::make_shared<std::packaged_task<std::optional<Ran>()>>([&core, mark]() -> std::optional<Ran> {
          CoreLock lock = lock_app_state(core);
          // By the time the pool runs this, the client may be gone or replaced, and a pass on
          // another one would not belong to this batch.
          if (!lock->device || detail::mark_of(*lock->device) != mark) return std::nullopt;
          return over_background_lending(lock, [&](net::RelayClient& client) {
            return Ran{mark, net::fetch_device_files(client, client.clock())};
          });
        });
    result_ = task->get_future();
    pools.spawn([task] { (*task)(); });
  }
  ~PassAhead() {
    // A future from a packaged_task does not wait when destroyed, so the wait is done here. After
    // take() the future is no longer valid and there is nothing to wait for.
    if (result_.valid()) result_.wait();
  }
  PassAhead(const PassAhead&) = delete;
  PassAhead& operator=(const PassAhead&) = delete;

  // The pass's notes, or none when it did not run on the client `mark`
  // names (gone, or the pools stopping): the batch then runs it itself.
  std::optional<Ran> take() {
    try {
      // Also rethrows whatever the pass itself threw.
      return result_.get();
    } catch (const std::future_error& e) {
      // A broken promise means that the task was dropped before it ran. Any other future error is
      // passed on.
      if (e.code() != std::future_errc::broken_promise) throw;
      return std::nullopt;
    }
  }

 private:
  std::future<std::optional<Ran>> result_;
};

}  // namespace

std::vector<net::FileFailureNote> collect_kept_files(ExchangeRun& run) {
  // Bounds one exchange, even if new downloads keep appearing.
  constexpr int kBatches = 50;
  std::vector<net::FileFailureNote> notes;
  std::optional<PassAhead::Ran> ran;  // this batch's pass, run during the last one
  for (int batch = 0; batch < kBatches; ++batch) {
    CoreLock lock = lock_app_state(run.core());
    if (!lock->device) break;
    const detail::ClientMark mark = detail::mark_of(*lock->device);
    // The first batch only takes the downloads already queued on the client; from the second on, a
    // device files pass comes first.
    if (batch > 0) {
      std::optional<std::vector<net::FileFailureNote>> passed;
      // Notes from the pass ahead count only if it ran on the client that is here now. Otherwise
      // the pass is run at this point.
      if (ran && ran->mark == mark) {
        passed = std::move(ran->notes);
      } else {
        passed = over_background_lending(
            lock, [](net::RelayClient& client) { return net::fetch_device_files(client, client.clock()); });
      }
      // Lending may let go of the lock, so the client is checked again before its queue is used.
      if (!passed || !lock->device || detail::mark_of(*lock->device) != mark) break;
      for (net::FileFailureNote& note : *passed) notes.push_back(std::move(note));
    }
    ran.reset();
    net::RelayClient& client = *lock->device;
    std::vector<net::KeptDownload> taken = client.take_pending_moves();
    // An empty queue after a pass means there is nothing left to fetch.
    if (taken.empty()) break;
    // Read before the unlock, because the client must not be touched without the lock.
    const net::TransferLimits limits = client.transfer_limits();
    lock.unlock();

    std::optional<PassAhead> ahead;
    // The last batch starts no pass ahead, as no batch would follow to take its downloads.
    if (batch + 1 < kBatches) ahead.emplace(run.core(), run.pools(), mark);

    std::vector<net::FileFetchOutcome> outcomes;
    outcomes.reserve(taken.size());
    for (net::KeptDownload& d : taken) {
      // A failed file does not stop the batch; its text travels with it to keep_downloaded_file.
      std::optional<std::string> failure = fetch_and_check_file(run, limits, d);
      outcomes.push_back({std::move(d), std::move(failure)});
      if (run.options().after_transfer) run.options().after_transfer();
    }

    std::optional<CoreLock> again = detail::relock_same_client(run.core(), mark);
    if (!again) break;
    net::RelayClient& same = *(*again)->device;
    for (net::FileFailureNote& note : net::keep_downloaded_file(same, std::move(outcomes), same.clock())) {
      notes.push_back(std::move(note));
    }
    // The lock must be released before take(): the pass ahead may still be waiting for it, and
    // waiting for that pass with the lock held would never end.
    again.reset();
    if (ahead) ran = ahead->take();
  }
  return notes;
}

std::vector<std::string> ask_linked_files(SharedCore& core) {
  CoreLock lock = lock_app_state(core);
  if (!lock->device) return {};
  // If the client could not be lent, there are no failures to tell and the list is empty.
  return over_background_lending(
             lock, [](net::RelayClient& client) { return net::ask_linked_history_files(client); })
      .value_or(std::vector<std::string>());
}

void report_exchange_failures(SharedCore& core, const ExchangeFailures& failures) {
  // With nothing to report, the lock is not taken at all.
  if (failures.empty()) return;
  CoreLock lock = lock_app_state(core);
  std::vector<std::string> texts;
  for (const net::FileFailureNote& note : failures.kept) {
    texts.push_back(fmt::format("the file {} could not be kept: {}", note.name, note.text));
  }
  // Texts follow the order of the steps: kept files, linked files, answers, intake.
  for (const auto* list : {&failures.linked, &failures.answers, &failures.intake}) {
    texts.insert(texts.end(), list->begin(), list->end());
  }
  // Each text is made readable from the state, which is why the lock is held up to here.
  for (std::string& text : texts)
    hook::report_error(readable_if_open(*lock, std::move(text), Wording::kNames));
}

}  // namespace nolvane::app
