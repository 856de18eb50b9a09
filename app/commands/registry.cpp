// The command bodies built so far; the dispatcher answers every other
// manifest name with "{name} is not built yet". Whether a body runs in place
// is the manifest's word, and a test holds the two together.
#include "app/attachments.h"
#include "app/commands/files_commands.h"
#include "app/commands/key_changes_cmd.h"
#include "app/commands/people_commands.h"
#include "app/commands/reading.h"
#include "app/commands/room_messages.h"
#include "app/commands/sync.h"
#include "app/dispatch.h"
#include "app/notify_levels.h"
#include "app/updates.h"
#include "app/window_events.h"
#include "core/records/names.h"

namespace nolvane::app {

namespace {

// Needs neither the app nor the arguments, hence the unnamed parameters. std::in_place builds the
// success side of the result directly from the generated digits, so this command has no failure of
// its own.
CommandResult suggest_digits_body(AppHandle&, const CommandArgs&) {
  return CommandResult(std::in_place, core::records::make_nickname_digits());
}

}  // namespace

// Pairs each command name with the function that runs it. To add a command, include the header
// that declares its body and add one pair; the name must be spelled exactly as in the manifest,
// because the text is the only link between the two.
const std::vector<RegisteredBody>& registered_bodies() {
  // A function-local static is built once, on the first call, and C++ makes that safe when several
  // threads call at the same time. It lives until the program ends, so callers may keep the
  // returned reference, and being const it cannot gain entries at run time.
  static const std::vector<RegisteredBody> bodies = {
      {"suggest_digits", suggest_digits_body},
      {"notifications_available", notifications_available_body},
      {"set_room_in_view", set_room_in_view_body},
      {"pending_attachments", pending_attachments_body},
      {"remove_attachment", remove_attachment_body},
      {"confirm_attachment_as_file", confirm_attachment_as_file_body},
      {"pick_attachments", pick_attachments_body},
      {"check_update", check_update_body},
      {"notify_level", notify_level_body},
      {"set_notify_level", set_notify_level_body},
      {"sync", commands::sync_body},
      {"rooms", commands::rooms_body},
      {"messages", commands::messages_body},
      {"members", commands::members_body},
      {"room_rights", commands::room_rights_body},
      {"search", commands::search_body},
      {"open_link", commands::open_link_body},
      {"device_name", commands::device_name_body},
      {"fault_report_text", commands::fault_report_text_body},
      {"save_file", commands::save_file_body},
      {"ask_other_devices", commands::ask_other_devices_body},
      {"fetch_file", commands::fetch_file_body},
      {"photo_data", commands::photo_data_body},
      {"md_file", commands::md_file_body},
      {"devices", commands::devices_body},
      {"remove_device", commands::remove_device_body},
      {"add_person", commands::add_person_body},
      {"start_private_chat", commands::start_private_chat_body},
      {"accept_key_change", commands::accept_key_change_body},
      {"key_changes", commands::key_changes_body},
      {"key_code", commands::key_code_body},
  };
  return bodies;
}

}  // namespace nolvane::app
