// The exchange with the person's own devices: the file and history work the
// sync pass leaves queued on this device's relay client. Four steps, each
// collecting its failures instead of stopping, then one report:
//   1. collect_kept_files: fetch the room files this device keeps;
//   2. ask_linked_files: ask the other devices for a linked history's files;
//   3. answer_own_asks: upload the answers to the other devices' asks;
//   4. take_in_answers: fetch, check and keep the answers to this device's.
//
// The state lock is held only for store and relay-client work. Each step
// moves a whole work list out under the lock and releases it; the
// transfers then run one item at a time over the run's own HTTP client (the
// relay client's may serve a command meanwhile), and the lock is taken
// again to record the outcomes. When this device's client is gone by then
// (the store was closed, or another store put in), the outcomes are dropped.
// A client lent to a long job is waited for, as it comes back.
//
// Runs on the caller's task (the background loop, or the `sync` command
// after its pass), which it blocks. Kept files are hashed as their bytes
// arrive; other hashing runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "app/support/app_handle.h"
#include "app/support/dispatch_pools.h"
#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/http.h"
#include "core/sync/device_files.h"

namespace nolvane::app {

struct ExchangeOptions {
  // The SHA-256 of a fetched copy, or why it could not be read; runs on the
  // blocking pool. When set, it also hashes the kept files, which are
  // otherwise hashed as their bytes arrive.
  std::function<expected<Bytes, std::string>(const std::filesystem::path&)> hash;
  // Called without the lock after each transfer; tests change the state here.
  std::function<void()> after_transfer;
};

// One run of the exchange: the shared state, the pools and the run's own
// HTTP client, made at its first transfer.
class ExchangeRun {
 public:
  ExchangeRun(SharedCore& core, TaskPools& pools, ExchangeOptions options = {});

  SharedCore& core() { return core_; }
  TaskPools& pools() { return pools_; }
  const ExchangeOptions& options() const { return options_; }
  // The run's HTTP client, or the text of why it could not be made.
  expected<core::net::HttpClient*, std::string> http();

 private:
  SharedCore& core_;
  TaskPools& pools_;
  ExchangeOptions options_;
  std::optional<expected<core::net::HttpClient, core::net::NetError>> http_;
};

// What the four steps met, in their order.
struct ExchangeFailures {
  std::vector<core::net::FileFailureNote> kept;  // step 1
  std::vector<std::string> linked;               // step 2
  std::vector<std::string> answers;              // step 3
  std::vector<std::string> intake;               // step 4
  bool empty() const { return kept.empty() && linked.empty() && answers.empty() && intake.empty(); }
};

// The four steps and the report. Never fails: every failure goes to
// report_error as one text.
void exchange_with_own_devices(AppHandle& app);
void exchange_with_own_devices(SharedCore& core, TaskPools& pools, const ExchangeOptions& options = {});

// Step 1: at most 50 batches. Batch 0 takes only what is queued already; every
// later one first calls fetch_device_files. A batch that takes nothing ends
// the step. The next batch's fetch_device_files runs on the task pool while
// this batch downloads (its notes still follow this batch's); when it could
// not run on the same client, the next batch runs it itself.
std::vector<core::net::FileFailureNote> collect_kept_files(ExchangeRun& run);

// Step 2: ask_linked_history_files under the lock.
std::vector<std::string> ask_linked_files(SharedCore& core);

// Step 3: at most 50 batches of send_transfer, the uploads and their
// "answer" requests; the sealed temporary files of a batch are removed at
// its end.
std::vector<std::string> answer_own_asks(ExchangeRun& run);

// Step 4: one pass over the queued answers; their temporary files are
// removed at its end.
std::vector<std::string> take_in_answers(ExchangeRun& run);

// The report: "the file {} could not be kept: {}" per kept-file failure,
// then the texts of steps 2 to 4, each made readable with the names of this
// device's store while it is open. Takes no lock when nothing failed.
void report_exchange_failures(SharedCore& core, const ExchangeFailures& failures);

// ---- one item each, without the lock ----

// Downloads one kept file into its part file and checks its length, then
// its SHA-256 against the file store's (hashed as it arrived; a part
// continued from an earlier run is hashed on the blocking pool); any failure
// removes the part file.
// The failure's text, none when the copy is sound.
std::optional<std::string> fetch_and_check_file(ExchangeRun& run, const core::net::TransferLimits& limits,
                                                const core::net::KeptDownload& download);

// Uploads one prepared answer blob; the failure's text, or none.
std::optional<std::string> upload_answer_blob(ExchangeRun& run, const core::net::TransferLimits& limits,
                                              const core::net::AnswerUpload& upload);

// Fetches one answer's blob. A files answer is kept only at exactly its
// expected size and when the lower-case hex of its SHA-256 equals the
// message's text; a copy that fails either is removed (the size before any
// hashing). A broken-off download stays for the next fetch to resume.
std::optional<std::string> fetch_answer(ExchangeRun& run, const core::net::TransferLimits& limits,
                                        const core::net::ReceivedAnswer& answer);

// ---- under the lock ----

struct UploadOutcome {
  core::net::AnswerUpload upload;
  std::optional<std::string> failure;
};

// The "answer" requests of one batch: every history answer, then one request
// per ask id of files in the order the ids first came, one at a time. Gives
// the upload and request failures.
std::vector<std::string> send_answers(core::net::RelayClient& client,
                                      const std::vector<UploadOutcome>& outcomes);

// Puts a checked files answer into its kept place (a rename; the copy stays
// sealed), marks it kept and clears its ask. When the time or the mark
// fails after the rename, the copy is removed again, so that store and disk
// agree and the next ask fetches it anew.
[[nodiscard]] expected<void, std::string> keep_answered_file(core::net::RelayClient& client,
                                                             const core::net::ReceivedAnswer& answer);

}  // namespace nolvane::app
