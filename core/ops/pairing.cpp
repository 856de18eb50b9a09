/*
 * Opens, uses and ends a pairing on the relay, and waits for its notices. pair_open yields the
 * attempt that the other calls pass along with the pairing, so it comes first. Messages go out
 * through pair_send, sealed beforehand by send_sealed_to_pairing, while notices come back through
 * the client's event queue, where next_pair_notice picks out those of its own pairing and attempt.
 * Both ways of ending also clear that queue of the pairing's leftovers.
 */
#include "core/ops/pairing.h"

#include "base/encoding.h"
#include "core/net/answer.h"

namespace nolvane::core::net {
namespace {

json::Value pairing_body(std::string_view pairing, std::string_view attempt) {
  json::Value body;
  body.set("pairing", pairing);
  body.set("attempt", attempt);
  return body;
}

}  // namespace

expected<OpenPairing, NetError> pair_open(RelayClient& client, std::string pairing,
                                          link::LinkPassword password) {
  // A password that fails the check costs no request, so no pairing is opened for it.
  if (auto checked = link::check_link_password(password); !checked) {
    return unexpected(NetError::link(std::move(checked.error())));
  }
  json::Value body;
  body.set("pairing", pairing);
  NV_TRY(const Answer answer, client.request("pairOpen", std::move(body)));
  if (answer.err) return unexpected(NetError::refused(*answer.err));
  const json::Value* attempt = answer_member(answer.ok, "attempt");
  // A missing attempt and one that is not a string are treated alike, since later calls could not
  // name the pairing without it.
  if (attempt == nullptr || attempt->if_string() == nullptr) {
    return unexpected_answer("the pairOpen answer has no attempt");
  }
  return OpenPairing{std::move(pairing), *attempt->if_string(), std::move(password)};
}

expected<void, NetError> pair_send(RelayClient& client, std::string_view pairing, std::string_view attempt,
                                   BytesView bytes) {
  json::Value body = pairing_body(pairing, attempt);
  // JSON text cannot carry raw bytes, so they travel as base64.
  body.set("bytes", base64_encode(bytes));
  NV_TRY(const Answer answer, client.request("pairSend", std::move(body)));
  if (answer.err) return unexpected(NetError::refused(*answer.err));
  return {};
}

expected<void, NetError> send_sealed_to_pairing(RelayClient& client, std::string_view pairing,
                                                std::string_view attempt, link::LinkChannel& channel,
                                                const json::Value& message) {
  const Bytes sealed = link::seal_link_message(channel, message);
  return pair_send(client, pairing, attempt, sealed);
}

expected<void, NetError> pair_end(RelayClient& client, std::string_view pairing, std::string_view attempt,
                                  std::optional<std::string_view> reason) {
  json::Value body = pairing_body(pairing, attempt);
  if (reason) body.set("reason", *reason);
  auto answered = client.request("pairEnd", std::move(body));
  // Whatever the relay answers, this side is done with the pairing, also
  // with its notices that came in meanwhile.
  drop_queued_events(client.events(), pairing, attempt);
  // The result is unwrapped only now: returning early on a failed request would leave the
  // pairing's notices in the queue.
  NV_TRY(const Answer answer, std::move(answered));
  return pair_end_answer(answer);
}

// Returns the result of the parked send and does not judge the relay's answer here. The queue is
// cleared even when sending fails.
expected<std::uint64_t, NetError> send_pair_end(RelayClient& client, std::string_view pairing,
                                                std::string_view attempt) {
  auto sent = client.send_parked("pairEnd", pairing_body(pairing, attempt));
  drop_queued_events(client.events(), pairing, attempt);
  return sent;
}

expected<void, NetError> pair_end_answer(const Answer& answer) {
  // The relay has forgotten it already: ended twice, or dropped on its side.
  if (answer.err && *answer.err != "no such pairing") return unexpected(NetError::refused(*answer.err));
  return {};
}

expected<std::optional<PairSignal>, NetError> next_pair_notice(RelayClient& client, std::string_view pairing,
                                                               std::string_view attempt,
                                                               std::chrono::steady_clock::duration wait) {
  // The deadline is fixed once, so notices meant for others cannot stretch the wait.
  const auto deadline = client.clock().steady_now() + wait;
  while (true) {
    // The queue is looked at before the connection and the clock, so a notice that is already
    // there is returned even with a wait of zero or after the connection has ended.
    if (auto signal = take_queued_event(client.events(), pairing, attempt)) return signal;
    NV_TRY_VOID(client.check_connected());
    const auto left = deadline - client.clock().steady_now();
    // Running out of time is a success with an empty signal; errors are kept for a lost
    // connection.
    if (left <= std::chrono::steady_clock::duration::zero()) return std::optional<PairSignal>();
    auto next = client.next_incoming(left);
    if (std::holds_alternative<RelayClient::TimedOut>(next)) return std::optional<PairSignal>();
    if (std::holds_alternative<RelayClient::NoItem>(next)) {
      client.mark_dead();
      return unexpected(NetError::message(std::string(kConnectionEndedWhileLinking)));
    }
    // The notice may belong to something else, so the loop goes back to the queue to see whether a
    // matching one is there now.
    client.handle_notice(std::move(std::get<Incoming>(next)));
  }
}

}  // namespace nolvane::core::net
