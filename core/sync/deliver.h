// Delivering a post: the last step of every command that posts (a person's
// post with its attachments, an agent's reviewed answer). The post is
// checked, queued, its files recorded as kept here, and the room's step run
// at once; the caller learns whether the room refused it.
//
// One task at a time per client, which it holds for the whole call,
// including the room step's waits on the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/records/message.h"
#include "core/store/store.h"

namespace nolvane::core::net {

// A post as its command composed it. The files are sealed and uploaded
// already, their kept copies in place (upload_room_file).
struct OutgoingPost {
  std::string id;                   // new, or the id the caller used before for the same post
  std::optional<std::string> text;  // none is posted as ""
  std::optional<std::string> reply_to;
  std::vector<records::FileIn> files;
  std::vector<records::MentionIn> mentions;
  // An agent's answer that a person's device posts: the agent id and the review.
  std::optional<std::pair<std::string, records::Review>> agent_review;
};

// Posts into the room under the post's id, never twice for one id:
// - waiting or sent already: the id, nothing done;
// - failed before: sent again under the same id from its stored content (the
//   arguments' content is not used), then as a new post from the file step;
//   Refused "the room refused this post" when the room lists no failed row
//   with that id, the outbox's refusal when it cannot be sent again;
// - new: the text is checked against the room's rules and the post queued.
// Then each file is recorded as kept, the room's step runs (its result is
// not looked at) and the failed rows decide: Refused with the row's reason,
// else the id. Kept copies are forgotten whenever the post is not queued or
// turns out failed. Once the post is queued nothing else fails the call: a
// file that cannot be recorded kept, or failed rows that cannot be read,
// become Error events on the client and the id comes back.
// deliver_post up to its room step: the post checked and queued (or
// queued again) and its files recorded as kept, with the same failures.
// Gives the refs of the queued post's files; none when it waits or was sent
// already, nothing done.
[[nodiscard]] expected<std::optional<std::vector<std::string>>, NetError> queue_outgoing_post(
    RelayClient& client, std::string_view room, const OutgoingPost& post);
// The same into `store` at `now` (ms since the epoch), with nothing of the
// client: what would become Error events goes to `report`.
[[nodiscard]] expected<std::optional<std::vector<std::string>>, NetError> queue_outgoing_post_in(
    store::Store& store, std::string_view room, const OutgoingPost& post, std::int64_t now,
    const std::function<void(std::string)>& report);

[[nodiscard]] expected<std::string, NetError> deliver_post(RelayClient& client, std::string_view room,
                                                           const OutgoingPost& post);

}  // namespace nolvane::core::net
