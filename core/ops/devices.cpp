/*
 * Reads a person's device list from the relay's directory and publishes device records to it. A
 * lookup sends one request, then hands the answer to a separate step that checks that it names the
 * person asked for and that each device belongs to them, so a caller with an Answer in hand can
 * use that step alone. Publishing has two routes with the same fields: an HTTP post that takes key
 * and vouch from this store and carries a session, and a client request whose caller brings both.
 */
#include "core/ops/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/net/connection.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/directory.h"
#include "core/store/identity.h"

namespace nolvane::core::net {
namespace {

// Both publishing routes build their body here, with key and vouch as hex text because JSON has no
// bytes.
json::Value device_fields(std::string_view identity, BytesView signature_key, BytesView vouch) {
  json::Value body;
  body.set("identity", identity);
  body.set("signatureKey", hex_encode(signature_key));
  body.set("vouch", hex_encode(vouch));
  return body;
}

}  // namespace

expected<std::vector<std::string>, NetError> look_up_person_devices(RelayClient& client,
                                                                    std::string_view name) {
  NV_TRY(const Answer answer, client.request("personDevices", person_devices_request(name)));
  return person_devices_of_answer(name, answer);
}

expected<std::vector<std::string>, NetError> person_devices_of_answer(std::string_view name,
                                                                      const Answer& answer) {
  if (answer.err) {
    // The relay's sentence, not its refusal word, says whether the person exists.
    if (*answer.err == "no such person") {
      return unexpected(NetError::refused(fmt::format("{} has no account on nolvane", name)));
    }
    return unexpected(
        NetError::refused(fmt::format("the directory does not hold {}: {}", name, *answer.err)));
  }
  auto entry = parse_person_devices(answer.ok);
  if (!entry) {
    return unexpected(
        NetError::unexpected(fmt::format("the directory answer for {} is missing its devices", name)));
  }
  // The reply must be about the name that was asked; the text check_answered_person gives becomes
  // the error.
  if (auto same = check_answered_person(name, entry->person, entry->nickname); !same) {
    return unexpected(NetError::unexpected(std::move(same.error())));
  }
  std::vector<std::string> identities;
  identities.reserve(entry->devices.size());
  for (DirectoryDevice& device : entry->devices) {
    NV_TRY(const std::string_view person, split_identity(device.identity));
    // One device of another person fails the whole answer instead of being skipped: with
    // entry->person "ana", an identity "bo/desk" returns the error.
    if (person != entry->person) {
      return unexpected(NetError::unexpected(
          fmt::format("the directory answered {}, not a device of {}", device.identity, entry->person)));
    }
    // Moved out last, because the check and its message still read device.identity.
    identities.push_back(std::move(device.identity));
  }
  // Gives callers an order by text that does not depend on the relay's; repeated identities stay.
  std::stable_sort(identities.begin(), identities.end());
  return identities;
}

expected<void, NetError> publish_device_http(RelayClient& client, std::string_view session) {
  NV_TRY(store::Store * store, store_of(client, "publishing this device"));
  NV_TRY(const store::OwnIdentity own, require_own_identity(*store));
  // The vouch is made for this device's own signature key, so the own identity must be read first.
  auto vouch = store::vouch_for_device(*store, own.signature_key);
  if (!vouch) return unexpected(NetError::store(std::move(vouch.error())));
  const std::string body = json::write(device_fields(own.identity, own.signature_key, *vouch));
  NV_TRY(const HttpAnswer answer, client.http().post(client.server() + "/devices", body,
                                                     {{"nolvane-protocol", std::to_string(kProtocolVersion)},
                                                      {"authorization", "Bearer " + std::string(session)},
                                                      {"content-type", "application/json"},
                                                      {"expect", ""}}));
  // A post that got no answer has already returned; here the answer itself decides success.
  return check_http_answer(answer);
}

expected<void, NetError> publish_device(RelayClient& client, std::string_view identity,
                                        BytesView signature_key, BytesView vouch) {
  NV_TRY(Answer answer, client.request("publishDevice", device_fields(identity, signature_key, vouch)));
  // The payload is of no use, but taking it turns a refusal into an error.
  NV_TRY(json::Value ignored, std::move(answer).ok_payload());
  (void)ignored;
  return {};
}

expected<void, NetError> publish_agent_device(RelayClient& client, std::string_view identity,
                                              BytesView signature_key, BytesView vouch) {
  return publish_device(client, identity, signature_key, vouch);
}

}  // namespace nolvane::core::net
