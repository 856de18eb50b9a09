/*
 * Picks the set-up stage from plain inputs by a fixed chain of checks in which the first match
 * returns. The order is the rule: moving a check changes the stage shown when several conditions
 * hold at once.
 */
#include "app/checks/setup_stage.h"

namespace nolvane::app::checks {

namespace {

rows::AppStatus answer(const SetupStageInputs& inputs, std::string stage, std::optional<std::string> message,
                       bool start_over_pending) {
  rows::AppStatus status;
  status.stage = std::move(stage);
  status.server = inputs.server;
  status.message = std::move(message);
  status.start_over_pending = start_over_pending;
  return status;
}

}  // namespace

expected<std::optional<rows::AppStatus>, std::string> setup_stage_status(const SetupStageInputs& inputs) {
  if (inputs.restore_unfinished) {
    if (inputs.link_waiting) return answer(inputs, "link", std::string(kRestoreUnfinishedMessage), false);
    return answer(inputs, "login", std::nullopt, false);
  }
  if (inputs.start_over_pending) {
    if (inputs.link_waiting) return answer(inputs, "link", std::string(kStartOverUnfinishedMessage), true);
    // The flag stays false here although a start-over is pending; it is set only together with the
    // link stage.
    return answer(inputs, "login", std::nullopt, false);
  }
  // Has to precede the plain closed-store check, which would turn the same reason into an error
  // instead of a login stage.
  if (inputs.store_closed_reason && inputs.keyring_locked) {
    rows::AppStatus status = answer(inputs, "login", inputs.store_closed_reason, false);
    status.keyring_locked = true;
    return status;
  }
  if (inputs.store_closed_reason) return unexpected(*inputs.store_closed_reason);
  if (inputs.link_waiting) {
    return answer(inputs, "link", inputs.login_notice.value_or(std::string(kAccountExistsMessage)), false);
  }
  return std::optional<rows::AppStatus>();
}

}  // namespace nolvane::app::checks
