// The reading commands of the room screens and the two small device
// commands: the room list, members and rights, the search, the Markdown file
// a relative link names, opening a link, the device name, the fault report
// text and the count of automatic agent answers that stand in a row at the
// end of a room. None sends anything to the relay or emits `changed`.
//
// `rooms` and `fault_report_text` wait out a long job that holds the store
// (lock_when_idle), `find_md_file` a client lent to a short job, as the
// `md_file` it leads to does (lock_when_idle_within); `members`,
// `room_rights` and `search` fail at once with the busy texts, as does
// `room_pause_count`, which never connects. Every error has passed ui_error.
#pragma once

#include <string_view>

#include "app/state.h"
#include "app/support/command_context.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kLinkCouldNotOpen = "the link could not be opened";

// "only http://, https:// and mailto: links can be opened: " and the link as sent.
std::string link_refused_text(std::string_view url);

CommandResult rooms_body(AppHandle& app, const CommandArgs& args);
CommandResult members_body(AppHandle& app, const CommandArgs& args);
CommandResult room_rights_body(AppHandle& app, const CommandArgs& args);
CommandResult search_body(AppHandle& app, const CommandArgs& args);
// The Markdown file a relative link names, from the store rather than from
// the rows the screen holds: the first file of kind "md" called exactly
// `name` in the room's timeline order (the order the screen looks in), as
// {room, message, index, name}; null when the room has none.
CommandResult find_md_file_body(AppHandle& app, const CommandArgs& args);
CommandResult room_pause_count_body(AppHandle& app, const CommandArgs& args);
CommandResult open_link_body(AppHandle& app, const CommandArgs& args);
CommandResult device_name_body(AppHandle& app, const CommandArgs& args);
CommandResult fault_report_text_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
