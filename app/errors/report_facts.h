// The facts of a fault report, gathered from the locked CoreState and this
// device's store: counts, the connection, the kept errors. Names of rooms,
// people and files are left out of every text taken from the state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/fault_report.h"
#include "app/errors/kept_errors.h"
#include "base/clock.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app {

struct CoreState;

// The system and processor words of the report and the updater: "linux";
// uname's machine as x86_64, aarch64, x86 or arm (any other as it is).
inline constexpr std::string_view kSystemName = "linux";
std::string processor_word(std::string_view machine);
// processor_word of this machine.
std::string this_processor();

// What fault_report_facts reads of the locked CoreState.
struct FaultFactsState {
  std::optional<std::uint64_t> own_device_count;
  std::string server;
  bool connection_up = false;
  std::optional<std::string> store_closed_reason;
  bool device_client_present = false;
  bool device_removed = false;          // refused by the relay as removed from the account
  core::store::Store* store = nullptr;  // this device's store when open
  // The keys of agent_clients, agents_in_upkeep and agent_errors together;
  // an agent in more than one counts once.
  std::vector<std::string> agent_keys;
};

// The facts of the locked state, shared by the report shown and the one sent.
FaultFactsState fault_facts_state(CoreState& state);

// Gathers the facts; never fails. `note` is kept as given.
FaultReportFacts fault_report_facts(const FaultFactsState& state, KeptErrors& kept,
                                    const std::filesystem::path& app_folder,
                                    const std::optional<std::string>& note,
                                    const Clock& clock = system_clock());

}  // namespace nolvane::app
