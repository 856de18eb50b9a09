/*
 * Collects the facts of a fault report in two steps. fault_facts_state copies what is needed out
 * of the CoreState, and fault_report_facts combines that copy with counts from the store, the kept
 * errors and the machine's name. The copy still holds a plain pointer to the store, so it must be
 * used while that store stays open.
 */
#include "app/errors/report_facts.h"

#include <sys/utsname.h>

#include <algorithm>
#include <set>

#include "app/errors/error_path.h"
#include "app/errors/redaction.h"
#include "app/errors/scrub.h"
#include "app/state.h"
#include "core/net/store_adapter.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"

namespace nolvane::app {

namespace {

namespace store = core::store;

// Label and reason are chosen separately. A device client with a store-closed reason gives
// "connecting: " and that reason, while a removed device overrides both. An established connection
// ends the function before any reason is looked at.
std::string connection_text(const FaultFactsState& state, const std::filesystem::path& app_folder) {
  if (state.connection_up) return "connected";
  std::string reason;
  if (state.device_removed) {
    reason = "the relay refuses this computer";
  } else if (state.store_closed_reason) {
    // Of the possible reasons only this one is free text, so identifiers are hidden here, before
    // the folder, names and paths are replaced below.
    reason = scrub_error_text(*state.store_closed_reason);
  } else if (state.device_client_present) {
    reason = "connection lost, reconnecting";
  }
  // Needs no store, so the folder and paths are hidden even when the store is closed and its names
  // cannot be read.
  reason = redact_app_folder(app_folder, reason);
  if (state.store != nullptr) reason = redact_report_text(*state.store, reason);
  const std::string label = state.device_removed          ? "removed from the account"
                            : state.device_client_present ? "connecting"
                                                          : "offline";
  return reason.empty() ? label : label + ": " + reason;
}

}  // namespace

FaultFactsState fault_facts_state(CoreState& state) {
  FaultFactsState facts;
  facts.own_device_count = state.own_device_count;
  facts.server = state.server;
  facts.connection_up = state.connection_up;
  facts.store_closed_reason = state.store_closed_reason;
  facts.device_client_present = state.device.has_value();
  facts.device_removed = state.device_removed;
  if (state.device) {
    if (auto store = core::net::store_of(*state.device, "the fault report")) facts.store = *store;
  }
  // Agents found in several of these three collections are listed repeatedly; fault_report_facts
  // removes the repeats when it counts.
  for (const auto& [agent, client] : state.agent_clients) facts.agent_keys.push_back(agent);
  for (const auto& agent : state.agents_in_upkeep) facts.agent_keys.push_back(agent);
  for (const auto& [agent, error] : state.agent_errors) facts.agent_keys.push_back(agent);
  return facts;
}

std::string processor_word(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  // Must stay ahead of the "arm" prefix test below, which would otherwise turn "arm64" into "arm".
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  if (machine.starts_with("arm")) return "arm";
  return std::string(machine);
}

std::string this_processor() {
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  return processor_word(names.machine);
}

FaultReportFacts fault_report_facts(const FaultFactsState& state, KeptErrors& kept,
                                    const std::filesystem::path& app_folder,
                                    const std::optional<std::string>& note, const Clock& clock) {
  FaultReportFacts facts;
  const std::int64_t now = kept_error_time(clock);
  // Without a store both counts keep their initial values.
  if (state.store != nullptr) {
    if (auto rooms = store::room_ids(*state.store)) {
      facts.rooms = rooms->size();
      for (const auto& room : *rooms) {
        auto roles = store::room_roles(*state.store, room);
        // A room counts as private only when its roles could be read, are stored and say so;
        // otherwise it still counts in `rooms`.
        if (roles && *roles && (*roles)->is_private()) ++facts.private_chats;
      }
    }
  }
  facts.kept_errors = kept.for_report(state.store, now);
  facts.connection = connection_text(state, app_folder);
  // Building a set drops repeats: keys a1, a2, a1 count as 2.
  facts.agents = std::set<std::string>(state.agent_keys.begin(), state.agent_keys.end()).size();
  facts.own_device_count = state.own_device_count;
  facts.system_name = kSystemName;
  facts.processor = this_processor();
  facts.server = state.server;
  facts.protocol = 1;
  facts.note = note;
  return facts;
}

}  // namespace nolvane::app
