/*
 * Takes a pairing from the new device's arrival to a checked candidate. Each pass of the loop
 * reads one notice and acts by the state kept in the OpenPairing: `joined` is set first, the first
 * bytes then run the exchange and yield `channel`, and the next bytes are opened as the sealed
 * hello. That hello must pass its own checks and then the directory's before it becomes
 * `candidate`. Because the state outlives the call, running out of budget between two steps loses
 * nothing.
 */
#include "core/ops/hello_wait.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/link/conversation.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/directory.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"

namespace nolvane::core::net {
namespace {

using Outcome = expected<std::optional<NewDeviceCandidate>, NetError>;

const std::string* member_text(const json::Value& message, std::string_view key) {
  const json::Value* value = message.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

// The length is counted on the untrimmed name and in characters, not bytes: 64 letters fit, the
// same 64 with a space behind them make 65 and do not.
bool name_fits(const std::string& name) {
  return !trim_white_space(name).empty() && char_count(name) <= 64 && !has_control_char(name);
}

// The hello's own checks, in order; the refusal text of the first that fails.
expected<NewDeviceCandidate, std::string> check_hello(const json::Value& hello, std::string_view own) {
  const std::string* t = member_text(hello, "t");
  if (t == nullptr || *t != "hello") return unexpected(std::string("the new device did not send a hello"));
  const std::string* identity = member_text(hello, "identity");
  if (identity == nullptr) return unexpected(std::string("the new device's hello has no identity"));
  auto key = link::read_hex_key(hello.find("signatureKey"));
  if (!key) return unexpected(std::string("the new device's signatureKey is not 64 hex characters"));
  const std::string* name = member_text(hello, "name");
  if (name == nullptr || !name_fits(*name)) {
    return unexpected(std::string(
        "the new device's name is missing, longer than 64 characters, or has control characters"));
  }
  // Splits at the first slash: "p/d" gives slash 1 and the person "p", which must be this
  // account's own person.
  const auto slash = identity->find('/');
  if (slash == std::string::npos) {
    return unexpected(std::string("the new device's identity is not a person/device name"));
  }
  if (std::string_view(*identity).substr(0, slash) != own) {
    return unexpected(std::string("the new device named an identity of another person's account"));
  }
  return NewDeviceCandidate{*identity, std::move(*key), *name};
}

// What the directory says of the hello's identity: nothing to refuse, the
// refusal's text, or an error that ends the call without a refusal.
expected<std::optional<std::string>, NetError> check_directory(RelayClient& client,
                                                               const NewDeviceCandidate& hello,
                                                               const std::string& own) {
  using Refusal = std::optional<std::string>;
  json::Value body;
  body.set("identity", hello.identity);
  // A failed request becomes a refusal, not a NetError, so that the caller sends the new device a
  // reason.
  auto answer = client.request("lookup", std::move(body));
  if (!answer) {
    return Refusal(fmt::format("the directory could not be asked about {}: {}", hello.identity,
                               answer.error().to_string()));
  }
  // A new identity: nothing of the store is read.
  if (answer->err && *answer->err == "no such device") return Refusal();
  if (answer->err) {
    return Refusal(
        fmt::format("the directory could not be asked about {}: {}", hello.identity, *answer->err));
  }
  auto entry = parse_directory_device(answer->ok);
  if (!entry) return Refusal(fmt::format("the directory answer for {} is missing a key", hello.identity));

  NV_TRY(store::Store * store, store_of(client, "checking a new device"));
  NV_TRY(const auto known, from_store(store::person_account_key(*store, own)));
  if (known && !same_bytes(*known, entry->account_key)) {
    NV_TRY(const std::int64_t now, now_ms(client.clock()));
    NV_TRY_VOID(from_store(store::record_key_change(*store, own, *known, entry->account_key, now)));
    return Refusal(fmt::format("{}'s account key changed; not trusted", own));
  }
  const Bytes& account_key = known ? *known : entry->account_key;
  if (!check_vouch(hello.identity, account_key, entry->signature_key, entry->vouch)) {
    return Refusal(
        fmt::format("the vouch for {} does not check out with {}'s account key", hello.identity, own));
  }
  NV_TRY(const auto nickname, from_store(store::person_nickname(*store, own)));
  if (auto fits = check_answered_nickname(nickname, entry->nickname); !fits) return Refusal(fits.error());
  // Reached only after the vouch and nickname have passed, and it runs even when the name turns
  // out to be taken below: what was learned of the person holds either way.
  NV_TRY_VOID(from_store(store::remember_person(*store, own, account_key, entry->nickname)));
  // The same signature key means the device is already listed and is linking again, which is
  // allowed. Another key under the same identity would give two devices one name.
  if (same_bytes(entry->signature_key, hello.signature_key)) return Refusal();
  return Refusal(std::string("a device of that name is already linked"));
}

// The connection's own failures also end the pairing, as far as it can.
NetError ended_wait(RelayClient& client, const OpenPairing& pairing, NetError error) {
  (void)pair_end(client, pairing.pairing, pairing.attempt);
  return error;
}

// Opens and checks the hello with the channel taken out of the pairing.
Outcome take_hello(RelayClient& client, OpenPairing& pairing, const std::string& own, const Bytes& sealed) {
  if (!pairing.channel) return unexpected(NetError::unexpected("the pairing has no sealed channel"));
  link::LinkChannel channel = std::move(*pairing.channel);
  // A moved-from optional still counts as filled, so without the reset `pairing.channel` would
  // look usable while it is not.
  pairing.channel.reset();
  auto hello = link::open_link_message(channel, sealed);
  if (!hello) {
    (void)pair_end(client, pairing.pairing, pairing.attempt, "wrong code");
    return unexpected(NetError::link(std::move(hello.error())));
  }
  auto candidate = check_hello(*hello, own);
  if (!candidate) {
    return unexpected(
        refuse_new_device(client, pairing.pairing, pairing.attempt, &channel, std::move(candidate.error())));
  }
  NV_TRY(const auto refusal, check_directory(client, *candidate, own));
  if (refusal) {
    return unexpected(refuse_new_device(client, pairing.pairing, pairing.attempt, &channel, *refusal));
  }
  // Only a hello that passed puts the channel back. The candidate is copied here before the last
  // line moves from it, and once set it answers every later call.
  pairing.channel = std::move(channel);
  pairing.candidate = *candidate;
  return std::optional<NewDeviceCandidate>(std::move(*candidate));
}

// Side E's half of the exchange, answering the new computer's message.
expected<void, NetError> take_exchange(RelayClient& client, OpenPairing& pairing, const Bytes& theirs) {
  auto handshake = link::start_link_handshake(link::LinkSide::E, pairing.password, pairing.pairing);
  if (!handshake) return unexpected(NetError::link(std::move(handshake.error())));
  // Ours goes out before theirs is processed, so the new device is sent its message even if
  // finishing fails here. `first_message` also has to be read before the next step moves the
  // handshake away.
  NV_TRY_VOID(pair_send(client, pairing.pairing, pairing.attempt, handshake->first_message()));
  auto channel = link::finish_link_handshake(std::move(*handshake), theirs);
  if (!channel) {
    (void)pair_end(client, pairing.pairing, pairing.attempt);
    return unexpected(NetError::link(std::move(channel.error())));
  }
  pairing.channel = std::move(*channel);
  return {};
}

}  // namespace

// `reason` is used for the sealed text first and moved into the error last. A null channel skips
// the message and just ends the pairing.
NetError refuse_new_device(RelayClient& client, std::string_view pairing, std::string_view attempt,
                           link::LinkChannel* channel, std::string reason) {
  if (channel != nullptr) {
    (void)send_sealed_to_pairing(client, pairing, attempt, *channel, link::refusal_message(reason));
  }
  (void)pair_end(client, pairing, attempt);
  return NetError::refused(std::move(reason));
}

Outcome await_new_device_hello(RelayClient& client, OpenPairing& pairing,
                               std::chrono::steady_clock::duration budget) {
  if (pairing.candidate) return pairing.candidate;
  NV_TRY(const std::string own, own_person(client));
  // Fixed once for the whole call, so notices do not extend it: with a budget of 10 s and a join
  // after 4 s, the next wait gets 6 s.
  const auto deadline = client.clock().steady_now() + budget;
  while (true) {
    const auto left =
        std::max(deadline - client.clock().steady_now(), std::chrono::steady_clock::duration::zero());
    auto notice = next_pair_notice(client, pairing.pairing, pairing.attempt, left);
    if (!notice) return unexpected(ended_wait(client, pairing, std::move(notice.error())));
    // An error sits in the outer result, while an empty inner optional means time ran out. The
    // latter is a success with nothing in it and leaves the pairing as it stands.
    if (!*notice) return std::optional<NewDeviceCandidate>();
    const PairSignal& signal = **notice;
    if (const auto* ended = std::get_if<PairEnded>(&signal)) {
      if (!pairing.joined) {
        return unexpected(NetError::refused("the pairing ended before the new device joined: " + ended->why));
      }
      return unexpected(NetError::refused("the pairing ended: " + ended->why));
    }
    if (std::holds_alternative<PairJoined>(signal)) {
      if (pairing.joined) return unexpected(NetError::unexpected("the new device joined the pairing twice"));
      pairing.joined = true;
      continue;
    }
    const Bytes& bytes = std::get<PairBytes>(signal).bytes;
    if (!pairing.joined) return unexpected(NetError::unexpected("the new device sent bytes before joining"));
    // No channel yet means these bytes are the new device's half of the exchange. They are used up
    // by it; the hello has to come in a later notice.
    if (!pairing.channel) {
      NV_TRY_VOID(take_exchange(client, pairing, bytes));
      continue;
    }
    return take_hello(client, pairing, own, bytes);
  }
}

}  // namespace nolvane::core::net
