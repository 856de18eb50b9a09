// The kept-error list: the last errors that reached the user, for fault
// reports. Every error of the error path enters a buffer in memory first
// and moves into this device's store (local setting "report.errors")
// whenever the CoreState lock is free and the store is open; the buffer
// holds what was met while the store was closed or busy.
//
// Limits: 20 entries, none more than 7 days older than the newest, 500
// characters per text; newest first everywhere.
//
// Lock order: the CoreState lock, then the buffer's mutex. The buffer's
// mutex is held only to change or copy the list in memory; flushing only
// tries the CoreState lock (through TryOpenStore) and never waits for it.
// Every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/expected.h"
#include "base/json_read.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app {

inline constexpr std::size_t kKeptErrorCount = 20;
inline constexpr std::size_t kKeptErrorChars = 500;
inline constexpr std::int64_t kKeptErrorAgeMs = 604'800'000;
inline constexpr std::string_view kKeptErrorsSetting = "report.errors";

struct KeptError {
  std::int64_t at = 0;  // ms since 1970; 0 for a clock before 1970
  std::string text;     // scrubbed, redacted, at most 500 characters
  bool operator==(const KeptError&) const = default;

  static constexpr std::string_view json_name = "KeptError";
  static constexpr auto json_fields() {
    return std::tuple{json::required("at", &KeptError::at), json::required("text", &KeptError::text)};
  }
};

// The first 500 characters of `text` (an ill-formed byte sequence counts as
// one character), or all of it.
std::string cap_error_text(std::string_view text);

// The stored list in its order; empty when it is missing, unreadable or not
// an array of KeptError records (object or array form).
std::vector<KeptError> read_kept_errors(const core::store::Store& store);

// Stores the list as "report.errors" (texts with ill-formed UTF-8 repaired,
// so that the value always reads back).
[[nodiscard]] expected<void, core::store::StoreError> write_kept_errors(core::store::Store& store,
                                                                        const std::vector<KeptError>& list);

// Adds one entry to the stored list: redacted with the store, capped,
// entries more than 7 days older dropped, newest first (the new entry
// before stored ones of its time), at most 20.
[[nodiscard]] expected<void, core::store::StoreError> store_kept_error(core::store::Store& store,
                                                                       std::int64_t at,
                                                                       std::string_view text);

// Runs `use` with this device's store while holding the CoreState lock,
// taken without waiting. Gives false, without running `use`, when the lock
// is held by anyone, the calling thread included (a fault report flushes
// while its command holds the lock), or no store is open. AppState
// provides it.
using TryOpenStore = std::function<bool(const std::function<void(core::store::Store&)>& use)>;

class KeptErrors {
 public:
  KeptErrors() = default;
  KeptErrors(const KeptErrors&) = delete;
  KeptErrors& operator=(const KeptErrors&) = delete;

  // Sets the way to the store and the app folder, once: start-up calls it
  // right after AppState is built. A second call drops what it is given.
  void install_report_hook(TryOpenStore try_store, std::filesystem::path app_folder);

  // Keeps an error (already scrubbed) met at `at`, then flushes: in place,
  // or on the window's thread through the flush runner. Before the hook is
  // installed nothing is kept. Never fails; waits only for the buffer's mutex.
  void keep_error(std::string_view text, std::int64_t at);

  // Errors met on `window_thread` are only kept there: reading and writing
  // the store would hold up the window, so their flush goes to `run_elsewhere`
  // (a task of the pools). Start-up sets it; an empty runner (before the
  // pools go) flushes in place again.
  using FlushRunner = std::function<void(std::function<void()> flush)>;
  void set_flush_runner(std::thread::id window_thread, FlushRunner run_elsewhere);

  // Moves the buffer into the store, oldest first, when the CoreState lock
  // is free and the store open; otherwise the buffer stays. The first
  // failed write drops that entry and the rest, without a report.
  void flush();

  // The list for a fault report, called with the CoreState lock held and
  // this device's store, or none when it is not open. With a store the
  // buffer is merged into the stored list (stored entries first among equal
  // times) and written back, a failed write ignored; without one the
  // buffer, aged and cut, is returned and kept.
  std::vector<KeptError> for_report(core::store::Store* store, std::int64_t now);

  // A copy of the buffer, newest first.
  std::vector<KeptError> buffered() const;

 private:
  std::vector<KeptError> take_buffer();

  std::once_flag hook_once_;
  std::atomic<bool> hooked_{false};
  TryOpenStore try_store_;
  std::filesystem::path app_folder_;

  mutable std::mutex mutex_;
  std::vector<KeptError> buffer_;  // newest first

  std::mutex runner_mutex_;
  std::thread::id window_thread_;
  FlushRunner run_elsewhere_;
};

// The process's one list, used by the error path.
KeptErrors& process_kept_errors();

}  // namespace nolvane::app
