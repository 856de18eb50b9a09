#include "relay/pairing.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/random.h"
#include "relay/requests.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

constexpr std::string_view kNoSuchPairing = "no such pairing";

std::string pair_notice(const std::string& pairing, const std::string& attempt, std::string_view key,
                        const json::Value& value) {
  json::Value out;
  out.set("t", "pair");
  out.set("pairing", pairing);
  out.set("attempt", attempt);
  out.set(key, value);
  return json::write(out);
}

}  // namespace

bool is_pairing_text(std::string_view pairing) {
  if (pairing == "code") return true;
  return pairing.size() == 32 && std::all_of(pairing.begin(), pairing.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Pairings::Attempt* Pairings::find(const std::string& attempt) {
  auto it =
      std::find_if(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.id == attempt; });
  return it == attempts_.end() ? nullptr : &*it;
}

// Another identity's attempt is no pairing of the sender's: the answer does
// not tell it that the attempt exists.
Pairings::Attempt* Pairings::find_opened_by(const Sender& opener, const std::string& pairing,
                                            const std::string& attempt) {
  Attempt* a = find(attempt);
  if (!a || a->opener != opener.identity || a->pairing != pairing) return nullptr;
  return a;
}

void Pairings::notify(const Attempt& a, std::string_view key, const std::string& value) {
  json::Value v = key == "joined" ? json::Value(true) : json::Value(value);
  hub_.send_to(a.connection, pair_notice(a.pairing, a.id, key, v));
}

void Pairings::erase(const std::string& attempt) {
  std::erase_if(attempts_, [&](const Attempt& a) { return a.id == attempt; });
}

std::expected<std::string, Refusal> Pairings::open(const Sender& opener, const std::string& pairing,
                                                   std::int64_t now, int per_person) {
  auto open_of_person = std::count_if(attempts_.begin(), attempts_.end(),
                                      [&](const Attempt& a) { return a.person == opener.person; });
  if (open_of_person >= per_person) return Fail(rate_limited());
  Attempt a;
  a.id = hex_encode(crypto::random_bytes_or_throw(16, "the relay's random source failed"));
  a.person = opener.person;
  a.pairing = pairing;
  a.opener = opener.identity;
  a.connection = opener.connection;
  a.created = now;
  a.order = next_order_++;
  attempts_.push_back(a);
  return a.id;
}

std::expected<void, Refusal> Pairings::send_to_new(const Sender& opener, const std::string& pairing,
                                                   const std::string& attempt,
                                                   const std::string& bytes_base64) {
  Attempt* a = find_opened_by(opener, pairing, attempt);
  if (!a) return Fail(refuse(std::string(kNoSuchPairing)));
  if (!a->joined || !a->socket) return Fail(refuse("the new device has not joined yet"));
  if (!a->socket->deliver(json::write(json::Object{{"t", "msg"}, {"bytes", bytes_base64}}))) {
    new_left(attempt);
    return Fail(refuse(std::string(kNoSuchPairing)));
  }
  return {};
}

std::expected<void, Refusal> Pairings::end(const Sender& opener, const std::string& pairing,
                                           const std::string& attempt, bool wrong_code) {
  Attempt* a = find_opened_by(opener, pairing, attempt);
  if (!a) return Fail(refuse(std::string(kNoSuchPairing)));
  // The new computer compares this reason byte for byte.
  if (a->socket) a->socket->end(wrong_code ? "the code was wrong" : "the pairing ended");
  erase(attempt);
  return {};
}

std::expected<std::string, JoinRefusal> Pairings::join(const std::string& person, const std::string& pairing,
                                                       std::shared_ptr<PairSocket> socket) {
  Attempt* newest = nullptr;
  bool any_joined = false;
  for (auto& a : attempts_) {
    if (a.person != person || a.pairing != pairing) continue;
    if (a.joined) {
      any_joined = true;
      continue;
    }
    if (!newest || a.order > newest->order) newest = &a;
  }
  if (!newest) {
    if (any_joined) return std::unexpected(JoinRefusal{409, "this pairing is already joined"});
    return std::unexpected(JoinRefusal{404, std::string(kNoSuchPairing)});
  }
  newest->joined = true;
  newest->socket = std::move(socket);
  return newest->id;
}

void Pairings::opened(const std::string& attempt) {
  if (Attempt* a = find(attempt)) notify(*a, "joined", "");
}

void Pairings::from_new(const std::string& attempt, const std::string& bytes_base64) {
  if (Attempt* a = find(attempt)) notify(*a, "bytes", bytes_base64);
}

void Pairings::new_left(const std::string& attempt) {
  Attempt* a = find(attempt);
  if (!a) return;
  notify(*a, "ended", "the new device left");
  erase(attempt);
}

void Pairings::connection_gone(const void* connection) {
  for (auto& a : attempts_) {
    if (a.connection == connection && a.socket) a.socket->end("the other device left");
  }
  std::erase_if(attempts_, [&](const Attempt& a) { return a.connection == connection; });
}

void Pairings::expire(std::int64_t now, std::int64_t unjoined_ms, std::int64_t total_ms) {
  std::vector<std::string> ended;
  for (auto& a : attempts_) {
    bool over = now - a.created >= total_ms || (!a.joined && now - a.created >= unjoined_ms);
    if (!over) continue;
    notify(a, "ended", "the pairing expired");
    if (a.socket) a.socket->end("the pairing expired");
    ended.push_back(a.id);
  }
  for (const auto& id : ended) erase(id);
}

namespace {

std::expected<std::string, Refusal> pairing_member(const Json& request) {
  NV_TRY(std::string pairing, member_text(request, "pairing"));
  if (!is_pairing_text(pairing)) return Fail(refuse("malformed request: pairing is not a pairing"));
  return pairing;
}

Outcome pair_open(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string pairing, pairing_member(request));
  NV_TRY(std::string attempt,
         relay.pairings().open(sender, pairing, relay.now(), relay.settings().pairings_per_person));
  return json::write(json::Object{{"attempt", attempt}});
}

Outcome pair_send(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string pairing, pairing_member(request));
  NV_TRY(std::string attempt, member_text(request, "attempt"));
  NV_TRY(Bytes bytes, member_base64(request, "bytes"));
  // What N receives must fit the pairing socket's frame.
  if (bytes.size() / 3 * 4 + 64 > relay.settings().max_pair_frame_bytes)
    return Fail(refuse("the pairing message is too large"));
  NV_TRY_VOID(relay.pairings().send_to_new(sender, pairing, attempt, base64_encode(bytes)));
  return std::string();
}

Outcome pair_end(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string pairing, pairing_member(request));
  NV_TRY(std::string attempt, member_text(request, "attempt"));
  bool wrong_code = false;
  if (has_member(request, "reason")) {
    NV_TRY(std::string reason, member_text(request, "reason"));
    if (reason != "wrong code") return Fail(refuse("malformed request: reason is not \"wrong code\""));
    wrong_code = true;
  }
  NV_TRY_VOID(relay.pairings().end(sender, pairing, attempt, wrong_code));
  return std::string();
}

}  // namespace

bool is_pairing_request(std::string_view t) { return t == "pairOpen" || t == "pairSend" || t == "pairEnd"; }

Outcome handle_pairing_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  // Only a device links a new computer; agents never hold the account key.
  if (sender.agent) return Fail(refuse("an agent identity may not use " + std::string(t)));
  if (t == "pairOpen") return pair_open(relay, sender, request);
  if (t == "pairSend") return pair_send(relay, sender, request);
  return pair_end(relay, sender, request);
}

}  // namespace nolvane::relay
