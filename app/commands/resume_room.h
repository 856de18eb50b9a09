// resume_room: lets the agents of a paused room go on. It queues a "resume"
// message and flushes the room under the state lock; a resume whose flush
// fails stays queued for the room's next flush. Emits `changed` on success.
#pragma once

#include "app/support/command_context.h"

namespace nolvane::app::commands {

CommandResult resume_room_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
