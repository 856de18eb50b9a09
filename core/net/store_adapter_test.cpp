/*
 * Checks what passes through the adapter between a RelayClient and a store in a temporary folder:
 * signing the connect challenge, refusing to sign without an identity, and writing draft links.
 * The tests call client.store() directly, and store_of reaches the same store, so results can be
 * read back from behind the client. One test uses a different ClientStore to see store_of fail.
 */
#include "core/net/store_adapter.h"

#include <gtest/gtest.h>

#include "core/net/fixtures/live_relay.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {
namespace {

using store::testing::TempDir;

constexpr std::string_view kStoreIdentity = "0123456789abcdef0123456789abcdef/desk-a1b2c3";

// Throws instead of using a gtest ASSERT, because those macros can only be used in functions that
// return void.
store::Store new_store(const TempDir& dir, bool with_identity) {
  auto s = store::Store::open(dir.path() / "s.db", store::testing::test_key(), false);
  if (!s) throw std::runtime_error(s.error().message());
  if (with_identity) {
    if (auto set = store::set_identity(*s, kStoreIdentity); !set)
      throw std::runtime_error(set.error().message());
  }
  return std::move(*s);
}

RelayClient client_over(std::unique_ptr<ClientStore> store) {
  auto client = RelayClient::create(std::move(store), "http://127.0.0.1:9");
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(*client);
}

TEST(StoreAdapter, SignsTheConnectChallengeWithTheIdentitysKey) {
  TempDir dir;
  RelayClient client = client_over(client_store_of(new_store(dir, true)));
  auto store = store_of(client, "send");
  ASSERT_TRUE(store) << store.error().to_string();
  const Bytes key = store::own_identity(**store)->value().signature_key;

  const Bytes nonce(32, 7);
  auto signed_challenge = client.store().sign_connect_challenge(nonce);
  ASSERT_TRUE(signed_challenge) << signed_challenge.error().message();
  EXPECT_EQ(signed_challenge->first, kStoreIdentity);
  // The signature covers the text made from the identity and the nonce, not the bare nonce, so
  // verifying against the nonce alone would fail.
  EXPECT_TRUE(
      crypto::ed25519_verify(key, *connect_challenge_text(kStoreIdentity, nonce), signed_challenge->second));
  EXPECT_EQ(client.store().own_identity().value(), std::optional<std::string>(kStoreIdentity));
}

TEST(StoreAdapter, AStoreWithoutIdentityCannotConnect) {
  TempDir dir;
  RelayClient client = client_over(client_store_of(new_store(dir, false)));
  // Asking for the identity succeeds with nothing; only signing treats the missing identity as an
  // error.
  EXPECT_EQ(client.store().own_identity().value(), std::nullopt);
  auto refused = client.store().sign_connect_challenge(Bytes(32, 7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::Invalid);
  EXPECT_EQ(refused.error().detail(), "this store has no identity yet; make one before connecting");
}

TEST(StoreAdapter, DraftsAreClaimedAndLinkedInTheStore) {
  TempDir dir;
  RelayClient client = client_over(client_store_of(new_store(dir, true)));
  store::Store& store = **store_of(client, "test");
  // Links older than a week by the store's clock are pruned as they are written.
  const std::int64_t now = store::now_ms(store).value();
  ASSERT_TRUE(client.store().claim_draft("d1", true, now));
  // d2 is linked without having been claimed first, while d1 is claimed and never linked.
  ASSERT_TRUE(client.store().link_draft_to_post("d2", "p2", true, now + 1));
  // The outer optional is filled and the inner one empty: d1 is known, but has no post yet.
  EXPECT_EQ(store::post_of_draft(store, "d1").value(),
            std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(store::own_post_of_draft(store, "d2").value(), std::optional<std::string>("p2"));
}

TEST(StoreAdapter, AClientOverAStandInHasNoStoreToLend) {
  // live::DeviceStore is a ClientStore but no IdentityStore, so the cast in store_of gives null.
  live::Device device{std::string(kStoreIdentity), crypto::ed25519_from_seed(Bytes(32, 1))};
  RelayClient client = client_over(std::make_unique<live::DeviceStore>(std::move(device)));
  auto none = store_of(client, "read");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), NetError::Kind::Message);
  EXPECT_EQ(none.error().text(), "this relay client holds no identity's store, so read cannot run");
}

}  // namespace
}  // namespace nolvane::core::net
