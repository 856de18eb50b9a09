// Small decisions the room operations share: which refusals of the relay
// mean a room is gone for this identity (and settling it in the store),
// which refusals of a rejoin count as done, the reasons of a suspicious-post
// refusal, the answers rule of an agent, and the places of a room this
// device can hand over without a gap. Any thread; the store work runs inside
// the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "core/net/error.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

// Contains "this room was deleted by its owner" (case-sensitive).
bool says_room_deleted(std::string_view refusal);
// says_room_deleted, or exactly "removed from this room" or "not a member of this room".
bool is_gone_refusal(std::string_view refusal);

// Where a gone room is settled; each records a room once, with its first time.
class GoneRooms {
 public:
  virtual ~GoneRooms() = default;
  [[nodiscard]] virtual expected<void, store::StoreError> mark_room_deleted(std::string_view room,
                                                                            std::int64_t at) = 0;
  [[nodiscard]] virtual expected<void, store::StoreError> mark_room_left(std::string_view room,
                                                                         std::int64_t at) = 0;
};
// Marks the room deleted or left when the refusal says it is gone; any other
// refusal changes nothing and succeeds.
[[nodiscard]] expected<void, NetError> accept_gone_refusal(GoneRooms& rooms, std::string_view room,
                                                           std::string_view refusal,
                                                           const Clock& clock = system_clock());

// None without a refusal; the refusal when it settles the rejoin ("the room is
// not open", "not a member of this room"); else Refused "the room refused the
// rejoin for {}: {}".
[[nodiscard]] expected<std::optional<std::string>, NetError> check_rejoin_refusal(
    std::string_view room, const std::optional<std::string>& refusal);

// "an agent key cannot {action}" for an agent identity.
[[nodiscard]] expected<void, NetError> refuse_for_agent(bool own_identity_is_agent, std::string_view action);

// The reason of one finding of the message checks, by its kind 0 to 6.
std::string_view suspicious_reason(int kind);
// "this room does not allow messages that look suspicious: {reasons joined by "; "}".
std::string suspicious_refusal_text(const std::vector<int>& kinds);

// "own" true, "review" false, else "the answers must be review or own, not {}".
[[nodiscard]] expected<bool, std::string> msg_answers_rule(std::string_view rule);

// The places [first, end) narrowed to what this device has read without a
// gap: `gaps` are (from, to) ranges ordered by from, `next_seq` the room's
// next place to read.
std::pair<std::uint64_t, std::uint64_t> narrow_read_position(
    std::uint64_t first, std::uint64_t end, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& gaps,
    std::uint64_t next_seq);

}  // namespace nolvane::core::net
