// The edits that role changes hand to change_room_roles (core/ops/roles_ops.h):
// each changes the next role record in place and cannot fail; a record an
// edit leaves breaking a rule (the owner among the admins, a ceiling out of
// range) is refused when it is signed.
//
// change_room_roles may run one edit twice, each time on a fresh copy of the
// then current record, so an edit depends only on what it was made with and
// the record it receives. The *_edit makers copy their arguments into the
// edit. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ops/roles_ops.h"
#include "core/records/role_record.h"

namespace nolvane::app::commands {

using RoleRecordOrdinary = core::records::RoleRecord::Ordinary;

// Admin: adds the person to the admins unless listed. Not admin: removes
// every occurrence of the person.
void set_admin_in_record(RoleRecordOrdinary& next, std::string_view person, bool admin);
// The person becomes the owner; the old owner becomes an admin.
void pass_owner_in_record(RoleRecordOrdinary& next, std::string_view person);
// Allowed: removes every occurrence of the person from no_agents; not
// allowed: adds the person unless listed.
void set_agents_allowed_in_record(RoleRecordOrdinary& next, std::string_view person, bool allowed);
void set_suspicious_in_record(RoleRecordOrdinary& next, bool suspicious_off);
void set_agent_files_in_record(RoleRecordOrdinary& next, core::records::AgentFiles rule);
// None: no ceiling; else 1 to 600 messages a minute.
void set_agent_ceiling_in_record(RoleRecordOrdinary& next, std::optional<std::uint16_t> ceiling);

core::net::RoleEdit admin_edit(std::string person, bool admin);
core::net::RoleEdit owner_edit(std::string person);
core::net::RoleEdit agents_allowed_edit(std::string person, bool allowed);
core::net::RoleEdit suspicious_edit(bool suspicious_off);
core::net::RoleEdit agent_files_edit(core::records::AgentFiles rule);
core::net::RoleEdit agent_ceiling_edit(std::optional<std::uint16_t> ceiling);

}  // namespace nolvane::app::commands
