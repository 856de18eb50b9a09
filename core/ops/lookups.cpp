/*
 * Joins a store operation to directory look-ups: the check collects identities without a vouched
 * key, and the loop looks them up before it runs the operation again.
 */
#include "core/ops/lookups.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolvane::core::net {

rooms::SeenPairCheck seen_pair_check(const RelayClient& client, std::vector<MemberKey>& unknown) {
  // Both captures are references, so the returned check must not outlive the client or the list.
  return [&client, &unknown](std::string_view identity, BytesView key, bool) {
    if (auto it = client.vouched_keys.find(std::string(identity)); it != client.vouched_keys.end()) {
      // The directory already named this identity's key: another key is
      // refused outright instead of being asked about on every attempt.
      const Bytes& known = it->second.key;
      // The four-iterator form also compares lengths, so a shortened key never matches.
      return std::equal(known.begin(), known.end(), key.begin(), key.end());
    }
    unknown.emplace_back(std::string(identity), Bytes(key.begin(), key.end()));
    return false;
  };
}

expected<void, NetError> look_up_and_retry(RelayClient& client, const CheckedStoreOp& op) {
  for (int attempt = 1;; ++attempt) {
    std::vector<MemberKey> unknown;
    auto done = op(seen_pair_check(client, unknown));
    if (done) return {};
    // The last attempt is not followed by a look-up, so three attempts make at most two.
    if (unknown.empty() || attempt == kLookUpAttempts) return unexpected(NetError::store(done.error()));
    NV_TRY(std::uint64_t confirmed, look_up_identity(client, unknown));
    if (confirmed == 0) return unexpected(NetError::store(done.error()));
  }
}

}  // namespace nolvane::core::net
