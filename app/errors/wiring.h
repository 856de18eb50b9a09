// Joins the error path to the application state: kept errors reach this
// device's store through the CoreState lock (tried, never waited for), and
// the state, opening and guard code's report hooks lead into the error path
// and the name replacement. Start-up calls it once, right after AppState.
#pragma once

#include "app/errors/error_path.h"
#include "app/errors/kept_errors.h"
#include "app/state.h"

namespace nolvane::app {

// The way KeptErrors reaches the store: the lock only when free, and only
// while the device's store is open (not lent out).
TryOpenStore try_open_store(std::shared_ptr<SharedCore> core);

void connect_error_path(AppState& app, ErrorPath& path, KeptErrors& kept);

}  // namespace nolvane::app
