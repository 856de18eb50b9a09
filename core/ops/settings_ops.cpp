/*
 * Writes this person's settings to the relay and sends their display name to rooms as signed
 * profile messages. A setting is sealed by the store, sent with "putSetting", and the version in
 * the answer decides whether the store's settings place moves on. Publishing a display name runs
 * that path first and then goes through the rooms, queuing a message and running the room step in
 * those that take the general name. Setting errors go back to the caller, while a room's sending
 * errors are only reported on the client.
 */
#include "core/ops/settings_ops.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/encoding.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/records/profile.h"
#include "core/store/display_names.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"

namespace nolvane::core::net {
namespace {

NetError no_version() { return NetError::unexpected("putSetting answered without a version"); }

// A whole JSON number 0 to 2^63-1: the store keeps places as signed numbers.
expected<std::int64_t, NetError> answered_version(const json::Value& payload) {
  const json::Value* version = payload.find("version");
  if (version == nullptr) return unexpected(no_version());
  const std::optional<std::uint64_t> number = version->if_unsigned();
  // The bound is tested before the cast: 2^63 would come out negative, while 2^63-1 still passes.
  if (!number || *number > static_cast<std::uint64_t>(INT64_MAX)) return unexpected(no_version());
  return static_cast<std::int64_t>(*number);
}

}  // namespace

// The store seals the value first, and exactly those sealed bytes go to the relay, so a store
// error means nothing was asked of it.
expected<void, NetError> put_setting(RelayClient& client, std::string_view name, const json::Value& value) {
  NV_TRY(store::Store * store, store_of(client, "putSetting"));
  auto sealed = store::put_setting(*store, name, value);
  if (!sealed) return unexpected(NetError::store(std::move(sealed.error())));
  return send_sealed_setting(client, name, *sealed);
}

// Takes bytes that are sealed already. The settings place is touched only after a usable version
// has come back, so a failed request leaves it where it was.
expected<void, NetError> send_sealed_setting(RelayClient& client, std::string_view name, BytesView sealed) {
  NV_TRY(store::Store * store, store_of(client, "putSetting"));
  json::Value body;
  body.set("name", name);
  body.set("body", base64_encode(sealed));
  NV_TRY(Answer answer, client.request("putSetting", std::move(body)));
  NV_TRY(json::Value payload, std::move(answer).ok_payload());
  NV_TRY(std::int64_t version, answered_version(payload));
  // The relay numbers every device's writes of this person in one row: a
  // version past the place's next one means another device wrote in
  // between, and moving the place over it would skip that setting for good.
  // The next settings read brings both; this write reads back unchanged.
  NV_TRY(std::int64_t place, from_store(store::settings_sync_after(*store)));
  // With the place at 7, an answer of 8 moves it to 8; an answer of 9 leaves it at 7, so the next
  // read still covers 8. Both cases are success. The INT64_MAX test comes first because place + 1
  // would overflow there.
  if (place == INT64_MAX || version != place + 1) return {};
  // An error here comes after the relay has answered with a version, so the caller can see a
  // failure for a setting the relay took.
  if (auto advanced = store::advance_settings_sync(*store, version); !advanced) {
    return unexpected(NetError::store(std::move(advanced.error())));
  }
  return {};
}

// The room's own name wins whenever one is set, even an empty one; otherwise the general name is
// given, which may be none.
expected<std::optional<std::string>, store::StoreError> display_name_for_room(const store::Store& store,
                                                                              std::string_view room) {
  NV_TRY(std::optional<std::string> own, store::room_profile_name(store, room));
  if (own) return own;
  return store::profile_name(store);
}

// The setting goes out before any room is told, so a refused name or a failed "putSetting" reaches
// no room. A store error inside the loop ends it, leaving earlier rooms already handled and later
// ones not.
expected<void, NetError> publish_display_name(RelayClient& client, std::string_view name) {
  NV_TRY(store::Store * store, store_of(client, "publishing a display name"));
  auto checked = records::display_name_rule(name);
  if (!checked) return unexpected(NetError::store(store::StoreError::refused(std::move(checked.error()))));
  // What the rule gives back is published, not the name as passed in.
  NV_TRY_VOID(put_setting(client, "profile.name", json::Value(*checked)));
  auto rooms = store::room_ids(*store);
  if (!rooms) return unexpected(NetError::store(std::move(rooms.error())));
  for (const std::string& room : *rooms) {
    auto state = store::room_state(*store, room);
    if (!state) return unexpected(NetError::store(std::move(state.error())));
    if (state->gone()) continue;
    auto own = store::room_profile_name(*store, room);
    if (!own) return unexpected(NetError::store(std::move(own.error())));
    if (*own) continue;  // the room keeps its own name, even an empty one
    // Returns nothing, so one room's failure does not keep the name from the rooms after it.
    send_room_display_name(client, room);
  }
  return {};
}

// Failures end in report_error and never reach the caller. A room state that cannot be read does
// not stop the sending; only a state known to be gone does.
void send_room_display_name(RelayClient& client, std::string_view room) {
  auto store = store_of(client, "sending a display name");
  if (!store) {
    report_error(
        client, fmt::format("this person's display name for room {} could not be read, so it is not sent: {}",
                            room, store.error().to_string()));
    return;
  }
  // A room that is gone takes no message.
  if (auto state = store::room_state(**store, room); state && state->gone()) return;
  auto name = display_name_for_room(**store, room);
  if (!name) {
    report_error(
        client, fmt::format("this person's display name for room {} could not be read, so it is not sent: {}",
                            room, name.error().message()));
    return;
  }
  // Tests whether a name is set, not whether it has text: an empty name is still sent.
  if (!*name) return;
  auto record = store::make_profile_record(**store, room, **name);
  if (!record) {
    report_error(
        client,
        fmt::format("this person's display name for room {} could not be signed, so it is not sent: {}", room,
                    record.error().message()));
    return;
  }
  records::MessageContent content{records::MessageContent::Profile{records::new_message_id(), {*record}}};
  // Gathers the clock's, the queue's and the room step's errors into one result, so a single
  // report below covers them.
  auto sent = [&]() -> expected<void, NetError> {
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    if (auto queued = outbox::enqueue_message(**store, room, content, now); !queued) {
      return unexpected(NetError::store(std::move(queued.error())));
    }
    // Runs after the message is queued, since this step is what flushes the room. Only its failure
    // matters here; the room's report is dropped.
    NV_TRY(SyncReport ignored, flush_and_confirm_room(client, room));
    (void)ignored;
    return {};
  }();
  if (!sent) {
    report_error(client, fmt::format("this person's display name for room {} could not be sent: {}", room,
                                     sent.error().to_string()));
  }
}

}  // namespace nolvane::core::net
