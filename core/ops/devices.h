// The relay's directory of a person's devices, read and written: the plain
// look-up of the identities listed for a person, and the publishing of an
// identity with its signature key and the vouch of the person's account key
// — by HTTP with a sign-in's session before this device may connect, or over
// the connection for another identity of the same person.
//
// Each call holds the client for its whole run (one task at a time) and
// blocks that task; nothing here retries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// The identities the directory lists for a person id, or for a nickname (a
// name holding "."), sorted by byte. Only reads: no vouch is checked and
// nothing is stored; any failure ends the look-up with nothing listed.
//   Refused "{name} has no account on nolvane" for "no such person", else
//   Refused "the directory does not hold {name}: {err}";
//   Unexpected "the directory answer for {name} is missing its devices",
//   "the server answered a different person than asked for",
//   "not an identity: {}", "the directory answered {identity}, not a device of {person}";
//   the request's own errors unchanged.
[[nodiscard]] expected<std::vector<std::string>, NetError> look_up_person_devices(RelayClient& client,
                                                                                  std::string_view name);
// The same look-up's answer read, for a request sent with send_parked
// ("personDevices", person_devices_request(name)).
[[nodiscard]] expected<std::vector<std::string>, NetError> person_devices_of_answer(std::string_view name,
                                                                                    const Answer& answer);

// Publishes this device (the store's own identity and signature key, vouched
// for by the store's account key) with POST {server}/devices, authorised by
// `session`; needs no connection. Only status 200 succeeds, its body
// unread; any other status, 201 included, is Refused "the server answered
// {status phrase}: {reason from the body}". The store's errors
// ("this store has no identity yet; make one before connecting", the
// account key's) and ConnectionFailed "the HTTP call failed: {}" as they
// come.
[[nodiscard]] expected<void, NetError> publish_device_http(RelayClient& client, std::string_view session);

// "publishDevice" {identity, signatureKey, vouch in hex} over the
// connection, for another identity of this person; a refusal is Refused
// with the relay's text. Writes nothing.
[[nodiscard]] expected<void, NetError> publish_device(RelayClient& client, std::string_view identity,
                                                      BytesView signature_key, BytesView vouch);
// The same request for an agent identity; the vouch is the agent vouch.
[[nodiscard]] expected<void, NetError> publish_agent_device(RelayClient& client, std::string_view identity,
                                                            BytesView signature_key, BytesView vouch);

}  // namespace nolvane::core::net
