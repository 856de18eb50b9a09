#include "app/commands/invites.h"

#include <utility>

#include "app/commands/guards.h"
#include "app/commands/relay_failure.h"
#include "app/errors/error_path.h"
#include "app/rows/json_writer.h"
#include "core/net/answer.h"
#include "core/net/entries.h"
#include "core/net/texts.h"

namespace nolvane::app::commands {

expected<rows::InviteList, core::net::NetError> read_invite_list(const json::Value& payload) {
  using namespace core::net;
  rows::InviteList list;
  NV_TRY(list.left, answer_small_number(payload, "left"));
  NV_TRY(list.per_month, answer_small_number(payload, "perMonth"));
  NV_TRY(list.next_at, answer_number(payload, "nextAt"));
  const json::Value* invites = payload.if_object() ? payload.find("invites") : nullptr;
  std::optional<const json::Array*> found;
  if (invites != nullptr && invites->if_array() != nullptr) found = invites->if_array();
  NV_TRY(const json::Array* elements, msg_invites_no_list(found));
  for (const json::Value& element : *elements) {
    NV_TRY(InviteView invite, parse_invites_answer(element));
    list.invites.push_back(
        {std::move(invite.id), invite.created, invite.expires, invite.used_at, invite.taken_back});
  }
  return list;
}

CommandResult invites_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = connect_this_device(*lock); !connected) return unexpected(ui_error(connected.error()));
  auto client = store_or_busy_error(*lock);
  if (!client) return unexpected(ui_error(client.error()));
  auto read = [&]() -> expected<rows::InviteList, core::net::NetError> {
    NV_TRY(core::net::Answer answer, (*client)->request("invites", json::Value(json::Object{})));
    NV_TRY(json::Value payload, std::move(answer).ok_payload());
    return read_invite_list(payload);
  }();
  if (!read) {
    std::string text = "your invitations could not be read: " + read.error().to_string();
    return unexpected(ui_error(relay_failure_text(*lock, std::move(text))));
  }
  lock.unlock();
  return Reply::written(rows::to_json(*read));
}

}  // namespace nolvane::app::commands
