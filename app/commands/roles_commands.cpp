/*
 * Turns a nickname and one of three role changes into the room's next role record, and a failure
 * into a sentence that names the member. The three bodies at the end differ only in the change
 * they pass on; change_roles does the work. It takes the state lock, resolves room and member,
 * lends the relay client out for the change, then releases the lock and announces the result.
 */
#include "app/commands/roles_commands.h"

#include <fmt/format.h>

#include "app/commands/role_edits.h"
#include "app/errors/error_path.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/ops/roles_ops.h"

namespace nolvane::app::commands {
namespace {

enum class RoleChange { MakeAdmin, UnmakeAdmin, PassOwnership };

std::string failure_sentence(RoleChange change, std::string_view member, std::string_view cause) {
  switch (change) {
    case RoleChange::MakeAdmin:
      return fmt::format("{} could not be made an admin: {}", member, cause);
    case RoleChange::UnmakeAdmin:
      return fmt::format("{} could not be made a member: {}", member, cause);
    case RoleChange::PassOwnership:
      return fmt::format("{} could not be made the owner: {}", member, cause);
  }
  // Reached only by a value outside the enum, since each case returns; the cause then goes out
  // without a sentence around it.
  return std::string(cause);
}

core::net::RoleEdit edit_for(RoleChange change, std::string person) {
  switch (change) {
    case RoleChange::MakeAdmin:
      return admin_edit(std::move(person), true);
    case RoleChange::UnmakeAdmin:
      return admin_edit(std::move(person), false);
    case RoleChange::PassOwnership:
      return owner_edit(std::move(person));
  }
  return {};
}

CommandResult change_roles(AppHandle& app, const CommandArgs& args, RoleChange change) {
  // Used for the failure sentence alone; check_member_action gets the argument untrimmed.
  const std::string label(trim_white_space(args.string("member")));
  CoreLock lock = lock_when_idle_within(app.state);
  auto target = check_member_action(lock, args.string("room"), args.string("member"));
  if (!target) return unexpected(ui_error(target.error()));
  auto& [room, person] = *target;
  auto changed = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::change_room_roles(client, room, edit_for(change, std::move(person)));
  });
  // Two layers can fail. The outer result belongs to the lending of the client, the inner one to
  // the role change, and only the inner one gets the sentence naming the member.
  if (!changed) return unexpected(ui_error(changed.error()));
  if (!*changed) {
    std::string text = failure_sentence(change, label, changed->error().to_string());
    return unexpected(ui_error(relay_failure_text(*lock, std::move(text))));
  }
  // Released before the event, so a handler that wants the state lock does not wait on this
  // command.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, nullptr);
}

}  // namespace

CommandResult make_admin_body(AppHandle& app, const CommandArgs& args) {
  return change_roles(app, args, RoleChange::MakeAdmin);
}

CommandResult unmake_admin_body(AppHandle& app, const CommandArgs& args) {
  return change_roles(app, args, RoleChange::UnmakeAdmin);
}

CommandResult pass_ownership_body(AppHandle& app, const CommandArgs& args) {
  return change_roles(app, args, RoleChange::PassOwnership);
}

}  // namespace nolvane::app::commands
