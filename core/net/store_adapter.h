// The ClientStore of a real identity: the relay client's view of a
// store::Store, which the client then owns. Relay operations reach the whole
// store through store_of(client).
//
// Like the Store itself, used by one task at a time (the client's user).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

class IdentityStore final : public ClientStore {
 public:
  explicit IdentityStore(store::Store store) : store_(std::move(store)) {}

  store::Store& store() { return store_; }

  expected<std::optional<std::string>, store::StoreError> own_identity() override;
  // Invalid "this store has no identity yet; make one before connecting".
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(BytesView nonce) override;
  expected<void, store::StoreError> claim_draft(std::string_view draft, bool own, std::int64_t at) override;
  expected<void, store::StoreError> link_draft_to_post(std::string_view draft, std::string_view post,
                                                       bool own, std::int64_t at) override;

 private:
  store::Store store_;
};

// The store of an identity, ready for RelayClient::create.
std::unique_ptr<ClientStore> client_store_of(store::Store store);

// The store::Store behind the client, never null on success. A client made
// over anything else (a test stand-in) fails with Message "this relay client
// holds no identity's store, so {op} cannot run", naming the operation.
[[nodiscard]] expected<store::Store*, NetError> store_of(RelayClient& client, std::string_view op);

// A store step's result in the relay layer's error type (NetError::store).
template <class T>
[[nodiscard]] expected<T, NetError> from_store(expected<T, store::StoreError> got) {
  if (!got) return unexpected(NetError::store(std::move(got.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*got);
  }
}

}  // namespace nolvane::core::net
