// The relay failure path of a command: once a relay or room step failed,
// connection_up is cleared when this device's client needs a new
// connection, and people's ids in the text become their names while the
// store is open. The caller holds the state lock and passes the result
// through ui_error.
#pragma once

#include <optional>
#include <string>

#include "app/state.h"
#include "app/support/readable_texts.h"
#include "core/net/error.h"

namespace nolvane::app::commands {

std::string relay_failure_text(CoreState& state, std::string text, Wording wording = Wording::kNames);

// The same after a relay request failed with `cause`: a connection found
// gone marks the client dead first.
std::string relay_failure_text(CoreState& state, const core::net::NetError& cause, std::string text,
                               Wording wording = Wording::kReadable);

// A step's failure met over the lent client, worded once the lock is held
// again: a relay step's with its cause, the others as they stand.
struct LentFailure {
  std::string text;
  std::optional<core::net::NetError> cause;
};

// The text of `failure`: through relay_failure_text with `wording` when it
// has a cause, else its text.
std::string lent_failure_text(CoreState& state, LentFailure failure, Wording wording = Wording::kReadable);

}  // namespace nolvane::app::commands
