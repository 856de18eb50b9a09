// Sending a room's queued posts with the state lock free while the relay's
// answers are on their way, so that a slow or silent relay holds no command
// and no read of the page: each post goes under the lock, the lock is let
// go, and short looks under it collect the answer, record it and send the
// next post, one at a time in the outbox's order (core::net::send_rows_parked).
// A post whose files are not up yet has them uploaded first, the same way
// (app/loop/post_uploads.h).
//
// One sender per room at a time (CoreState::rooms_sending); it ends when
// nothing waits that it may send, when the connection is down or lost (the
// background loop connects and its pass flushes what waits), or when this
// device's client is replaced (handing what waits to the new client's
// sender, as a post queued meanwhile found this one running). What only the flush sends (a key change, a
// row whose answer was lost, a post met by Behind) it hands to one
// flush_and_confirm_room of the room and ends; so it ends too once posts
// were taken, for the room's read and confirm, which give each its place
// and the relay's time. Each recorded answer is followed by `changed`.
#pragma once

#include <chrono>
#include <string_view>

#include "app/state.h"
#include "app/support/app_handle.h"

namespace nolvane::app {

// Between the short looks at a post's answer.
inline constexpr std::chrono::milliseconds kPostAnswerLook{20};

// Starts the room's sender on the task pool unless one runs; the caller
// holds the lock and this device's client is in place.
void start_post_sender(AppHandle& app, CoreState& state, std::string_view room);
// The senders of the rooms whose posts were taken while the client was lent
// (posts_taken_while_lent), once it is back and connected.
void start_senders_for_taken_posts(AppHandle& app, CoreState& state);

}  // namespace nolvane::app
