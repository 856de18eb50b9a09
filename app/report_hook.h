// Where the state, opening and guard code hands texts to the error path
// (kept errors, the window's `error` event, names put into texts), which is
// built beside it. Until the error path installs its functions, a reported
// error is dropped and a text is made readable as it is.
//
// Safe from any thread; the hooks are called without any lock of this file
// held, so they may take the kept-error buffer's lock (never the state lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nolvane::core::store {
class Store;
}

namespace nolvane::app::hook {

// An error of background work, kept and sent to the window.
void report_error(std::string_view text);
void set_report_error(std::function<void(std::string_view)> report);

// A relay or store failure about to be shown, with people's ids replaced by
// their names through this device's store.
std::string readable_error_text(const core::store::Store& store, std::string text);
void set_readable_error_text(std::function<std::string(const core::store::Store&, std::string)> readable);

}  // namespace nolvane::app::hook
