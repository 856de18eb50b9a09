// The own identity and its signature key, the account key and what it signs, person data sealed
// under it, and starting over with a new account key.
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
#include "core/store/person_data.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"
#include "crypto/ed25519.h"

namespace nolvane::core::store {

// The twenty-digit comparison code of a person's account key: five groups of
// four digits joined by single spaces.
std::string account_key_code(std::string_view person, BytesView account_key);

[[nodiscard]] expected<std::optional<OwnIdentity>, StoreError> own_identity(const Store& store);

// Makes the signature key, files it in the MLS storage and records the
// identity (transaction). Gives the public signature key.
[[nodiscard]] expected<Bytes, StoreError> set_identity(Store& store, std::string_view identity);

// The own identity and its signature key pair from the MLS storage.
[[nodiscard]] expected<std::pair<std::string, crypto::Ed25519KeyPair>, StoreError> own_signer(
    const Store& store);

[[nodiscard]] expected<Bytes, StoreError> sign_connect_challenge(const Store& store, BytesView nonce);

[[nodiscard]] expected<crypto::SecretBytes, StoreError> account_key_pair(const Store& store);

[[nodiscard]] expected<void, StoreError> require_account_key(const Store& store);

[[nodiscard]] expected<std::optional<Bytes>, StoreError> account_public_key(const Store& store);

[[nodiscard]] expected<Bytes, StoreError> make_account_key(Store& store);

[[nodiscard]] expected<void, StoreError> adopt_account_key(Store& store, BytesView key_pair_json);
// Takes over an account key pair that came with this person's history: an
// equal key passes, another one fails "this history belongs to another
// account key". Opens no transaction.
[[nodiscard]] expected<void, StoreError> adopt_history_account_key(Store& store, BytesView key_pair_json);

// The account key's signature over "nolvane device vouch v1:" followed by
// the device's signature key bytes.
[[nodiscard]] expected<Bytes, StoreError> vouch_for_device(const Store& store,
                                                           BytesView device_signature_key);

// The account key's signature over the agent vouch text of `agent_identity`
// and the agent's signature key. Refuses an identity that is not an agent's
// ("{} is a device, not an agent identity", or its parse error) before it
// reads or signs anything.
[[nodiscard]] expected<Bytes, StoreError> vouch_for_agent(const Store& store, std::string_view agent_identity,
                                                          BytesView agent_signature_key);

// Seals and opens person data under the account key (see person_data.h);
// both fail with the account_key_pair error before anything else.
[[nodiscard]] expected<Bytes, StoreError> seal_person_data(const Store& store, const json::Value& data);

[[nodiscard]] expected<OpenedPersonData, StoreError> open_person_data(const Store& store, BytesView sealed);

[[nodiscard]] expected<std::string, StoreError> own_key_code(const Store& store);

// Refused unless the store is empty or holds nothing but an own identity of
// `person` (what a failed link or restore leaves); a pending start-over goes on.
[[nodiscard]] expected<void, StoreError> check_start_over_allowed(const Store& store,
                                                                  std::string_view person);

[[nodiscard]] expected<bool, StoreError> start_over_pending(const Store& store);

// A new account key and the pending mark, both or neither (transaction).
[[nodiscard]] expected<Bytes, StoreError> start_over_with_account_key(Store& store);

[[nodiscard]] expected<void, StoreError> finish_start_over(Store& store);

// The own identity text alone, none before one is set.
[[nodiscard]] expected<std::optional<std::string>, StoreError> own_identity_text(const Store& store);

}  // namespace nolvane::core::store
