/*
 * Confirms one identity against the account key pinned on this device. The pin is read before the
 * request goes out, and the directory's answer is then held against it, first for the vouch and
 * after that for the nickname. A check that does not pass returns its reason as a value, while a
 * failed request or store step leaves early as a NetError. The store is written on two paths: a
 * differing account key is recorded as a key change, and a confirmed answer refreshes the
 * remembered person.
 */
#include "core/net/identity_lookup.h"

#include <fmt/format.h>

#include "core/net/clock.h"
#include "core/net/directory.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"

namespace nolvane::core::net {
namespace {

// A void result has no value to move out, so success returns an empty expected instead.
template <class T>
expected<T, NetError> from_store(expected<T, store::StoreError> got) {
  if (!got) return unexpected(NetError::store(std::move(got.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*got);
  }
}

using Reason = std::optional<std::string>;

}  // namespace

expected<std::optional<std::string>, NetError> look_up_rejoin_identity(RelayClient& client,
                                                                       std::string_view identity) {
  NV_TRY(store::Store * store, store_of(client, "looking up an identity"));
  NV_TRY(std::string_view person, split_identity(identity));
  NV_TRY(std::optional<Bytes> pinned, from_store(store::person_account_key(*store, person)));
  // Never pinned here: a rejoin cannot bring in a person this device never trusted.
  if (!pinned) {
    return Reason(fmt::format("{}'s account key is not pinned on this device; not adding a rejoin", person));
  }
  json::Value body;
  body.set("identity", identity);
  NV_TRY(Answer answer, client.request("lookup", std::move(body)));
  if (answer.err) return Reason(fmt::format("the directory does not hold {}: {}", identity, *answer.err));
  std::optional<LookupEntry> entry = parse_directory_device(answer.ok);
  if (!entry) return Reason(fmt::format("the directory answer for {} is missing a key", identity));
  if (auto checked =
          check_lookup_vouch(entry->account_key, *pinned, entry->signature_key, entry->vouch, identity);
      !checked) {
    // The check can also fail under the pinned key itself; then nothing is recorded and only the
    // reason goes back.
    if (entry->account_key != *pinned) {
      NV_TRY(std::int64_t now, now_ms(client.clock()));
      NV_TRY_VOID(from_store(store::record_key_change(*store, person, *pinned, entry->account_key, now)));
    }
    return Reason(std::move(checked.error()));
  }
  NV_TRY(std::optional<std::string> stored, from_store(store::person_nickname(*store, person)));
  if (auto same = check_answered_nickname(stored, entry->nickname); !same) return Reason(same.error());
  NV_TRY_VOID(from_store(store::remember_person(*store, person, *pinned, entry->nickname)));
  // Set only after the store step succeeded, so a failed write leaves no vouched key behind.
  client.vouched_keys[std::string(identity)] = RelayClient::VouchedKey{entry->signature_key, true};
  return Reason();
}

}  // namespace nolvane::core::net
