/*
 * Holds two replaceable functions behind one mutex. A call copies its function under the lock and
 * runs the copy after letting go, so a hook may itself call back into these functions.
 */
#include "app/report_hook.h"

#include <mutex>

namespace nolvane::app::hook {
namespace {

std::mutex& hook_mutex() {
  // Built on first use, so a call made during static initialisation elsewhere still finds it
  // ready.
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& report_fn() {
  static std::function<void(std::string_view)> f;
  return f;
}
std::function<std::string(const core::store::Store&, std::string)>& readable_fn() {
  static std::function<std::string(const core::store::Store&, std::string)> f;
  return f;
}

}  // namespace

void report_error(std::string_view text) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard lock(hook_mutex());
    // The copy stays valid if another thread installs a new function meanwhile; the old one may
    // then still run once more.
    f = report_fn();
  }
  if (f) f(text);
}

void set_report_error(std::function<void(std::string_view)> report) {
  std::lock_guard lock(hook_mutex());
  report_fn() = std::move(report);
}

std::string readable_error_text(const core::store::Store& store, std::string text) {
  std::function<std::string(const core::store::Store&, std::string)> f;
  {
    std::lock_guard lock(hook_mutex());
    f = readable_fn();
  }
  return f ? f(store, std::move(text)) : text;
}

void set_readable_error_text(std::function<std::string(const core::store::Store&, std::string)> readable) {
  std::lock_guard lock(hook_mutex());
  readable_fn() = std::move(readable);
}

}  // namespace nolvane::app::hook
