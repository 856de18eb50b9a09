/*
 * Puts a store::Store behind the ClientStore interface the relay client works with, by passing
 * calls on to the store's own functions. client_store_of wraps the store before the client is
 * made, and store_of later casts the client's store back to reach the whole of it, which works
 * only for a client built over an IdentityStore.
 */
#include "core/net/store_adapter.h"

#include <fmt/format.h>

#include "core/store/identity.h"
#include "core/store/profiles.h"

namespace nolvane::core::net {

using store::StoreError;

expected<std::optional<std::string>, StoreError> IdentityStore::own_identity() {
  return store::own_identity_text(store_);
}

expected<std::pair<std::string, Bytes>, StoreError> IdentityStore::sign_connect_challenge(BytesView nonce) {
  // Read first, so that a store without an identity is refused with a clear sentence before any
  // signing is tried.
  NV_TRY(std::optional<std::string> identity, store::own_identity_text(store_));
  if (!identity) {
    return unexpected(StoreError::invalid("this store has no identity yet; make one before connecting"));
  }
  NV_TRY(Bytes signature, store::sign_connect_challenge(store_, nonce));
  return std::pair{std::move(*identity), std::move(signature)};
}

expected<void, StoreError> IdentityStore::claim_draft(std::string_view draft, bool own, std::int64_t at) {
  return store::claim_draft(store_, draft, own, at);
}

expected<void, StoreError> IdentityStore::link_draft_to_post(std::string_view draft, std::string_view post,
                                                             bool own, std::int64_t at) {
  return store::link_draft_to_post(store_, draft, post, own, at);
}

std::unique_ptr<ClientStore> client_store_of(store::Store store) {
  return std::make_unique<IdentityStore>(std::move(store));
}

expected<store::Store*, NetError> store_of(RelayClient& client, std::string_view op) {
  auto* identity = dynamic_cast<IdentityStore*>(&client.store());
  if (identity == nullptr) {
    return unexpected(
        NetError::message(fmt::format("this relay client holds no identity's store, so {} cannot run", op)));
  }
  // Borrowed: the client still owns the store, so the pointer must not outlive it.
  return &identity->store();
}

}  // namespace nolvane::core::net
