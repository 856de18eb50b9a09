/*
 * Asks the relay's directory about identities and files the outcome. For room members,
 * confirm_member sorts each into accepted, unaccepted or not confirmed, and look_up_identity turns
 * the first two into entries of `client.vouched_keys`. For a rejoin the checks are stricter,
 * needing a pinned key before anything is asked, and the text of what failed is given back. In
 * both paths the person is remembered only after vouch and nickname have passed, and where a
 * differing account key is recorded, the pinned one stays.
 */
#include "core/ops/identity_lookup.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/directory.h"
#include "core/records/fingerprint.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/roles.h"

namespace nolvane::core::net {
namespace {

json::Value lookup_request(std::string_view identity) {
  json::Value body;
  body.set("identity", identity);
  return body;
}

std::string missing_key(std::string_view identity) {
  return fmt::format("the directory answer for {} is missing a key", identity);
}

// Marks every trusted room that states another fingerprint for the person;
// true when there was one. All are marked before the member is passed over.
expected<bool, NetError> fingerprint_differs(store::Store& store, std::string_view person,
                                             BytesView account_key) {
  const std::string fingerprint = records::key_fingerprint(account_key);
  NV_TRY(const auto stated, from_store(store::stated_fingerprints(store, person)));
  bool differs = false;
  for (const auto& [room, stated_fingerprint] : stated) {
    if (stated_fingerprint == fingerprint) continue;
    NV_TRY_VOID(from_store(store::mark_roles_failed(store, room)));
    differs = true;
  }
  return differs;
}

expected<bool, NetError> nickname_checks_out(store::Store& store, std::string_view person,
                                             std::string_view answered) {
  NV_TRY(const auto known, from_store(store::person_nickname(store, person)));
  // The mismatch text is dropped because look_up_identity reports only a count; store failures
  // still come through as errors.
  return check_answered_nickname(known, answered).has_value();
}

// Whether the member is confirmed, and under an accepted key.
enum class Confirmed { No, Accepted, Unaccepted };

expected<Confirmed, NetError> confirm_member(RelayClient& client, store::Store& store,
                                             const MemberKey& member) {
  const std::string& identity = member.first;
  NV_TRY(const Answer answer, client.request("lookup", lookup_request(identity)));
  if (answer.err) return Confirmed::No;
  auto entry = parse_directory_device(answer.ok);
  if (!entry) return unexpected(NetError::unexpected(missing_key(identity)));
  // Has to come before the steps below, which write to the store: a directory entry for another
  // signature key must neither mark a room failed nor record a key change.
  if (!same_bytes(entry->signature_key, member.second)) return Confirmed::No;
  NV_TRY(const std::string_view person, split_identity(identity));
  NV_TRY(const bool differs, fingerprint_differs(store, person, entry->account_key));
  if (differs) return Confirmed::No;

  NV_TRY(const auto pinned, from_store(store::person_account_key(store, person)));
  if (pinned && !same_bytes(*pinned, entry->account_key)) {
    // Recorded before the vouch is looked at, so the user hears of the new key
    // even when the directory's entry is broken.
    NV_TRY(const std::int64_t now, now_ms(client.clock()));
    NV_TRY_VOID(from_store(store::record_key_change(store, person, *pinned, entry->account_key, now)));
    // Checked with the directory's key, not the pinned one: the question is whether the new
    // account key really vouches for this device.
    if (!check_vouch(identity, entry->account_key, entry->signature_key, entry->vouch)) return Confirmed::No;
    NV_TRY(const bool nickname_ok, nickname_checks_out(store, person, entry->nickname));
    if (!nickname_ok) return Confirmed::No;
    // remember_person is left out on this path, so noting the device does not put the new key in
    // place of the pinned one.
    NV_TRY_VOID(from_store(store::note_unaccepted_device(store, identity, person, entry->account_key)));
    return Confirmed::Unaccepted;
  }
  const Bytes& key = pinned ? *pinned : entry->account_key;
  if (!check_vouch(identity, key, entry->signature_key, entry->vouch)) return Confirmed::No;
  NV_TRY(const bool nickname_ok, nickname_checks_out(store, person, entry->nickname));
  if (!nickname_ok) return Confirmed::No;
  NV_TRY_VOID(from_store(store::remember_person(store, person, key, entry->nickname)));
  return Confirmed::Accepted;
}

}  // namespace

expected<std::uint64_t, NetError> look_up_identity(RelayClient& client,
                                                   const std::vector<MemberKey>& members) {
  NV_TRY(store::Store * store, store_of(client, "looking up an identity"));
  std::set<std::string> handled;
  std::uint64_t confirmed = 0;
  for (const MemberKey& member : members) {
    // With ("p/d", A) followed by ("p/d", B), just A is looked up; B is skipped even if A was not
    // confirmed.
    if (!handled.insert(member.first).second) continue;
    NV_TRY(const Confirmed outcome, confirm_member(client, *store, member));
    if (outcome == Confirmed::No) continue;
    // A key confirmed under an account key the user has not accepted follows
    // rooms but never adds the device.
    client.vouched_keys[member.first] = {member.second, outcome == Confirmed::Accepted};
    // Counts unaccepted members as well, so the result can be larger than the number of entries
    // marked accepted.
    ++confirmed;
  }
  return confirmed;
}

expected<std::optional<std::string>, NetError> look_up_rejoin_identity(RelayClient& client,
                                                                       std::string_view identity) {
  using Reason = std::optional<std::string>;
  NV_TRY(store::Store * store, store_of(client, "looking up a rejoin"));
  NV_TRY(const std::string_view person, split_identity(identity));
  // The pin is read first since the answer is held against it below; the directory's own account
  // key would not do for a rejoin.
  NV_TRY(const auto pinned, from_store(store::person_account_key(*store, person)));
  if (!pinned) {
    return Reason(fmt::format("{}'s account key is not pinned on this device; not adding a rejoin", person));
  }
  NV_TRY(const Answer answer, client.request("lookup", lookup_request(identity)));
  if (answer.err) return Reason(fmt::format("the directory does not hold {}: {}", identity, *answer.err));
  auto entry = parse_directory_device(answer.ok);
  if (!entry) return Reason(missing_key(identity));
  if (auto vouched =
          check_lookup_vouch(entry->account_key, *pinned, entry->signature_key, entry->vouch, identity);
      !vouched) {
    // The failed check may be a changed account key or a bad vouch, and just the former is a key
    // change to record. The returned text is the check's own in either case.
    if (!same_bytes(*pinned, entry->account_key)) {
      NV_TRY(const std::int64_t now, now_ms(client.clock()));
      NV_TRY_VOID(from_store(store::record_key_change(*store, person, *pinned, entry->account_key, now)));
    }
    return Reason(std::move(vouched.error()));
  }
  NV_TRY(const auto known, from_store(store::person_nickname(*store, person)));
  if (auto fits = check_answered_nickname(known, entry->nickname); !fits)
    return Reason(std::move(fits.error()));
  // At this point the pinned key and the directory's are equal, so passing the pinned one changes
  // no key.
  NV_TRY_VOID(from_store(store::remember_person(*store, person, *pinned, entry->nickname)));
  // The caller names no signature key, so the directory's is stored, and as accepted since it
  // rests on the pinned account key.
  client.vouched_keys[std::string(identity)] = {std::move(entry->signature_key), true};
  return Reason();
}

}  // namespace nolvane::core::net
