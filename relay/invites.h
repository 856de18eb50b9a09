// Invitations and fault reports: the WebSocket requests invites, invite,
// inviteMail, takeBackInvite and report, and the use of an invitation code
// at sign-up.
//
// A person may make a few invitations per allowance window (a "month");
// each can be used once for a sign-up until it expires or is taken back.
// Codes are bearer secrets and kept only as their SHA-256. Mailed
// invitations are written to mail.log in the data folder: this relay sends
// no mail of its own.
#pragma once

#include <string>
#include <string_view>

#include "relay/relay.h"
#include "relay/requests.h"

namespace nolvane::relay {

bool is_invite_request(std::string_view t);
Outcome handle_invite_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);

// Marks the invitation of `code` used by `person`, inside the caller's
// transaction. False when no invitation of that code can be used: unknown,
// used, taken back, expired, or made by a deleted account.
[[nodiscard]] bool use_invitation(Relay& relay, std::string_view code, std::string_view person);

// This relay's own address as a person types it at sign-in: its public URL
// without a trailing '/'.
std::string server_address(const Relay& relay);

// The link that hands on the invitation of `code`.
std::string join_link(const Relay& relay, std::string_view code);

// What the invitation of `code` is now. A deleted account's invitations
// are gone, so unknown.
enum class InvitationState { open, used, taken_back, expired, unknown };
[[nodiscard]] InvitationState invitation_state(Relay& relay, std::string_view code);

// Why an invitation in `state` admits nobody, as a sign-up is told.
[[nodiscard]] std::string_view invitation_refusal(InvitationState state);

// Inside the caller's transaction: a deleted account's invitations go.
void drop_invitations_of(Relay& relay, std::string_view person);

// Drops fault reports past their keep time.
void sweep_reports(Relay& relay);

}  // namespace nolvane::relay
