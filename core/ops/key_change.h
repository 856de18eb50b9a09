// Accepting a person's new account key and carrying it out: the key is pinned
// first, the person's directory entry is checked against it, and every room
// holding the person's devices, or noted as having held one since the key
// changed (store::take_back_rooms), comes to hold the devices the new key
// vouches for — the old ones removed and the new ones added in one commit per
// room.
// The key change is marked finished once every room is; until then the sync
// pass calls the operation again for the accepted change.
//
// The caller holds the client and its store for the whole call (blocking);
// requests go one at a time. Each store write is its own transaction: the
// acceptance, queued room changes and vouched_keys entries stay when a later
// step fails.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// The room notes other parts read back.
inline constexpr std::string_view kKeyChangeUpToDate = "already up to date";
inline constexpr std::string_view kKeyChangeRejoinFirst =
    "the room must be joined again before its members can change";
inline constexpr std::string_view kKeyChangeAlreadyWaiting = "a key change is already waiting for this room";
inline constexpr std::string_view kKeyChangeNoneAdded =
    "none of the new devices could be added yet; the old ones stay until one can";
inline constexpr std::string_view kKeyChangeOtherFirst =
    "another device's key change was first; caught up and skipped";
// Directory notes.
inline constexpr std::string_view kYetAnotherKey = "the directory now reports yet another account key";
inline constexpr std::string_view kDeviceOfAnotherPerson =
    "the directory answered a device of another person";
inline constexpr std::string_view kVouchFailsAcceptedKey =
    "the vouch does not check out with the accepted key";

// What became of one room holding the person's devices.
struct RoomOutcome {
  std::string room;
  std::vector<std::string> added;    // in directory order
  std::vector<std::string> removed;  // in member order
  std::vector<std::string> notes;    // in the order met
  bool operator==(const RoomOutcome&) const = default;
};

// Something of the directory entry that did not check out; the subject is
// the person id or a listed identity.
struct DirectoryNote {
  std::string subject;
  std::string text;
  bool operator==(const DirectoryNote&) const = default;
};

// A success even with notes: what did not check out is listed, not failed.
struct KeyChangeOutcome {
  std::string person;
  std::vector<DirectoryNote> notes;
  std::vector<RoomOutcome> rooms;  // in the order the rooms were made
  bool operator==(const KeyChangeOutcome&) const = default;
};

// Accepts `new_key` for `person` (committed before anything else, so it
// stays whatever fails later), reads the person's directory entry and
// refreshes the person's devices in every room. Marks the change finished
// when the directory already reports yet another key (a note, no room
// touched) or when every room is finished. Errors: the store's refusals of
// the acceptance ("{}'s key changed again; compare the new code", "no key
// change is waiting for {}"); Refused "the directory does not hold {person}:
// {err}" for any refusal of personDevices; Unexpected "the directory answer
// for {person} is missing its devices", "the server answered a different
// person than asked for"; Refused with the nickname check's text; the
// request step's own errors; any failure of the room pass. A failure drops
// the outcome.
[[nodiscard]] expected<KeyChangeOutcome, NetError> accept_account_key_change(RelayClient& client,
                                                                             std::string_view person,
                                                                             BytesView new_key);

// What the room pass works from, prepared from a checked directory entry.
struct DeviceRefresh {
  std::string person;
  std::set<std::string> listed;                        // every identity listed under the person
  std::vector<std::pair<std::string, Bytes>> vouched;  // (identity, signature key), entry order
  std::int64_t now = 0;
};

// The room pass: appends one RoomOutcome per room holding the person's
// devices or noted for the take-back, and clears `finished` for every room
// left to a later run (a room to rejoin or repair first, a change already
// waiting, nothing that could be committed, a refused change, one that gave
// way to another device's, or notes). Such a room whose own change is placed but not read back yet is
// read first (flush_and_confirm_room), so that change does not hold the
// take-back until the next run. Key-package problems are notes; a failing
// request step, store write or room step ends the pass with that error.
[[nodiscard]] expected<void, NetError> refresh_person_devices(RelayClient& client,
                                                              const DeviceRefresh& refresh,
                                                              std::vector<RoomOutcome>& outcomes,
                                                              bool& finished);

}  // namespace nolvane::core::net
