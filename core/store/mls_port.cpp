#include "core/store/mls_port.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/store/db.h"
#include "core/store/mls_storage.h"
#include "mls/group.h"
#include "mls/group_store.h"

namespace nolvane::core::store {

expected<std::optional<crypto::Ed25519Signer>, mls::MlsError> MlsPort::load_signer(BytesView public_key) {
  auto pair = load_signature_key(public_key);
  if (!pair) return unexpected(std::move(pair.error()));
  if (!*pair) return std::optional<crypto::Ed25519Signer>{};
  return std::optional<crypto::Ed25519Signer>(crypto::Ed25519Signer(std::move((*pair)->seed)));
}

namespace {

mls::Signer to_signer(const crypto::Ed25519KeyPair& pair) {
  return mls::Signer{pair.seed.copy(), pair.public_key};
}

// The port over the group layer, writing through the store's connection.
class GroupLayerPort final : public MlsPort {
 public:
  explicit GroupLayerPort(Connection& conn) : conn_(conn), storage_(conn) {}

  expected<void, StoreError> migrate_storage() override { return migrate_mls_storage(conn_); }

  expected<void, mls::MlsError> store_signature_key(const crypto::Ed25519KeyPair& pair) override {
    kept_.reset();
    auto done = mls::store_signer(storage_, to_signer(pair));
    if (!done) return unexpected(std::move(done.error()));
    return {};
  }

  expected<std::optional<crypto::Ed25519KeyPair>, mls::MlsError> load_signature_key(
      BytesView public_key) override {
    auto signer = mls::load_signer(storage_, public_key);
    if (!signer) return unexpected(std::move(signer.error()));
    if (!*signer) return std::optional<crypto::Ed25519KeyPair>{};
    return std::optional<crypto::Ed25519KeyPair>(
        crypto::Ed25519KeyPair{(*signer)->private_key.seed().copy(), std::move((*signer)->public_key)});
  }

  expected<std::optional<crypto::Ed25519Signer>, mls::MlsError> load_signer(BytesView public_key) override {
    // The record is read every time, so a key erased, rolled back or filed
    // again is seen; only the OpenSSL key built from the seed is kept.
    auto loaded = MlsPort::load_signer(public_key);
    if (!loaded || !*loaded) return loaded;
    if (kept_ && *kept_ == **loaded) return std::optional<crypto::Ed25519Signer>(kept_->copy());
    // Every copy made from here on shares the key built now.
    if (!(*loaded)->build())
      return unexpected(mls::mls_error(mls::MlsErrorKind::kMalformed, "load signature key",
                                       "the stored key does not sign"));
    kept_ = std::move(*loaded);
    return std::optional<crypto::Ed25519Signer>(kept_->copy());
  }

  expected<std::optional<MlsGroupView>, mls::MlsError> load_group(BytesView group_id) override {
    auto state = mls::load_group(storage_, group_id);
    if (!state) return unexpected(std::move(state.error()));
    if (!*state) return std::optional<MlsGroupView>{};
    MlsGroupView view;
    view.active = (*state)->is_active();
    for (const auto leaf : (*state)->members())
      view.members.push_back(utf8_lossy(BytesView((*state)->identity_of(leaf))));
    return std::optional<MlsGroupView>(std::move(view));
  }

  expected<void, mls::MlsError> delete_group(BytesView group_id) override {
    auto done = mls::delete_group(storage_, group_id);
    if (!done) return unexpected(std::move(done.error()));
    return {};
  }

  expected<Bytes, mls::MlsError> create_group(BytesView group_id, std::string_view identity,
                                              const crypto::Ed25519KeyPair& signer,
                                              std::int64_t now_ms) override {
    const mls::Signer own = to_signer(signer);
    auto state = mls::create_group(Bytes(group_id.begin(), group_id.end()), own,
                                   mls::basic_credential(identity), now_ms);
    if (!state) return unexpected(std::move(state.error()));
    if (auto saved = mls::save_group(storage_, *state); !saved) return unexpected(std::move(saved.error()));
    return mls::encode(mls::MlsMessage{mls::make_group_info(*state, own)});
  }

  mls::Storage& storage() override { return storage_; }

 private:
  Connection& conn_;
  SqlMlsStorage storage_;
  // The last signer loaded; it goes (its key wiped by OpenSSL once the last
  // copy goes) when another key is loaded or filed, or the store closes.
  std::optional<crypto::Ed25519Signer> kept_;
};

}  // namespace

std::unique_ptr<MlsPort> make_mls_port(Connection& conn) { return std::make_unique<GroupLayerPort>(conn); }

}  // namespace nolvane::core::store
