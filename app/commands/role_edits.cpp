/*
 * Changes a room's role record in two layers: the `_in_record` functions alter a record in place,
 * and the `_edit` functions wrap them as closures that can be applied later. Nothing here checks
 * rights or sends anything.
 */
#include "app/commands/role_edits.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace nolvane::app::commands {
namespace {

// Keeps a name from being listed twice, so setting the same thing again changes nothing.
void add_once(std::vector<std::string>& list, std::string_view person) {
  if (std::find(list.begin(), list.end(), person) == list.end()) list.emplace_back(person);
}

void remove_all(std::vector<std::string>& list, std::string_view person) {
  std::erase_if(list, [&](const std::string& listed) { return listed == person; });
}

}  // namespace

void set_admin_in_record(RoleRecordOrdinary& next, std::string_view person, bool admin) {
  if (admin) {
    add_once(next.admins, person);
  } else {
    remove_all(next.admins, person);
  }
}

// The former owner becomes an admin and the new one leaves that list. With owner A and admins B
// and C, passing to B gives owner B and admins C and A. `person` must not point into `next`, whose
// owner is moved out first.
void pass_owner_in_record(RoleRecordOrdinary& next, std::string_view person) {
  std::string old_owner = std::move(next.owner);
  next.owner = std::string(person);
  remove_all(next.admins, person);
  remove_all(next.admins, old_owner);
  next.admins.push_back(std::move(old_owner));
}

// The record lists those whose agents are barred, so allowing removes a name and someone not
// listed is allowed.
void set_agents_allowed_in_record(RoleRecordOrdinary& next, std::string_view person, bool allowed) {
  if (allowed) {
    remove_all(next.settings.no_agents, person);
  } else {
    add_once(next.settings.no_agents, person);
  }
}

void set_suspicious_in_record(RoleRecordOrdinary& next, bool suspicious_off) {
  next.settings.suspicious_off = suspicious_off;
}

void set_agent_files_in_record(RoleRecordOrdinary& next, core::records::AgentFiles rule) {
  next.settings.agent_files = rule;
}

// An empty optional replaces an earlier number.
void set_agent_ceiling_in_record(RoleRecordOrdinary& next, std::optional<std::uint16_t> ceiling) {
  next.settings.agent_ceiling = ceiling;
}

// The closure owns its copy of the name and does not use it up, so it can outlive the caller and
// be applied again to another record.
core::net::RoleEdit admin_edit(std::string person, bool admin) {
  return [person = std::move(person), admin](RoleRecordOrdinary& next) {
    set_admin_in_record(next, person, admin);
  };
}

core::net::RoleEdit owner_edit(std::string person) {
  return [person = std::move(person)](RoleRecordOrdinary& next) { pass_owner_in_record(next, person); };
}

core::net::RoleEdit agents_allowed_edit(std::string person, bool allowed) {
  return [person = std::move(person), allowed](RoleRecordOrdinary& next) {
    set_agents_allowed_in_record(next, person, allowed);
  };
}

core::net::RoleEdit suspicious_edit(bool suspicious_off) {
  return [suspicious_off](RoleRecordOrdinary& next) { set_suspicious_in_record(next, suspicious_off); };
}

core::net::RoleEdit agent_files_edit(core::records::AgentFiles rule) {
  return [rule](RoleRecordOrdinary& next) { set_agent_files_in_record(next, rule); };
}

core::net::RoleEdit agent_ceiling_edit(std::optional<std::uint16_t> ceiling) {
  return [ceiling](RoleRecordOrdinary& next) { set_agent_ceiling_in_record(next, ceiling); };
}

}  // namespace nolvane::app::commands
