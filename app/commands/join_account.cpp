/*
 * Links this computer to an account over a pairing connection and brings its store and client up
 * to date. pair_and_adopt runs the exchange as a fixed sequence in which each step needs the one
 * before: open the pairing, agree on a channel, say hello, wait for the account key, store it,
 * connect, publish key packages, report ready, read done. link_as_new_device then runs a sync pass
 * and fetches the history if done carried one. A failing step returns at once, and the error's
 * wording depends on whether the account message had arrived yet.
 */
#include "app/commands/join_account.h"

#include <string>
#include <utility>

#include "base/unicode.h"
#include "core/link/channel.h"
#include "core/link/code.h"
#include "core/link/conversation.h"
#include "core/net/store_adapter.h"
#include "core/ops/key_package_ops.h"
#include "core/ops/linked_history.h"
#include "core/store/identity.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app::commands {
namespace {

namespace net = core::net;
namespace link = core::link;
using net::NetError;
using net::RelayClient;

// A frame that is no object, has no "t", or has a "t" that is not text is simply not of this kind.
// The object check comes first, so find is called on objects only.
bool is_kind(const json::Value& frame, std::string_view kind) {
  const json::Value* t = frame.if_object() ? frame.find("t") : nullptr;
  return t != nullptr && t->if_string() != nullptr && *t->if_string() == kind;
}

// Trimming serves only to refuse a blank name. The length is counted on the name as given, in
// characters and not bytes, so surrounding spaces count towards the 64.
bool name_fits(std::string_view name) {
  return !trim_white_space(name).empty() && char_count(name) <= 64 && !has_control_char(name);
}

// A wait up to the account message: the pairing's end is worded for the person.
template <class T>
expected<T, NetError> ended(expected<T, NetError> waited) {
  if (!waited) return unexpected(net::msg_linking_ended(waited.error()));
  return waited;
}

// Takes one message off the pairing connection and opens it with the channel. With up_to_account
// set, only a failed receive is reworded as the linking having ended; a message that does not open
// stays a link error in both cases.
expected<json::Value, NetError> receive_sealed(net::PairingConnection& pairing, link::LinkChannel& channel,
                                               bool up_to_account) {
  auto bytes = net::receive_from_pairing_relay(pairing);
  if (up_to_account) bytes = ended(std::move(bytes));
  if (!bytes) return unexpected(std::move(bytes.error()));
  auto message = link::open_link_message(channel, *bytes);
  if (!message) return unexpected(NetError::link(std::move(message.error())));
  return std::move(*message);
}

expected<void, NetError> send_sealed(net::PairingConnection& pairing, link::LinkChannel& channel,
                                     const json::Value& message) {
  return net::send_to_pairing_relay(pairing, link::seal_link_message(channel, message));
}

// Up to done; gives done's history when it carried one.
expected<std::optional<json::Value>, NetError> pair_and_adopt(RelayClient& client,
                                                              const net::NewDeviceLink& link_data,
                                                              std::string_view name,
                                                              std::chrono::milliseconds frame_wait) {
  // Checked before the store is read or a connection opened, so a bad name costs nothing on the
  // relay.
  if (!name_fits(name)) {
    return unexpected(NetError::link(
        net::LinkError::message("a device name is 1 to 64 characters, without control characters")));
  }
  NV_TRY(core::store::Store * store, net::store_of(client, "linking this computer"));
  NV_TRY(const std::optional<std::string> identity_text,
         net::from_store(core::store::own_identity_text(*store)));
  NV_TRY(const std::string person, net::own_identity_for_linking(identity_text));
  NV_TRY(net::PairingConnection pairing,
         net::open_pairing_connection(link_data, person, frame_wait, {}, client.quitting()));

  // The first frame is read as plain JSON, since no channel exists yet. Anything but "opened"
  // stops the task, with the whole frame quoted in the error.
  NV_TRY(const json::Value first, ended(net::next_pairing_frame(pairing)));
  if (!is_kind(first, "opened")) {
    return unexpected(NetError::unexpected("the relay did not open the pairing: " + json::write(first)));
  }
  // This side is N and sends its first message before reading the other's. finish_link_handshake
  // consumes the handshake, so it cannot be used again afterwards; from then on messages go
  // through the channel.
  auto handshake = link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code(link_data.password),
                                              link_data.pairing);
  if (!handshake) return unexpected(NetError::link(std::move(handshake.error())));
  NV_TRY_VOID(net::send_to_pairing_relay(pairing, handshake->first_message()));
  NV_TRY(const Bytes theirs, ended(net::receive_from_pairing_relay(pairing)));
  auto channel = link::finish_link_handshake(std::move(*handshake), theirs);
  if (!channel) return unexpected(NetError::link(std::move(channel.error())));

  // The identity text read earlier was enough for the connection; the hello also needs the
  // signature key, hence this second, fuller read.
  NV_TRY(const std::optional<core::store::OwnIdentity> own,
         net::from_store(core::store::own_identity(*store)));
  if (!own) return unexpected(NetError::message("this store has no identity; make one before linking"));
  NV_TRY_VOID(send_sealed(pairing, *channel, link::hello_message(own->identity, own->signature_key, name)));

  // take_account_wait may accept a message and still give no account, in which case the next one
  // is read. The loop ends with an account or with the first error, so the code after it can use
  // account without a check.
  std::optional<link::LinkedAccount> account;
  while (!account) {
    NV_TRY(json::Value message, receive_sealed(pairing, *channel, true));
    NV_TRY(account, link::take_account_wait(message));
  }
  // The same key passes, so that a linking cut short after this point is
  // finished by linking again.
  NV_TRY_VOID(net::from_store(core::store::adopt_history_account_key(*store, account->key_pair.view())));
  NV_TRY_VOID(client.connect());
  // Five packages more than the account has rooms: with 3 rooms, 8 are published. Ready goes out
  // only after this has succeeded.
  NV_TRY_VOID(net::publish_key_packages(client, account->rooms + 5));
  NV_TRY_VOID(send_sealed(pairing, *channel, link::ready_message()));

  // The flag is false from here on: the account key is already adopted, so a broken connection is
  // reported as it is and not as a linking that ended.
  NV_TRY(const json::Value done, receive_sealed(pairing, *channel, false));
  NV_TRY(std::optional<json::Value> history, link::read_done(done));
  pairing.socket->close();
  return history;
}

}  // namespace

// The client is taken by value and lent to pair_and_adopt by reference. Returning nullopt for it
// lets it end with this call, and moving it into the outcome is what keeps it.
JoinOutcome link_as_new_device(RelayClient client, const net::NewDeviceLink& link_data, std::string_view name,
                               std::chrono::milliseconds frame_wait) {
  auto history = pair_and_adopt(client, link_data, name, frame_wait);
  if (!history) return {std::nullopt, std::move(history.error())};
  if (auto synced = net::sync_pass(client); !synced) return {std::nullopt, std::move(synced.error())};
  // Two layers are opened here: the expected was checked above, and this tests the optional inside
  // it. A done without history skips the fetch and counts as full success.
  if (*history) {
    if (auto fetched = net::fetch_linked_history(client, **history); !fetched) {
      return {std::move(client),
              NetError::refused(std::string(kHistoryNotBroughtOver) + fetched.error().to_string())};
    }
  }
  return {std::move(client), std::nullopt};
}

}  // namespace nolvane::app::commands
