// The invitation list of the settings screen: how many invitations are left
// this month, the monthly number, when more come, and each invitation made.
// The relay's answer is read strictly; one bad member or element fails the
// whole call, so no partial list is ever shown.
//
// Making, mailing and taking back an invitation and sending a fault report
// each hold the state lock once, write nothing locally and emit nothing. All
// but the fault report wait out a client lent to a short job first
// (lock_when_idle_within).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/rows/account_rows.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/error.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kInviteNotMade = "an invitation could not be made: ";
inline constexpr std::string_view kInviteNotSent = "the invitation could not be sent: ";
inline constexpr std::string_view kInviteNotTakenBack = "the invitation could not be taken back: ";
inline constexpr std::string_view kReportNotSent = "the report could not be sent: ";
inline constexpr std::string_view kEmailLooksWrong = "that email address does not look right";

// What the relay answers to `inviteMail`.
struct MailedInvite {
  std::string id;
  std::optional<std::int64_t> expires;
};

// The `invites` payload in the order left, perMonth, nextAt, invites and,
// per element, id, created, expires, usedAt, takenBack; the first failure is
// an Unexpected error with the reader's text. Who used an invitation is
// named by `name_of` (the name this side knows for a person id, or none),
// else by the relay's nickname.
using NameOf = std::function<std::optional<std::string>(std::string_view person)>;
[[nodiscard]] expected<rows::InviteList, core::net::NetError> read_invite_list(const json::Value& payload,
                                                                               const NameOf& name_of = {});

// The `invite` payload: id, code, link, expires. The code must be text but
// is dropped; absent or null expires is left out.
[[nodiscard]] expected<rows::InviteLink, core::net::NetError> read_made_invite(const json::Value& payload);
// The `inviteMail` payload: id, expires.
[[nodiscard]] expected<MailedInvite, core::net::NetError> read_mailed_invite(const json::Value& payload);

// {} → InviteList. Changes nothing and emits nothing.
CommandResult invites_body(AppHandle& app, const CommandArgs& args);
// {} → InviteLink {id, link, expires}.
CommandResult make_invite_body(AppHandle& app, const CommandArgs& args);
// {email} → null. The trimmed address is checked before anything is sent.
CommandResult send_invite_mail_body(AppHandle& app, const CommandArgs& args);
// {id} → null. The id goes to the relay as given.
CommandResult take_back_invite_body(AppHandle& app, const CommandArgs& args);
// {note} → the relay's report id. The report is written here from the
// state; a running backup fails it at once rather than being waited out.
CommandResult send_fault_report_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
