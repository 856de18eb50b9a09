// The pairing of the computer in use with a new computer: opening it on the
// relay, sending plain or sealed bytes to the new computer, ending it, and
// taking the next pair notice of one pairing and attempt. OpenPairing holds
// everything a linking learns between the calls that make it up, so each
// call may end at any quiet moment and the caller may let go of the state
// lock between calls.
//
// Each call holds the client (and its store) for its whole run and blocks
// that task; nothing here retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/link/channel.h"
#include "core/link/code.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/net/notices.h"

namespace nolvane::core::net {

// The accepted hello of a new computer.
struct NewDeviceCandidate {
  std::string identity;  // "person/device" exactly as sent
  Bytes signature_key;   // 32 bytes
  std::string name;      // exactly as sent, shown only as text
  bool operator==(const NewDeviceCandidate&) const = default;
};

// How far the approval has come; its calls pick up from here.
enum class ApprovalStep { NotStarted, AwaitingReady, Ready, Finished };

// The pairing this computer has open. Moved, never copied: it owns the
// channel's keys.
struct OpenPairing {
  std::string pairing;  // "code", or a QR pairing id in hex
  std::string attempt;  // as the relay gave it
  link::LinkPassword password;
  bool joined = false;
  std::optional<link::LinkChannel> channel;
  std::optional<NewDeviceCandidate> candidate;
  // The approval's own state: the ready wait's deadline on the client's
  // steady clock, fixed when the account message went out.
  ApprovalStep approval = ApprovalStep::NotStarted;
  std::vector<std::string> approval_rooms;  // every room of the store, in creation order
  std::size_t approval_next_room = 0;       // the first room not yet tried
  std::vector<std::string> approval_added;
  std::vector<std::string> approval_failures;  // "{room}: {error}"
  std::chrono::steady_clock::time_point ready_deadline{};
};

// Checks the password before anything is sent, then "pairOpen" {pairing}.
// Link BadPassword; Refused with the relay's text; Unexpected "the pairOpen
// answer has no attempt".
[[nodiscard]] expected<OpenPairing, NetError> pair_open(RelayClient& client, std::string pairing,
                                                        link::LinkPassword password);
// "pairSend" {pairing, attempt, bytes in base64}; a refusal is Refused.
[[nodiscard]] expected<void, NetError> pair_send(RelayClient& client, std::string_view pairing,
                                                 std::string_view attempt, BytesView bytes);
// Seals first, so the send counter has moved on even when the send fails.
[[nodiscard]] expected<void, NetError> send_sealed_to_pairing(RelayClient& client, std::string_view pairing,
                                                              std::string_view attempt,
                                                              link::LinkChannel& channel,
                                                              const json::Value& message);
// "pairEnd" {pairing, attempt[, reason]}; "no such pairing" counts as
// success, any other refusal is Refused.
[[nodiscard]] expected<void, NetError> pair_end(RelayClient& client, std::string_view pairing,
                                                std::string_view attempt,
                                                std::optional<std::string_view> reason = std::nullopt);
// pair_end in two steps, for a caller that lets go of the client while the
// answer comes: the frame (RelayClient::send_parked), after which this side
// is done with the pairing and its queued notices, then the answer read as
// pair_end reads it.
[[nodiscard]] expected<std::uint64_t, NetError> send_pair_end(RelayClient& client, std::string_view pairing,
                                                              std::string_view attempt);
[[nodiscard]] expected<void, NetError> pair_end_answer(const Answer& answer);
// The oldest queued pair event of exactly this pairing and attempt, else the
// next one to arrive within `wait`; none when the wait ran out. Every other
// item read meanwhile goes through handle_notice into the event queue. The
// connection's own errors ("not connected; call connect first", "the
// connection is dead; call reconnect"), and Message "the connection ended
// while linking; call reconnect" when the incoming stream ends (the
// connection is then marked dead).
[[nodiscard]] expected<std::optional<PairSignal>, NetError> next_pair_notice(
    RelayClient& client, std::string_view pairing, std::string_view attempt,
    std::chrono::steady_clock::duration wait);

inline constexpr std::string_view kConnectionEndedWhileLinking =
    "the connection ended while linking; call reconnect";

}  // namespace nolvane::core::net
