// Answering the person's other devices: the asks the relay passed on as
// "asked" notices become prepared answers on the relay client — kept copies
// of room files as they lie, or a room's history sealed into a temporary
// file with a key record only the person's devices open — each with a
// "transfer" blob started for it. Uploading them and sending "answer" is
// left to the exchange with the person's other devices.
//
// One task at a time per client, which it holds for the whole call; kept
// copies are hashed and the history sealed on that task, while the
// connection's own thread keeps the ping going.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "crypto/secret.h"

namespace nolvane::core::net {

// The key record of a history answer, sealed as person data:
//   {"key": hex, "sha256": hex, "size": n, "from": n, "to": n}
// key: the 32-byte key of the sealed snapshot file; sha256: of its sealed
// bytes; size: its plain size; [from, to): the places it vouches for.
struct HistoryKey {
  crypto::SecretBytes key;
  Bytes sha256;
  std::uint64_t size = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Lower-case hex, members in the order above.
json::Value history_key_json(const HistoryKey& record);
// The record as an opened answer holds it: key and sha256 "the history's
// {name} is not 64 hex characters", "an answer has no whole number {name}",
// and Unexpected "the history's range ends before it starts".
[[nodiscard]] expected<HistoryKey, NetError> read_history_key(const json::Value& record);

// Takes every asked event out of the client's queue (the other events keep
// their order; notices still unread on the connection are read first) and
// prepares each ask's answers, all or nothing per ask, into answer_uploads,
// and sealed snapshots into answer_temp_files:
//   - files: each asked ref this device keeps, its kept copy offered
//     unchanged; refs not kept get no answer, nor does a copy that cannot be
//     read, whose kept mark is cleared (drop_kept_file); blobs are started
//     once every copy of the ask was read and hashed;
//   - history: the whole room sealed into a temporary file, vouching for the
//     asked range as room_read_position narrows it (an empty range is still
//     answered); a room this device does not have gets no answer.
// An ask whose preparation failed gives its text among the problems; when
// the connection was lost (connection_lost) it goes back to the end of the
// queue for the next call, otherwise it is dropped. An id already prepared in
// this call is not prepared again (the relay re-sends open asks after
// ready). A temporary file is removed on every failure. An agent's client
// is left alone.
std::vector<std::string> send_transfer(RelayClient& client);

}  // namespace nolvane::core::net
