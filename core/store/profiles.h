// Display-name records, agent drafts, agent rows of a room and values of this computer only.
//
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// Display-name records; which records are accepted is decided by the
// caller. Both writers run inside the caller's transaction.
// Keeps the record only when the stored one is older (same time: kept
// as it is); true when it was written.
[[nodiscard]] expected<bool, StoreError> put_profile(Store& store, std::string_view room,
                                                     std::string_view person, std::string_view name,
                                                     std::int64_t at, std::string_view record,
                                                     std::string_view sig);

[[nodiscard]] expected<void, StoreError> add_profile_note(Store& store, std::string_view room,
                                                          std::string_view person, std::string_view reason,
                                                          std::int64_t at);

// In the order written.
[[nodiscard]] expected<std::vector<ProfileNote>, StoreError> profile_notes(const Store& store,
                                                                           std::string_view room);

// As stored, by person; checking them again is the caller's.
[[nodiscard]] expected<std::vector<ProfileRow>, StoreError> room_profile_rows(const Store& store,
                                                                              std::string_view room);

// Every stored name of a person in the listed rooms, by (room, person), in
// one read (profile_name_in_room of each pair).
[[nodiscard]] expected<std::map<std::pair<std::string, std::string>, std::string>, StoreError>
profile_names_in_rooms(const Store& store, const std::vector<std::string>& rooms);

[[nodiscard]] expected<std::optional<std::string>, StoreError> profile_name_in_room(const Store& store,
                                                                                    std::string_view room,
                                                                                    std::string_view person);

// Agent drafts. A link made here (`own`) is never replaced by one learned
// from elsewhere; a link keeps its `at`, and each link write also drops
// links whose `at` is more than kDraftLinkKeepMs before the store's clock
// (own deferred transaction).
inline constexpr std::int64_t kDraftLinkKeepMs = 604'800'000;
// `at` less a week, or the lowest time when that would overflow: the rows
// before it are pruned.
std::int64_t draft_link_cut_off(std::int64_t at);

// Absent: no link. Present with no post: claimed, not yet posted.
[[nodiscard]] expected<std::optional<std::optional<std::string>>, StoreError> post_of_draft(
    const Store& store, std::string_view draft);

// The post of a link made here; absent for no link, a foreign one, or no post yet.
[[nodiscard]] expected<std::optional<std::string>, StoreError> own_post_of_draft(const Store& store,
                                                                                 std::string_view draft);

[[nodiscard]] expected<void, StoreError> claim_draft(Store& store, std::string_view draft, bool own,
                                                     std::int64_t at);

[[nodiscard]] expected<void, StoreError> link_draft_to_post(Store& store, std::string_view draft,
                                                            std::string_view post, bool own, std::int64_t at);

[[nodiscard]] expected<void, StoreError> keep_draft(Store& store, std::string_view draft,
                                                    std::string_view post, std::string_view body, bool edited,
                                                    std::int64_t at);

// Oldest first, by draft id among equal times.
[[nodiscard]] expected<std::vector<KeptDraft>, StoreError> kept_drafts(const Store& store);

// The post id of the draft's kept words; absent when none are kept.
[[nodiscard]] expected<std::optional<std::string>, StoreError> kept_post_of_draft(const Store& store,
                                                                                  std::string_view draft);

[[nodiscard]] expected<void, StoreError> forget_kept_draft(Store& store, std::string_view draft);

// Agent rows of a room.
// The writer is set_ready_agents.
[[nodiscard]] expected<std::optional<ReadyAgents>, StoreError> ready_agents(const Store& store,
                                                                            std::string_view room);

// Absent for a room the store does not hold, whatever agent_providers says.
[[nodiscard]] expected<std::optional<AgentProviderRow>, StoreError> agent_provider_in_room(
    const Store& store, std::string_view room, std::string_view identity);

// The room's provider rows of agents that are members of its group now, by
// identity; empty for a room the store does not hold.
[[nodiscard]] expected<std::vector<AgentProviderRow>, StoreError> room_agent_providers(const Store& store,
                                                                                       std::string_view room);

// A value of this computer only, read as JSON; absent when never set.
[[nodiscard]] expected<std::optional<json::Value>, StoreError> local_setting(const Store& store,
                                                                             std::string_view name);

}  // namespace nolvane::core::store
