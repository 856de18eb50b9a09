// Letting a WebSocket connection in: the hello that proves its identity
// against the challenge's nonce, and the sliding windows of the connect
// limits. On the relay's I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "relay/relay.h"

namespace nolvane::relay {

struct Proof {
  std::string identity;
  Bytes sig;
};

// {"proofs":[{"identity":...,"sig":...}],"t":"hello"} with exactly one proof.
std::optional<Proof> read_hello(std::string_view text);

// Why the proof does not admit the identity, or nothing when it does.
// Throws StorageFailure.
std::optional<std::string> check_proof(Relay& relay, const std::string& query_identity, const Proof& proof,
                                       BytesView nonce);

// Sliding windows of event times per key, for the connection limits that
// must be checked before an event is counted.
class Windows {
 public:
  bool full(const std::string& key, int limit, std::int64_t window_ms, std::int64_t now);
  void add(const std::string& key, std::int64_t now, std::int64_t window_ms);

 private:
  // A few times each, oldest first: a vector, not a deque, costs one
  // small block per key.
  std::unordered_map<std::string, std::vector<std::int64_t>> events_;
};

}  // namespace nolvane::relay
