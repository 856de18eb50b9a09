// Telling the relay that an answer draft of the person is finished: posted
// as a message or thrown away ("deleteDraft"). Exactly one computer of the
// person is told that it removed the draft; only that one posts it.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <optional>
#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// Needs the account key, then checks the draft id ("the draft id") and the
// post id ("the posted post") before anything is sent; sends `posted` or
// `discarded` true. Gives the relay's `deleted`: true when this call removed
// the open draft, false when it was gone already. With `deleted` true and a
// post, the draft's own link to the post is recorded (a clock or store
// failure fails the call). An answer without a boolean `deleted` is
// Unexpected "a deleteDraft answer has no deleted" and changes nothing here.
[[nodiscard]] expected<bool, NetError> delete_draft_on_relay(RelayClient& client, std::string_view draft,
                                                             std::optional<std::string_view> posted);

}  // namespace nolvane::core::net
