// Asking the person's other devices for what the relay no longer gives this
// one: room files it dropped, and the history of places this device skipped.
// The relay hands each ask to the person's other devices, whose answers come
// back as "answered" notices.
//
// Each call holds the client for its whole run (one task at a time) and
// blocks that task, one request at a time; nothing here retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// The most refs the linked-history pass puts into one ask.
inline constexpr std::size_t kRefsPerAsk = 100;

// "ask" {kind "files", room, refs} with the whole list in one request; gives
// the relay's ask id. A refusal is Refused with the relay's text; an answer
// without a text id Unexpected "an answer has no text id". Remembers nothing.
[[nodiscard]] expected<std::string, NetError> send_ask(RelayClient& client, std::string_view room,
                                                       const std::vector<std::string>& refs);

// "ask" {kind "history", room, from, to} for the places [from, to); the ask
// id, errors as send_ask.
[[nodiscard]] expected<std::string, NetError> send_history_ask(RelayClient& client, std::string_view room,
                                                               std::uint64_t from, std::uint64_t to);

// How the sync pass reports a history ask that failed.
std::string history_ask_failure(std::string_view room, std::uint64_t from, std::uint64_t to,
                                const NetError& error);

// After a linked history was read in: asks the other devices for every
// file of the linked rooms that the relay no longer holds and no earlier
// ask covers, at most kRefsPerAsk refs per request, remembering each sent
// run with one time. The list of linked rooms is dropped once every ask was
// sent and remembered and no file of those rooms still waits for a download
// the keep rules want. Gives the problems met, never fails as a whole; an
// agent's client is left alone.
std::vector<std::string> ask_linked_history_files(RelayClient& client);

}  // namespace nolvane::core::net
