/*
 * Supplies the store access and the hook functions that tie error reporting to the application
 * state.
 */
#include "app/errors/wiring.h"

#include <utility>

#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "core/net/store_adapter.h"

namespace nolvane::app {

TryOpenStore try_open_store(std::shared_ptr<SharedCore> core) {
  return [core = std::move(core)](const std::function<void(core::store::Store&)>& use) {
    // The lock lives until the lambda returns, so `use` runs under it and must not keep the store
    // reference. False means that `use` was not called.
    std::optional<CoreLock> state = try_lock_app_state(*core);
    if (!state || !(*state)->device) return false;
    auto store = core::net::store_of(*(*state)->device, "keeping errors");
    if (!store) return false;
    use(**store);
    return true;
  };
}

// The hook holds `path` by reference, so it must be replaced before `path` is destroyed.
void connect_error_path(AppState& app, ErrorPath& path, KeptErrors& kept) {
  kept.install_report_hook(try_open_store(app.core()), app.profile());
  hook::set_report_error([&path](std::string_view text) { path.report_error(text); });
  hook::set_readable_error_text(
      [](const core::store::Store& store, std::string text) { return error_text_with_names(store, text); });
}

}  // namespace nolvane::app
