/*
 * Sorts the relay's refusal texts and acts on them, and builds the client's own refusal sentences.
 * A refusal that means the room is gone is recorded in GoneRooms as deleted or left; a rejoin
 * refusal is either handed back to the caller or made an error. The remaining functions are
 * independent rules without shared state.
 */
#include "core/net/refusals.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/net/clock.h"
#include "core/net/texts.h"
#include "proto/texts.h"

namespace nolvane::core::net {

namespace {
constexpr std::string_view kDeleted = "this room was deleted by its owner";
constexpr std::string_view kRemoved = "removed from this room";
constexpr std::string_view kNotMember = "not a member of this room";
}  // namespace

// Matches the sentence anywhere in the text, unlike the other two gone refusals, which must match
// exactly.
bool says_room_deleted(std::string_view refusal) { return refusal.find(kDeleted) != std::string_view::npos; }

bool is_gone_refusal(std::string_view refusal) {
  return says_room_deleted(refusal) || refusal == kRemoved || refusal == kNotMember;
}

expected<void, NetError> accept_gone_refusal(GoneRooms& rooms, std::string_view room,
                                             std::string_view refusal, const Clock& clock) {
  // Any other refusal is also a success and marks nothing, so success does not tell the caller
  // that the room is gone.
  if (!is_gone_refusal(refusal)) return {};
  NV_TRY(const std::int64_t at, now_ms(clock));
  auto marked =
      says_room_deleted(refusal) ? rooms.mark_room_deleted(room, at) : rooms.mark_room_left(room, at);
  if (!marked) return unexpected(NetError::store(marked.error()));
  return {};
}

expected<std::optional<std::string>, NetError> check_rejoin_refusal(
    std::string_view room, const std::optional<std::string>& refusal) {
  if (!refusal) return std::optional<std::string>();
  // These two come back as a value for the caller to handle; every other refusal becomes an error,
  // even "removed from this room".
  if (*refusal == "the room is not open" || *refusal == kNotMember) return refusal;
  return unexpected(NetError::refused(fmt::format("the room refused the rejoin for {}: {}", room, *refusal)));
}

expected<void, NetError> refuse_for_agent(bool own_identity_is_agent, std::string_view action) {
  if (own_identity_is_agent)
    return unexpected(NetError::unexpected(fmt::format("an agent key cannot {}", action)));
  return {};
}

std::string_view suspicious_reason(int kind) { return proto::suspicion_reason(kind); }

std::string suspicious_refusal_text(const std::vector<int>& kinds) {
  std::string reasons;
  for (const int kind : kinds) {
    if (!reasons.empty()) reasons += "; ";
    reasons += suspicious_reason(kind);
  }
  return "this room does not allow messages that look suspicious: " + reasons;
}

expected<bool, std::string> msg_answers_rule(std::string_view rule) {
  if (rule == "own") return true;
  if (rule == "review") return false;
  return unexpected(fmt::format("the answers must be review or own, not {}", rule));
}

// Ranges exclude their end. With first 5, end 20, next_seq 15 and a gap {8, 10}, the result is {5,
// 8}. A gap {3, 7} covers 5 and gives the empty {5, 5}. A gap that ends at or before first changes
// nothing.
std::pair<std::uint64_t, std::uint64_t> narrow_read_position(
    std::uint64_t first, std::uint64_t end, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& gaps,
    std::uint64_t next_seq) {
  for (const auto& [from, to] : gaps) {
    if (from <= first && first < to) return {first, first};
    if (from > first) end = std::min(end, from);
  }
  return {first, std::min(end, next_seq)};
}

}  // namespace nolvane::core::net
