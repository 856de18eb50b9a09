// The files of a room's first waiting post, uploaded by the room's sender
// with the state lock free while the relay answers and the bytes go: for
// each file a "fileStart" is sent under the lock and its answer looked for
// in short looks, the bytes go with the lock let go, and the relay's ref is
// recorded under it (core::outbox::record_file_upload). The post itself is
// then sent as any other row. A relay that refuses a file fails the post and
// forgets its kept copies; a connection that goes leaves the file for the
// next sender, which the background loop starts once connected.
#pragma once

#include <optional>
#include <string>

#include "app/loop/exchange_common.h"
#include "app/state.h"
#include "app/support/app_handle.h"

namespace nolvane::app {

enum class UploadStep {
  kNone,  // the room's first waiting row is no post with files to upload
  kDone,  // one file is up, or the post failed (then `changed` is set)
  kEnd,   // the connection went, the client was replaced, or the program quits
};

// One file of the room's first waiting post. Takes the lock held and gives
// it back held: over the same client unless kEnd.
UploadStep upload_next_file(AppHandle& app, std::optional<CoreLock>& lock, const std::string& room,
                            detail::ClientMark mark, bool& changed);

// Starts the sender of each room whose first waiting post has files to
// upload; the caller holds the lock and is connected.
void start_upload_senders(AppHandle& app, CoreState& state);

}  // namespace nolvane::app
