/*
 * Tells the relay that one draft is done and passes on whether this call was the one that removed
 * it. The account key and both ids are checked first, so a bad id costs no request and changes
 * nothing. The store is written only after the answer, and then only to link draft and post.
 */
#include "core/ops/draft_deletion.h"

#include <utility>

#include "core/answering/fields.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"

namespace nolvane::core::net {

expected<bool, NetError> delete_draft_on_relay(RelayClient& client, std::string_view draft,
                                               std::optional<std::string_view> posted) {
  NV_TRY(store::Store * store, store_of(client, "deleteDraft"));
  if (auto key = store::require_account_key(*store); !key) return unexpected(NetError::store(key.error()));
  if (auto checked = answering::check_plain_id("the draft id", draft); !checked)
    return unexpected(NetError::store(std::move(checked.error())));
  if (posted) {
    if (auto checked = answering::check_id_field("the posted post", *posted); !checked)
      return unexpected(NetError::store(std::move(checked.error())));
  }
  json::Value body;
  body.set("draft", draft);
  if (posted) {
    body.set("posted", *posted);
  } else {
    body.set("discarded", true);
  }
  NV_TRY(Answer answer, client.request("deleteDraft", std::move(body)));
  NV_TRY(json::Value payload, std::move(answer).ok_payload());
  const json::Value* deleted = answer_member(payload, "deleted");
  const std::optional<bool> flag = deleted ? deleted->if_bool() : std::nullopt;
  if (!flag) return unexpected_answer("a deleteDraft answer has no deleted");
  // A false answer leaves the store alone, since the draft was gone already. On true the relay has
  // removed it by now, so an error from here on does not mean the draft is still open.
  if (*flag && posted) {
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    if (auto linked = store::link_draft_to_post(*store, draft, *posted, true, now); !linked)
      return unexpected(NetError::store(std::move(linked.error())));
  }
  return *flag;
}

}  // namespace nolvane::core::net
