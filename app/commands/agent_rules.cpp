/*
 * Turns four requests about a room's agents into role edits and sends each one through the lent
 * relay client. Three of them check their argument, build the edit and leave the rest to
 * change_rule, which locks, connects, sends and words a failure. The member switch runs the same
 * steps itself, because its edit needs the person that check_member_action finds under the lock.
 * On success the lock is released first, then `changed` is emitted and the answer is null.
 */
#include "app/commands/agent_rules.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "app/commands/role_edits.h"
#include "app/errors/error_path.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/agent/record.h"
#include "core/ops/roles_ops.h"

namespace nolvane::app::commands {
namespace {

// The rule commands past their input check: lock, connect, edit, prefix.
CommandResult change_rule(AppHandle& app, const std::string& room, core::net::RoleEdit edit,
                          std::string_view prefix) {
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return command_failure(connected.error());
  // The result has two layers: the outer error comes from the lending and is passed on as it is,
  // the inner one comes from change_room_roles and is worded behind the prefix.
  auto changed = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::change_room_roles(client, room, std::move(edit));
  });
  if (!changed) return command_failure(changed.error());
  if (!*changed) {
    return command_failure(relay_failure_text(
        *lock, changed->error(), std::string(prefix) + changed->error().to_string(), Wording::kNames));
  }
  // Unlocked before the event, so a command that the event sets off does not find the lock still
  // held here.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, nullptr);
}

// Words are matched exactly, so "Review" or an empty word gives none and the caller refuses it
// before locking.
std::optional<core::records::AgentFiles> files_rule(std::string_view word) {
  if (word == "review") return core::records::AgentFiles::Review;
  if (word == "never") return core::records::AgentFiles::Never;
  if (word == "own") return core::records::AgentFiles::Own;
  return std::nullopt;
}

}  // namespace

CommandResult set_agents_allowed_body(AppHandle& app, const CommandArgs& args) {
  // Trimmed once, so the member lookup and the failure text use the same label.
  const std::string label(trim_white_space(args.string("member")));
  const bool allowed = args.boolean("allowed");
  CoreLock lock = lock_when_idle_within(app.state);
  auto target = check_member_action(lock, args.string("room"), label);
  if (!target) return command_failure(target.error());
  auto& [room, person] = *target;
  auto changed = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::change_room_roles(client, room, agents_allowed_edit(std::move(person), allowed));
  });
  if (!changed) return command_failure(changed.error());
  if (!*changed) {
    std::string text = fmt::format("{} could not be switched {}: {}", label,
                                   allowed ? "to agents" : "to no agents", changed->error().to_string());
    return command_failure(relay_failure_text(*lock, changed->error(), std::move(text), Wording::kNames));
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, nullptr);
}

CommandResult set_agent_ceiling_body(AppHandle& app, const CommandArgs& args) {
  // Stays empty when no perMinute is given, and the empty value still goes into the edit.
  std::optional<std::uint16_t> ceiling;
  if (auto given = args.optional_integer("perMinute")) {
    auto checked = core::agent::check_posting_limit(*given);
    if (!checked) return command_failure(checked.error());
    // The documented range ends at 600, far inside sixteen bits, so narrowing after the check
    // loses nothing.
    ceiling = static_cast<std::uint16_t>(*checked);
  }
  return change_rule(app, args.string("room"), agent_ceiling_edit(ceiling),
                     "the room's agent ceiling could not be set: ");
}

CommandResult set_agent_files_body(AppHandle& app, const CommandArgs& args) {
  auto rule = files_rule(args.string("rule"));
  if (!rule) return command_failure("the rule must be review, never or own");
  return change_rule(app, args.string("room"), agent_files_edit(*rule),
                     "the room's rule for agents' files could not be set: ");
}

CommandResult set_suspicious_body(AppHandle& app, const CommandArgs& args) {
  return change_rule(app, args.string("room"), suspicious_edit(args.boolean("off")),
                     "the room's suspicious-message setting could not be changed: ");
}

}  // namespace nolvane::app::commands
