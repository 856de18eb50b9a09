/*
 * Decides whether a WebSocket peer may connect, and keeps the counts for the connect limits.
 * read_hello() judges form alone; the Proof it returns goes to check_proof(), which looks the
 * identity up in the database and verifies the signature over the challenge. Windows lives in
 * memory and splits the test from the count: full() asks, add() records.
 */
#include "relay/hello.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/ed25519.h"
#include "proto/texts.h"
#include "relay/directory.h"
#include "relay/requests.h"

namespace nolvane::relay {

std::optional<Proof> read_hello(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::refuse);
  if (!v || !v->if_object() || !within_depth(*v, 8)) return std::nullopt;
  const auto* t = v->find("t");
  const auto* proofs = v->find("proofs");
  if (!t || !t->if_string() || *t->if_string() != "hello") return std::nullopt;
  const json::Array* list = proofs ? proofs->if_array() : nullptr;
  if (!list || list->size() != 1) return std::nullopt;
  const json::Value& p = (*list)[0];
  if (!p.if_object()) return std::nullopt;
  const auto* identity = p.find("identity");
  const auto* sig = p.find("sig");
  if (!identity || !identity->if_string() || !sig || !sig->if_string()) return std::nullopt;
  auto sig_bytes = hex_decode(*sig->if_string());
  if (!sig_bytes) return std::nullopt;
  return Proof{*identity->if_string(), std::move(*sig_bytes)};
}

std::optional<std::string> check_proof(Relay& relay, const std::string& query_identity, const Proof& proof,
                                       BytesView nonce) {
  if (proof.identity != query_identity) return "the proof is for another identity";
  auto published = find_identity(relay.db(), proof.identity);
  if (!published) return proof.identity + " is not published";
  if (!find_person(relay.db(), published->person)) return "the account was deleted";
  // The signed text is rebuilt here from the identity and this connection's nonce, so a signature
  // made for another nonce does not verify.
  auto message = proto::connect_challenge_text(proof.identity, nonce);
  if (!message || !crypto::ed25519_verify(published->signature_key, *message, proof.sig)) {
    return "the proof does not verify";
  }
  return std::nullopt;
}

bool Windows::full(const std::string& key, int limit, std::int64_t window_ms, std::int64_t now) {
  auto it = events_.find(key);
  if (it == events_.end()) return false;
  auto& times = it->second;
  // A time exactly one window old no longer counts: with a window of 1000 and now 5000, 4000 goes
  // and 4001 stays.
  std::erase_if(times, [&](std::int64_t t) { return t <= now - window_ms; });
  if (times.empty()) {
    events_.erase(it);
    return false;
  }
  return static_cast<int>(times.size()) >= limit;
}

void Windows::add(const std::string& key, std::int64_t now, std::int64_t window_ms) {
  // Keys of the past leave now and then, so many addresses do not pile up.
  if (events_.size() > 100'000) {
    // back() is a key's newest time. It exists because full() erases a key whose times have all
    // gone.
    std::erase_if(events_, [&](const auto& e) { return e.second.back() <= now - window_ms; });
  }
  events_[key].push_back(now);
}

}  // namespace nolvane::relay
