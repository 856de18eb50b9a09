/*
 * Pulls the synced settings from the relay into the local store, one request per page. Each answer
 * is checked field by field, and its settings go to the store one at a time, so a fault midway
 * keeps what was already applied. The loop's own `after` decides what the next page asks for,
 * while the store's place, read once at the start, decides where a later call begins.
 */
#include "core/ops/settings_pages.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/store_adapter.h"
#include "core/store/settings.h"

namespace nolvane::core::net {

expected<void, NetError> read_settings_pages(RelayClient& client) {
  NV_TRY_VOID(client.check_connected());
  NV_TRY(store::Store * store, store_of(client, "reading the settings"));
  auto position = store::settings_sync_after(*store);
  if (!position) return unexpected(NetError::store(std::move(position.error())));
  // A negative place becomes 0, since a plain cast would turn -1 into 2^64-1 and ask from past
  // every version.
  std::uint64_t after = *position < 0 ? 0 : static_cast<std::uint64_t>(*position);
  for (;;) {
    const std::uint64_t asked = after;
    json::Value body;
    body.set("after", asked);
    NV_TRY(Answer answer, client.request("settings", std::move(body)));
    NV_TRY(json::Value page, std::move(answer).ok_payload());
    const json::Value* listed = page.if_object() ? page.find("settings") : nullptr;
    if (listed == nullptr || listed->if_array() == nullptr)
      return unexpected_answer("a settings answer has no settings");
    const json::Value* more = page.find("more");
    // A `more` that is not a boolean counts as missing. Reading it as false would end the loop and
    // mark the settings as checked after an incomplete read.
    const std::optional<bool> more_flag = more ? more->if_bool() : std::nullopt;
    if (!more_flag) return unexpected_answer("a settings answer has no more");
    for (const json::Value& setting : *listed->if_array()) {
      NV_TRY(std::string name, answer_text(setting, "name"));
      NV_TRY(Bytes sealed, answer_base64(setting, "body"));
      NV_TRY(std::uint64_t version, answer_whole_number(setting, "version"));
      // The store keeps the place as a signed 64-bit number.
      if (version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return unexpected_answer(fmt::format("an answer's version is too large: {}", version));
      }
      // Raised before the store decides, so a refused setting moves the asking on as well.
      after = std::max(after, version);
      auto applied = store::apply_synced_settings(*store, name, sealed, static_cast<std::int64_t>(version));
      if (!applied) {
        if (applied.error().kind() != store::StoreError::Kind::Refused) {
          return unexpected(NetError::store(std::move(applied.error())));
        }
        // Another account's or a damaged setting must not hold the others
        // back, nor be read again by every later pass.
        if (auto moved = store::advance_settings_sync(*store, static_cast<std::int64_t>(version)); !moved) {
          return unexpected(NetError::store(std::move(moved.error())));
        }
      }
    }
    if (!*more_flag) break;
    // With `asked` 4 and versions 3 and 4, `after` stays 4 and the next request would be the same
    // one again.
    if (after <= asked) return unexpected_answer("a settings page said more but did not move on");
  }
  client.settings_checked = true;
  return {};
}

}  // namespace nolvane::core::net
