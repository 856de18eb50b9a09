// The new computer's side of linking to an existing account: checking the
// six-digit code, naming the own person for the pairing connection, and the
// error a person sees when a pairing connection ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// What the new computer's linking run starts from (the store stays with the
// caller, who hands it to the run).
struct NewDeviceLink {
  std::string session;   // the login session, the pairing connection's bearer credential
  std::string server;    // every trailing "/" removed
  std::string pairing;   // "code" for a six-digit code
  std::string password;  // the digits as typed, leading zeros kept
  bool operator==(const NewDeviceLink&) const = default;
};

NewDeviceLink make_new_device_link(std::string session, std::string_view server, std::string pairing,
                                   std::string password);
// Exactly six ASCII digits, else Link "the linking password is not valid: a
// code is exactly six digits".
[[nodiscard]] expected<NewDeviceLink, NetError> begin_new_device_link(std::string_view server,
                                                                      std::string session,
                                                                      std::string_view code);
// The person part of the own identity; "this store has no identity yet; make
// one before linking" without one, "not an identity: {}" without a "/".
[[nodiscard]] expected<std::string, NetError> own_identity_for_linking(
    const std::optional<std::string>& identity);
// A close with the reason "the code was wrong" is the wrong code (or a changed
// message); anything else is Refused "the linking ended: {}".
NetError msg_linking_ended(const NetError& ended);

}  // namespace nolvane::core::net
