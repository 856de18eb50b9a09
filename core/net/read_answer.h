// The relay operation "read" from the device's side: one page of a room from
// a place on, or the away answer when the relay no longer keeps that place.
// Every malformed answer fails with its own sentence; the first fault in
// reading order is the one reported, and a failed answer leaves nothing.
//
// parse_read_answer holds the client for one request; read_answer_of is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/answer.h"
#include "core/net/client.h"
#include "core/net/entries.h"
#include "core/net/error.h"
#include "core/records/role_record.h"

namespace nolvane::core::net {

// The asked places are gone from the relay.
struct AwayAnswer {
  std::uint64_t missed_from = 0;
  std::uint64_t kept_from = 0;
  std::optional<std::uint64_t> kept_from_epoch;  // a decimal text, optionally "+"-led
  std::optional<Bytes> kept_from_group;          // a hex text of at least one byte
  bool operator==(const AwayAnswer&) const = default;
};

struct PageAnswer {
  std::vector<RoomEntry> entries;  // in the relay's order
  std::vector<std::string> rejoins;
  std::vector<records::SignedRoleRecord> roles_chain;  // texts as received; each record readable
  std::vector<std::string> removals;
  std::vector<std::string> stranded;
  std::optional<std::vector<std::string>> agents_ready;  // absent differs from empty
  std::optional<records::RoleHolders> holders;           // person ids, as the relay states them
  bool more = false;
  bool operator==(const PageAnswer&) const = default;
};

using ReadAnswer = std::variant<AwayAnswer, PageAnswer>;

// Reads one answer to "read". An `err` is Refused with its text (the caller
// tells "removed from this room" apart). A payload with the key "away",
// whatever its value, is an AwayAnswer; otherwise a page, read in the order
// entries, rejoins, rolesChain, removals, stranded, agentsReady, holders,
// more. Failures are Unexpected with fixed texts, or those of the entry and
// record readers; `room` names the room in texts.
[[nodiscard]] expected<ReadAnswer, NetError> read_answer_of(const Answer& answer, std::string_view room);

// Sends "read" {room, from} and reads the answer; request failures pass
// through unchanged.
[[nodiscard]] expected<ReadAnswer, NetError> parse_read_answer(RelayClient& client, std::string_view room,
                                                               std::uint64_t from);

}  // namespace nolvane::core::net
