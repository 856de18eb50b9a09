// The command bodies built so far; the dispatcher answers every other
// manifest name with "{name} is not built yet". Whether a body runs in place
// is the manifest's word, and a test holds the two together.
#include "app/commands/account_commands.h"
#include "app/commands/account_jobs.h"
#include "app/commands/agent_list.h"
#include "app/commands/agent_rules.h"
#include "app/commands/attachments.h"
#include "app/commands/backup_commands.h"
#include "app/commands/delete_account.h"
#include "app/commands/delete_agent.h"
#include "app/commands/draft_commands.h"
#include "app/commands/export_command.h"
#include "app/commands/files_commands.h"
#include "app/commands/invites.h"
#include "app/commands/key_changes_cmd.h"
#include "app/commands/link_commands.h"
#include "app/commands/model_lists.h"
#include "app/commands/names_commands.h"
#include "app/commands/notify_commands.h"
#include "app/commands/outside_agent.h"
#include "app/commands/people_commands.h"
#include "app/commands/plugin_commands.h"
#include "app/commands/posting.h"
#include "app/commands/provider_commands.h"
#include "app/commands/reading.h"
#include "app/commands/record_commands.h"
#include "app/commands/request_commands.h"
#include "app/commands/resume_room.h"
#include "app/commands/roles_commands.h"
#include "app/commands/room_agents.h"
#include "app/commands/room_commands.h"
#include "app/commands/room_messages.h"
#include "app/commands/room_settings.h"
#include "app/commands/storage_commands.h"
#include "app/commands/sync.h"
#include "app/commands/test_command.h"
#include "app/commands/update_commands.h"
#include "app/shell/dispatch.h"
#include "core/records/names.h"

namespace nolvane::app {

namespace {

// Both parameters are unnamed because the result depends on neither the running app nor the page's
// arguments; they are there to give the function the shape the table takes. The answer is complete
// when the function returns, with nothing left running behind it. Arguments sent along with this
// command are therefore ignored here rather than refused, although answer_command in main.cpp has
// already required them to parse before dispatching.
CommandResult suggest_digits_body(AppHandle&, const CommandArgs&) {
  // The in_place tag builds the success value directly inside the result from the generated
  // digits, so they cannot be taken for an error message. The distinction matters at the far end:
  // answer_command tests the result, sends the text of a success through answer.ok and passes an
  // error to answer.fail. This body has no branch that returns an error.
  return CommandResult(std::in_place, core::records::make_nickname_digits());
}

}  // namespace

// Pairs each command name with the function that carries it out. A new command needs its header
// included above and a row here. In each row the function is the command name plus "_body", so
// "rename_room" goes with rename_room_body. The compiler checks only the function half: a
// misspelled function does not build, while a misspelled string does, and the command is then
// registered under the wrong name. The namespace is no part of the name, and does not always
// follow its wording: "set_agent_limit" comes from agents, "set_agent_files" from commands.
const std::vector<RegisteredBody>& registered_bodies() {
  // Built on the first call and kept until the program exits; the language makes concurrent first
  // calls wait for one initialisation. Being const, the vector never grows afterwards, so the
  // addresses of its rows stay fixed and reading them needs no lock. The rows are not sorted by
  // name, as "suggest_digits" before "notifications_available" shows, so a binary search over them
  // would miss entries. When run() in main.cpp leaves through std::_Exit because a task is still
  // running, static destructors are skipped and this table is not torn down under that task.
  static const std::vector<RegisteredBody> bodies = {
      {"suggest_digits", suggest_digits_body},
      {"notifications_available", notifications_available_body},
      {"set_room_in_view", set_room_in_view_body},
      {"pending_attachments", pending_attachments_body},
      {"remove_attachment", remove_attachment_body},
      {"confirm_attachment_as_file", confirm_attachment_as_file_body},
      {"pick_attachments", pick_attachments_body},
      {"check_update", check_update_body},
      {"install_update", install_update_body},
      {"notify_level", notify_level_body},
      {"set_notify_level", set_notify_level_body},
      {"sync", commands::sync_body},
      {"rooms", commands::rooms_body},
      {"messages", commands::messages_body},
      {"members", commands::members_body},
      {"room_rights", commands::room_rights_body},
      {"search", commands::search_body},
      {"room_pause_count", commands::room_pause_count_body},
      {"resume_room", commands::resume_room_body},
      {"open_link", commands::open_link_body},
      {"device_name", commands::device_name_body},
      {"fault_report_text", commands::fault_report_text_body},
      {"save_file", commands::save_file_body},
      {"ask_other_devices", commands::ask_other_devices_body},
      {"fetch_file", commands::fetch_file_body},
      {"photo_data", commands::photo_data_body},
      {"md_file", commands::md_file_body},
      {"create_room", commands::create_room_body},
      {"rename_room", commands::rename_room_body},
      {"set_room_description", commands::set_room_description_body},
      {"delete_room", commands::delete_room_body},
      {"leave_room", commands::leave_room_body},
      {"remove_member", commands::remove_member_body},
      {"make_admin", commands::make_admin_body},
      {"unmake_admin", commands::unmake_admin_body},
      {"pass_ownership", commands::pass_ownership_body},
      {"own_names", commands::own_names_body},
      {"set_display_name", commands::set_display_name_body},
      {"set_room_display_name", commands::set_room_display_name_body},
      {"invites", commands::invites_body},
      {"make_invite", commands::make_invite_body},
      {"send_invite_mail", commands::send_invite_mail_body},
      {"take_back_invite", commands::take_back_invite_body},
      {"send_fault_report", commands::send_fault_report_body},
      {"status", commands::status_body},
      {"back_to_login", commands::back_to_login_body},
      {"unlock_keyring", commands::unlock_keyring_body},
      {"set_server", commands::set_server_body},
      {"login", commands::login_body},
      {"signup", commands::signup_body},
      {"post", commands::post_body},
      {"send_with_attachments", commands::send_with_attachments_body},
      {"forget_failed_post", commands::forget_failed_post_body},
      {"devices", commands::devices_body},
      {"storage_report", commands::storage_report_body},
      {"storage_plan", commands::storage_plan_body},
      {"apply_keep", commands::apply_keep_body},
      {"remove_device", commands::remove_device_body},
      {"add_person", commands::add_person_body},
      {"start_private_chat", commands::start_private_chat_body},
      {"accept_key_change", commands::accept_key_change_body},
      {"key_changes", commands::key_changes_body},
      {"key_code", commands::key_code_body},
      {"outside_request_preview", outside_request_preview_body},
      {"install_for_claude_code", install_for_claude_code_body},
      {"remove_from_claude_code", remove_from_claude_code_body},
      {"agent_pick_folder", commands::agent_pick_folder_body},
      {"agents", agents::agents_body},
      {"create_agent", agents::create_agent_body},
      {"rename_agent", agents::rename_agent_body},
      {"agent_setup", agents::agent_setup_body},
      {"set_agent_setup", agents::set_agent_setup_body},
      {"providers", agents::providers_body},
      {"add_provider", agents::add_provider_body},
      {"remove_provider", agents::remove_provider_body},
      {"models", agents::models_body},
      {"test_agent", agents::test_agent_body},
      {"add_outside_agent", agents::add_outside_agent_body},
      {"delete_agent", agents::delete_agent_body},
      {"drafts", answering::drafts_body},
      {"send_draft", answering::send_draft_body},
      {"discard_draft", answering::discard_draft_body},
      {"request_answer", answering::request_answer_body},
      {"answer_request_status", answering::answer_request_status_body},
      {"backup_status", commands::backup_status_body},
      {"backup_pick_folder", commands::backup_pick_folder_body},
      {"backup_turn_on", commands::backup_turn_on_body},
      {"backup_turn_off", commands::backup_turn_off_body},
      {"back_up_now", commands::back_up_now_body},
      {"backup_new_recovery_key", commands::backup_new_recovery_key_body},
      {"start_over_check", commands::start_over_check_body},
      {"restore_list", commands::restore_list_body},
      {"restore_pick_folder", commands::restore_pick_folder_body},
      {"start_over", commands::start_over_body},
      {"restore_from_backup", commands::restore_from_backup_body},
      {"link_device", commands::link_device_body},
      {"link_show_code", commands::link_show_code_body},
      {"link_show_qr", commands::link_show_qr_body},
      {"link_wait", commands::link_wait_body},
      {"link_approve", commands::link_approve_body},
      {"link_decline", commands::link_decline_body},
      {"link_cancel", commands::link_cancel_body},
      {"delete_account", commands::delete_account_body},
      {"export_my_data", commands::export_my_data_body},
      {"room_agents", agents::room_agents_body},
      {"add_agent_to_room", agents::add_agent_to_room_body},
      {"remove_agent_from_room", agents::remove_agent_from_room_body},
      {"agent_room_settings", agents::agent_room_settings_body},
      {"set_agent_room", agents::set_agent_room_body},
      {"set_agent_limit", agents::set_agent_limit_body},
      {"set_agents_allowed", commands::set_agents_allowed_body},
      {"set_agent_ceiling", commands::set_agent_ceiling_body},
      {"set_agent_files", commands::set_agent_files_body},
      {"set_suspicious", commands::set_suspicious_body},
  };
  // Hands out the one shared table by reference, which stays valid after the call because the
  // vector is static. A caller that stores it with plain auto copies every row, whereas const
  // auto& reads the original. Code that runs from another static object's destructor should not
  // rely on it, since the table may already have been destroyed by then.
  return bodies;
}

}  // namespace nolvane::app
