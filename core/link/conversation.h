// The sealed conversation of a linking, as JSON values: building each of
// the six messages and reading them where they arrive. The new computer (N)
// says hello and ready; the computer in use (E) says approving, account, no
// and done. Transport, sealing and the actions between messages belong to
// the callers. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/error.h"
#include "crypto/secret.h"

namespace nolvane::core::link {

using net::NetError;

// Where the history handed to the new computer lies on the relay.
struct LinkedHistory {
  std::string id;           // the blob's id
  crypto::SecretBytes key;  // 32 bytes, the sealed file's key
  Bytes sha256;             // 32 bytes, of the sealed bytes
  std::uint64_t size = 0;   // plain bytes
};

// What the account message hands over.
struct LinkedAccount {
  crypto::SecretBytes key_pair;  // the account key pair as the store keeps it
  std::uint64_t rooms = 0;
};

json::Value hello_message(std::string_view identity, BytesView signature_key, std::string_view name);
json::Value approving_message();
// The key pair in lower-case hex; the caller seals and drops the value.
json::Value account_message(const crypto::SecretBytes& key_pair, std::uint64_t rooms);
json::Value refusal_message(std::string_view reason);
json::Value ready_message();
json::Value done_message(std::uint64_t rooms, const LinkedHistory* history);

// The debugging form of a message's "t": Some("…") with `"` and `\` escaped,
// or None when it is missing or not a text.
std::string kind_slot(const json::Value& message);

// ---- side N ----
// What arrived while waiting for the account: nothing for approving (wait
// on), the account, or the failure that ends the linking:
//   Refused "the device in use refused: {}", Unexpected "the refusal has no
//   reason", "the device in use sent {} instead of the account key",
//   "the account key is not hex", "the account message has no room count".
[[nodiscard]] expected<std::optional<LinkedAccount>, NetError> read_account_wait(const json::Value& message);
// Wipes and empties the text of `message`'s member `key`, if it has one: the
// account message holds the account key pair as hex text, which must not stay
// in freed memory once the message is dropped. Both sides call it.
void wipe_member(json::Value& message, std::string_view key);
// read_account_wait, then wipe_member of "key": how side N takes each
// message of the wait, which it drops once read.
[[nodiscard]] expected<std::optional<LinkedAccount>, NetError> take_account_wait(json::Value& message);
// The done message's "history" as it came (absent: none); anything but done
// is Unexpected "the device in use sent {} instead of done" with the whole
// message as compact JSON. The history itself is checked when it is fetched.
[[nodiscard]] expected<std::optional<json::Value>, NetError> read_done(const json::Value& message);
// The checks made when the history is fetched, in order: "the history has no
// id", "the history's {key|sha256} is not 64 hex characters", "the history
// has no size" (all Unexpected).
[[nodiscard]] expected<LinkedHistory, NetError> read_linked_history(const json::Value& history);

// ---- side E ----
// Unexpected "the new device sent {} instead of ready", the whole message as
// compact JSON, for anything but ready.
[[nodiscard]] expected<void, NetError> read_ready(const json::Value& message);

// A JSON whole number without sign, fraction or exponent.
std::optional<std::uint64_t> read_count(const json::Value* value);
// 64 hex digits of either case, as 32 bytes.
std::optional<Bytes> read_hex_key(const json::Value* value);

}  // namespace nolvane::core::link
