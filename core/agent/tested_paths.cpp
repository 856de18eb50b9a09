/*
 * Keeps, per agent, the canonical path behind each folder and skill path, and later decides
 * whether those paths still lead to the same places. path_targets resolves a setup into a map,
 * save_tested_paths stores that map as one JSON object, and tested_paths_hold compares a newly
 * resolved map with it. setup_tested_here puts the fingerprint check in front. The comparing
 * functions take resolved targets as an argument, so the disk work can be done beforehand.
 */
#include "core/agent/tested_paths.h"

#include <algorithm>
#include <ranges>
#include <set>
#include <utility>

#include "base/json.h"
#include "core/agent/folder_rules.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"

namespace nolvane::core::agent {
namespace {

std::string setting_name(std::string_view agent) {
  return std::string(kTestedPathsPrefix) + std::string(agent);
}

std::optional<std::string> target_of(const std::string& path) {
  auto canonical = path_compare_form(path);
  if (!canonical) return std::nullopt;
  return canonical->string();
}

}  // namespace

PathTargets path_targets(const AgentSetup& setup) {
  PathTargets targets;
  // emplace keeps the first entry, so a path text listed twice, or as both folder and skill,
  // appears once.
  for (const FolderSpec& folder : setup.folders) targets.emplace(folder.path, target_of(folder.path));
  for (const std::string& skill : setup.skills) targets.emplace(skill, target_of(skill));
  return targets;
}

expected<void, std::string> save_tested_paths(store::Store& store, std::string_view agent,
                                              const PathTargets& targets) {
  json::Value value = json::Object{};
  // An unresolved path is stored as null rather than left out; tested_paths_hold finds no string
  // there and answers false.
  for (const auto& [path, target] : targets) value.set(path, target ? json::Value(*target) : json::Value());
  if (auto saved = store::put_local_setting(store, setting_name(agent), value); !saved)
    return unexpected("the Test's folders could not be saved: " + saved.error().message());
  return {};
}

expected<void, std::string> forget_tested_paths(store::Store& store, std::string_view agent) {
  if (auto removed = store::remove_local_setting(store, setting_name(agent)); !removed)
    return unexpected("the Test's folders could not be removed: " + removed.error().message());
  return {};
}

bool targets_are_of(const PathTargets& targets, const AgentSetup& setup) {
  // The set is sorted and free of duplicates just as the map's keys are, so one pairwise walk
  // compares them: folders /b and /a with skill /a give /a, /b. The views point into setup.
  std::set<std::string_view> paths;
  for (const FolderSpec& folder : setup.folders) paths.insert(folder.path);
  for (const std::string& skill : setup.skills) paths.insert(skill);
  return std::ranges::equal(paths, targets | std::views::keys);
}

expected<bool, std::string> tested_paths_hold(const store::Store& store, std::string_view agent,
                                              const AgentSetup& setup, const PathTargets& today) {
  if (!targets_are_of(today, setup)) return false;
  // After the check above, empty targets mean that the setup has no folders or skills; it passes
  // even if nothing was ever saved.
  if (today.empty()) return true;
  auto kept = store::local_setting(store, setting_name(agent));
  if (!kept) return unexpected("the Test's folders could not be read: " + kept.error().message());
  if (!*kept) return false;
  for (const auto& [path, target] : today) {
    const json::Value* then = (*kept)->find(path);
    // A folder gone since is no folder the Test saw.
    if (!target || then == nullptr || then->if_string() == nullptr || *then->if_string() != *target)
      return false;
  }
  return true;
}

expected<bool, std::string> setup_tested_here(const store::Store& store, std::string_view agent,
                                              const AgentSetup& setup, const PathTargets& today) {
  // Comes first so that an untested or changed setup is answered without a store read; a store
  // error can arise only once the fingerprint matches.
  if (!setup.test_passed || *setup.test_passed != agent_setup_fingerprint(setup)) return false;
  return tested_paths_hold(store, agent, setup, today);
}

}  // namespace nolvane::core::agent
