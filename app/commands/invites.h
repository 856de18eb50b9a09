// The invitation list of the settings screen: how many invitations are left
// this month, the monthly number, when more come, and each invitation made.
// The relay's answer is read strictly; one bad member or element fails the
// whole call, so no partial list is ever shown.
#pragma once

#include "app/rows/account_rows.h"
#include "app/shell/dispatch.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/error.h"

namespace nolvane::app::commands {

// The `invites` payload in the order left, perMonth, nextAt, invites and,
// per element, id, created, expires, usedAt, takenBack; the first failure is
// an Unexpected error with the reader's text.
[[nodiscard]] expected<rows::InviteList, core::net::NetError> read_invite_list(const json::Value& payload);

// {} → InviteList. Changes nothing and emits nothing.
CommandResult invites_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
