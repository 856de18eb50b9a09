/*
 * Queues a room's new name and description as one message in the local store, then flushes that
 * room through the relay client. Queueing is the turning point: a failure before it is returned
 * and leaves nothing to send, while a failed flush after it goes to the report hook and the call
 * still succeeds.
 */
#include "app/checks/room_change.h"

#include <fmt/format.h>

#include "app/checks/key_change_texts.h"
#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "core/net/store_adapter.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/sync/flush.h"

namespace nolvane::app::checks {

expected<void, std::string> tell_room_change(core::net::RelayClient& client, std::string_view room,
                                             std::optional<std::string> description, std::string name) {
  auto store = core::net::store_of(client, "telling the room its change");
  if (!store) return unexpected(store.error().to_string());
  const core::records::MessageContent content{core::records::MessageContent::Room{
      core::records::new_message_id(), std::move(name), std::nullopt, std::move(description)}};
  // Read before queueing, so a clock that fails leaves no message behind.
  NV_TRY(const std::int64_t now, now_unix_ms(client.clock()));
  if (auto queued = core::outbox::enqueue_message(**store, room, content, now); !queued) {
    return unexpected(queued.error().message());
  }
  if (auto flushed = core::net::flush_and_confirm_room(client, room); !flushed) {
    // Naming the room is another store read that can fail too; the bare id then stands in, so the
    // flush error is reported either way.
    auto label = room_name_or_unnamed(**store, room);
    hook::report_error(hook::readable_error_text(
        **store, fmt::format("the change of {} is queued and goes out with the next sync: {}",
                             label ? *label : std::string(room), flushed.error().to_string())));
  }
  return {};
}

}  // namespace nolvane::app::checks
