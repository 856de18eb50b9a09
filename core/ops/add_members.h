// Adding devices to a room: one key package of each new device taken from
// the relay ("takeKeyPackage") and checked against the signature key its
// person vouched for, one commit that adds them all, the room step that
// places it and hands the Welcome over, and then telling the newcomers what
// they cannot read from before they joined.
//
// The caller holds the client and its store for the whole call (blocking; the
// room step nests inside when a read of the room adds members).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/directory.h"

namespace nolvane::core::net {

// Why a caller should run an add again: another member's change reached the
// room first, and the room has now been read up to it.
inline constexpr std::string_view kAddLostRace =
    "another member changed the room at the same moment; try again";

// Adds the listed identities in one commit. Identities that already hold a
// leaf are left out before any request (an Add of a present member would stop
// every member); nothing left to add returns at once. An identity without an
// accepted entry in vouched_keys is looked up first. Refuses an agent's
// client ("an agent key cannot add anyone to a room"). After the room step
// the change's refusal is Refused with its text, and a dropped change is
// Refused kAddLostRace.
[[nodiscard]] expected<void, NetError> add_members(RelayClient& client, std::string_view room,
                                                   const std::vector<std::string>& identities);

// Adds the directory devices that are not members yet (their vouches already
// checked by the caller); their keys enter vouched_keys before any request.
// Gives the identities added, in ascending byte order; empty without any
// request when every device is a member.
[[nodiscard]] expected<std::vector<std::string>, NetError> add_devices(
    RelayClient& client, std::string_view room, const std::vector<DirectoryDevice>& devices);

// Looks the identity up ("lookup") and puts its signature key into
// vouched_keys once the vouch checks out with the person's account key
// (pinned here on first sight; a changed one is recorded and refused).
[[nodiscard]] expected<void, NetError> look_up_vouched_key(RelayClient& client, std::string_view identity);

// One key package of the identity from the relay ("takeKeyPackage"), its
// `bytes` decoded, not yet checked.
[[nodiscard]] expected<Bytes, NetError> take_key_package(RelayClient& client, std::string_view identity);

// The two steps of take_key_package, for a caller that ends on a failed
// request but only notes a refusal or a malformed answer: the request, and
// the reading of its answer.
[[nodiscard]] expected<Answer, NetError> ask_key_package(RelayClient& client, std::string_view identity);
[[nodiscard]] expected<Bytes, NetError> key_package_bytes(Answer answer);

}  // namespace nolvane::core::net
