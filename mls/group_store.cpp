#include "mls/group_store.h"

#include "crypto/ed25519.h"
#include "mls/welcome.h"

namespace nolvane::mls {
namespace {

MlsError storage_error(std::string_view step, const StorageError& error) {
  return mls_error(MlsErrorKind::kStorage, step, error.text);
}

MlsResult<std::optional<crypto::SecretBytes>> read_secret(Storage& storage, StorageKind kind, BytesView key,
                                                          std::string_view step) {
  auto value = storage.read_secret(kind, key);
  if (!value) return std::unexpected(storage_error(step, value.error()));
  return std::move(*value);
}

MlsResult<void> write_secret(Storage& storage, StorageKind kind, BytesView key,
                             const crypto::SecretBytes& value, std::string_view step) {
  auto written = storage.write_secret(kind, key, value);
  if (!written) return std::unexpected(storage_error(step, written.error()));
  return {};
}

// The shared record is the whole state with an empty own leaf and no pending
// commit, written field by field so the private keys are never copied.
void write_shared(Writer& w, const TreePrivate&) { tls_write(w, TreePrivate{}); }
void write_shared(Writer& w, const std::optional<PendingCommit>&) {
  tls_write(w, std::optional<PendingCommit>{});
}
template <typename T>
void write_shared(Writer& w, const T& field) {
  tls_write(w, field);
}

crypto::SecretBytes encode_shared(const GroupState& state) {
  auto write = [&](Writer& w) {
    std::apply([&](const auto&... field) { (write_shared(w, field), ...); }, state.fields());
  };
  // Measured first, so the tree is written into one buffer, never copied and wiped.
  Writer counter(Writer::Counting{});
  write(counter);
  Writer w(true);
  w.reserve(counter.size());
  write(w);
  return crypto::SecretBytes(w.take());
}

MlsResult<void> erase(Storage& storage, StorageKind kind, BytesView key, std::string_view step) {
  auto erased = storage.erase(kind, key);
  if (!erased) return std::unexpected(storage_error(step, erased.error()));
  return {};
}

}  // namespace

MlsResult<GroupState> create_stored_group(Storage& storage, Bytes group_id, const Signer& signer,
                                          Credential credential, std::int64_t now_ms) {
  NV_TRY(std::optional<crypto::SecretBytes> existing,
         read_secret(storage, StorageKind::kGroup, group_id, "create group"));
  if (existing)
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, "create group", "the group is already stored"));
  NV_TRY(GroupState state, create_group(std::move(group_id), signer, std::move(credential), now_ms));
  NV_TRY_VOID(save_group(storage, state));
  return state;
}

MlsResult<void> save_group(Storage& storage, const GroupState& state) {
  const char* step = "save group";
  NV_TRY_VOID(write_secret(storage, StorageKind::kGroup, state.group_id(), encode_shared(state), step));
  NV_TRY_VOID(write_secret(storage, StorageKind::kOwnLeaf, state.group_id(), encode_secret(state.own), step));
  if (state.pending)
    return write_secret(storage, StorageKind::kPendingCommit, state.group_id(), encode_secret(*state.pending),
                        step);
  return erase(storage, StorageKind::kPendingCommit, state.group_id(), step);
}

MlsResult<std::optional<GroupState>> load_group(Storage& storage, BytesView group_id) {
  const char* step = "load group";
  NV_TRY(std::optional<crypto::SecretBytes> group, read_secret(storage, StorageKind::kGroup, group_id, step));
  if (!group) return std::optional<GroupState>{};
  NV_TRY(std::optional<crypto::SecretBytes> own, read_secret(storage, StorageKind::kOwnLeaf, group_id, step));
  if (!own) return std::unexpected(mls_error(MlsErrorKind::kStorage, step, "the group has no own leaf"));
  NV_TRY(std::optional<crypto::SecretBytes> pending,
         read_secret(storage, StorageKind::kPendingCommit, group_id, step));
  NV_TRY(GroupState state, decode<GroupState>(group->view(), "stored group"));
  NV_TRY(TreePrivate own_leaf, decode<TreePrivate>(own->view(), "stored own leaf"));
  state.own = std::move(own_leaf);
  if (pending) {
    NV_TRY(PendingCommit commit, decode<PendingCommit>(pending->view(), "stored pending commit"));
    state.pending = std::move(commit);
  }
  return std::optional<GroupState>{std::move(state)};
}

MlsResult<void> delete_group(Storage& storage, BytesView group_id) {
  const char* step = "delete group";
  NV_TRY_VOID(erase(storage, StorageKind::kGroup, group_id, step));
  NV_TRY_VOID(erase(storage, StorageKind::kOwnLeaf, group_id, step));
  return erase(storage, StorageKind::kPendingCommit, group_id, step);
}

MlsResult<void> store_signer(Storage& storage, const Signer& signer) {
  return write_secret(storage, StorageKind::kSignatureKey, signer.public_key, encode_secret(signer),
                      "store signature key");
}

MlsResult<std::optional<Signer>> load_signer(Storage& storage, BytesView public_key) {
  NV_TRY(std::optional<crypto::SecretBytes> stored,
         read_secret(storage, StorageKind::kSignatureKey, public_key, "load signature key"));
  if (!stored) return std::optional<Signer>{};
  NV_TRY(Signer signer, decode<Signer>(stored->view(), "stored signature key"));
  // A damaged record must come back as an error, not reach the signing code.
  if (signer.private_key.seed().size() != crypto::kEd25519SeedSize)
    return std::unexpected(
        mls_error(MlsErrorKind::kMalformed, "load signature key", "the stored seed is not 32 bytes"));
  return std::optional<Signer>{std::move(signer)};
}

MlsResult<KeyPackageBundle> new_key_package(Storage& storage, const Signer& signer, Credential credential,
                                            bool last_resort, std::int64_t now_ms) {
  NV_TRY(KeyPackageBundle bundle, build_key_package(signer, std::move(credential), last_resort, now_ms));
  NV_TRY_VOID(store_key_package(storage, bundle));
  return bundle;
}

MlsResult<Bytes> store_key_package(Storage& storage, const KeyPackageBundle& bundle) {
  Bytes ref = make_key_package_ref(bundle.key_package);
  NV_TRY_VOID(
      write_secret(storage, StorageKind::kKeyPackage, ref, encode_secret(bundle), "store key package"));
  return ref;
}

MlsResult<std::optional<KeyPackageBundle>> load_key_package(Storage& storage, BytesView ref) {
  NV_TRY(std::optional<crypto::SecretBytes> stored,
         read_secret(storage, StorageKind::kKeyPackage, ref, "load key package"));
  if (!stored) return std::optional<KeyPackageBundle>{};
  NV_TRY(KeyPackageBundle bundle, decode<KeyPackageBundle>(stored->view(), "stored key package"));
  return std::optional<KeyPackageBundle>{std::move(bundle)};
}

MlsResult<void> delete_key_package(Storage& storage, BytesView ref) {
  return erase(storage, StorageKind::kKeyPackage, ref, "delete key package");
}

MlsResult<void> store_psk(Storage& storage, BytesView psk_id, const crypto::SecretBytes& psk) {
  return write_secret(storage, StorageKind::kPsk, psk_id, psk, "store PSK");
}

PskLookup StoredPsks::lookup() {
  return [this](const PreSharedKeyId& id) -> std::optional<crypto::SecretBytes> {
    if (id.psktype != PskType::kExternal) return std::nullopt;
    auto value = storage_.read_secret(StorageKind::kPsk, id.psk_id);
    if (!value) {
      failure_ = storage_error("load PSK", value.error());
      return std::nullopt;
    }
    if (!*value) return std::nullopt;
    return std::move(*value);
  };
}

MlsResult<StoredWelcome> stage_stored_welcome(Storage& storage, const Welcome& welcome,
                                              const std::optional<RatchetTreeNodes>& tree) {
  for (const Bytes& ref : welcome_key_package_refs(welcome)) {
    NV_TRY(std::optional<KeyPackageBundle> bundle, load_key_package(storage, ref));
    if (!bundle) continue;
    StoredPsks psks(storage);
    auto staged = stage_welcome(welcome, *bundle, tree, psks.lookup());
    if (psks.failure()) return std::unexpected(*psks.failure());
    if (!staged) return std::unexpected(staged.error());
    return StoredWelcome{std::move(*staged), ref, has_last_resort(bundle->key_package)};
  }
  return std::unexpected(mls_error(MlsErrorKind::kKeyUnavailable, "join from Welcome",
                                   "no key package of ours is in the Welcome"));
}

MlsResult<GroupState> join_stored_welcome(Storage& storage, StoredWelcome welcome) {
  GroupState state = join_group(std::move(welcome.staged));
  NV_TRY(std::optional<GroupState> existing, load_group(storage, state.group_id()));
  if (existing)
    return std::unexpected(
        mls_error(MlsErrorKind::kInvalid, "join from Welcome", "the group is already stored"));
  NV_TRY_VOID(save_group(storage, state));
  if (!welcome.last_resort) NV_TRY_VOID(delete_key_package(storage, welcome.key_package_ref));
  return state;
}

}  // namespace nolvane::mls
