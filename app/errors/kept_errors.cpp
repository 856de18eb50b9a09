/*
 * Keeps recent error texts in two places: a buffer in memory and a list in the local settings.
 * keep_error scrubs a text into the buffer, and flush moves the buffer into the store if the state
 * lock can be had at once. for_report merges both for a caller that already holds that lock. The
 * limits are applied as age, order, then count, because the cut takes entries from the back.
 * Redaction that needs the store waits until an entry moves there.
 */
#include "app/errors/kept_errors.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/errors/redaction.h"
#include "app/errors/scrub.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace nolvane::app {

namespace {

namespace store = core::store;

// a - b, held at the ends of the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A difference overflows upward only when b is negative, so the sign of b picks the end: the
  // largest value minus -1 stays the largest value.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

void drop_older_than(std::vector<KeptError>& list, std::int64_t from) {
  // An entry later than `from` gives a negative difference and stays, so a new error with an
  // earlier time does not drop later ones.
  std::erase_if(list, [&](const KeptError& e) { return saturating_sub(from, e.at) > kKeptErrorAgeMs; });
}

void sort_newest_first(std::vector<KeptError>& list) {
  // Stable, so insertion decides ties: store_kept_error inserts in front, for_report appends
  // behind.
  std::stable_sort(list.begin(), list.end(),
                   [](const KeptError& a, const KeptError& b) { return a.at > b.at; });
}

void cut_to_limit(std::vector<KeptError>& list) {
  if (list.size() > kKeptErrorCount) list.resize(kKeptErrorCount);
}

}  // namespace

std::string cap_error_text(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kKeptErrorChars && pos < text.size(); ++chars)
    (void)next_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

std::vector<KeptError> read_kept_errors(const store::Store& s) {
  auto value = store::local_setting(s, kKeptErrorsSetting);
  if (!value || !*value) return {};
  auto list = json::from_value<std::vector<KeptError>>(**value);
  if (!list) return {};
  return std::move(*list);
}

expected<void, store::StoreError> write_kept_errors(store::Store& s, const std::vector<KeptError>& list) {
  json::Array array;
  array.reserve(list.size());
  for (const auto& e : list) {
    json::Value entry;
    entry.set("at", e.at);
    entry.set("text", utf8_lossy(e.text));
    array.push_back(std::move(entry));
  }
  return store::put_local_setting(s, kKeptErrorsSetting, json::Value(std::move(array)));
}

expected<void, store::StoreError> store_kept_error(store::Store& s, std::int64_t at, std::string_view text) {
  // Redaction comes before the cap: cutting first could split a name at the 500th character and
  // leave a part that no longer matches.
  KeptError entry{at, cap_error_text(redact_report_text(s, text))};
  std::vector<KeptError> list = read_kept_errors(s);
  drop_older_than(list, at);
  list.insert(list.begin(), std::move(entry));
  sort_newest_first(list);
  cut_to_limit(list);
  return write_kept_errors(s, list);
}

void KeptErrors::install_report_hook(TryOpenStore try_store, std::filesystem::path app_folder) {
  std::call_once(hook_once_, [&] {
    try_store_ = std::move(try_store);
    app_folder_ = std::move(app_folder);
    // Release pairs with the acquire loads in keep_error and flush: a thread that sees true also
    // sees try_store_ and app_folder_, which are read without a lock.
    hooked_.store(true, std::memory_order_release);
  });
}

void KeptErrors::keep_error(std::string_view text, std::int64_t at) {
  if (!hooked_.load(std::memory_order_acquire)) return;
  std::string kept = scrub_error_text(text);
  if (!app_folder_.empty()) kept = redact_app_folder(app_folder_, kept);
  KeptError entry{at, cap_error_text(kept)};
  {
    std::lock_guard lock(mutex_);
    buffer_.insert(buffer_.begin(), std::move(entry));
    drop_older_than(buffer_, at);
    cut_to_limit(buffer_);
  }
  {
    std::lock_guard lock(runner_mutex_);
    if (run_elsewhere_ && std::this_thread::get_id() == window_thread_) {
      // Called with runner_mutex_ held, so the runner must not call keep_error or set_flush_runner
      // itself.
      run_elsewhere_([this] { flush(); });
      return;
    }
  }
  flush();
}

void KeptErrors::set_flush_runner(std::thread::id window_thread, FlushRunner run_elsewhere) {
  std::lock_guard lock(runner_mutex_);
  window_thread_ = window_thread;
  run_elsewhere_ = std::move(run_elsewhere);
}

std::vector<KeptError> KeptErrors::take_buffer() {
  std::lock_guard lock(mutex_);
  return std::exchange(buffer_, {});
}

void KeptErrors::flush() {
  if (!hooked_.load(std::memory_order_acquire) || !try_store_) return;
  (void)try_store_([this](store::Store& s) {
    // Taken only once the lock and the store are there, so a refused try leaves the buffer as it
    // was.
    std::vector<KeptError> taken = take_buffer();
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      if (!store_kept_error(s, it->at, it->text)) return;
    }
  });
}

std::vector<KeptError> KeptErrors::for_report(store::Store* s, std::int64_t now) {
  flush();
  if (s == nullptr) {
    std::lock_guard lock(mutex_);
    drop_older_than(buffer_, now);
    cut_to_limit(buffer_);
    return buffer_;
  }
  std::vector<KeptError> taken = take_buffer();
  std::vector<KeptError> list = read_kept_errors(*s);
  if (!taken.empty()) {
    // The store does not change during the merge: its names are read once.
    const std::vector<Replacement> pairs = report_redaction_pairs(*s);
    for (auto& e : taken)
      list.push_back({e.at, cap_error_text(redact_paths(replace_listed_texts(e.text, pairs)))});
  }
  // Aged by the time of the report, so even the newest entry can go here.
  drop_older_than(list, now);
  sort_newest_first(list);
  cut_to_limit(list);
  (void)write_kept_errors(*s, list);
  return list;
}

std::vector<KeptError> KeptErrors::buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

KeptErrors& process_kept_errors() {
  static KeptErrors kept;
  return kept;
}

}  // namespace nolvane::app
