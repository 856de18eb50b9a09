// Last-resort key packages: made and recorded here, retired once a newer one
// is published, deleted eight days after that.
#include "core/store/key_packages.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/queries.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "crypto/hash.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/welcome.h"

namespace nolvane::core::store {

// Makes an ordinary key package, with the last-resort flag false, and adds no row to
// last_resort_packages, so retire_last_resort_packages never deletes it. The message is returned
// only after the commit succeeds.
expected<Bytes, StoreError> make_key_package(Store& store) {
  NV_TRY(std::int64_t now, now_ms(store));
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto signer, own_signer(store));
  // Only the seed is moved out of the signer; the name in signer.first stays intact for the
  // credential, whichever argument is evaluated first.
  auto bundle = mls::new_key_package(store.mls().storage(),
                                     mls::Signer{std::move(signer.second.seed), signer.second.public_key},
                                     mls::basic_credential(signer.first), false, now);
  if (!bundle) return unexpected(StoreError::from_mls("key package", bundle.error()));
  Bytes message = mls::key_package_message(bundle->key_package);
  NV_TRY_VOID(transaction_commit(tx));
  return message;
}

// Does the same as make_key_package with the last-resort flag set, and records the package in the
// same transaction so that it can be retired later.
expected<Bytes, StoreError> make_last_resort_key_package(Store& store) {
  NV_TRY(std::int64_t now, now_ms(store));
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto signer, own_signer(store));
  auto bundle = mls::new_key_package(store.mls().storage(),
                                     mls::Signer{std::move(signer.second.seed), signer.second.public_key},
                                     mls::basic_credential(signer.first), true, now);
  if (!bundle) return unexpected(StoreError::from_mls("key package", bundle.error()));
  const Bytes message = mls::key_package_message(bundle->key_package);
  // The row holds two keys to the package: the hash of the message finds it again from the
  // published bytes, and the encoded reference deletes it from the MLS storage. The caller must
  // therefore publish the returned bytes unchanged.
  const Bytes hash_ref = mls::encode(mls::make_key_package_ref(bundle->key_package));
  NV_TRY_VOID(conn.execute(
      "INSERT OR IGNORE INTO last_resort_packages (hash_ref, made_at, bytes_sha256) VALUES (?1, ?2, ?3)",
      {hash_ref, now, crypto::sha256(message)}));
  NV_TRY_VOID(transaction_commit(tx));
  return message;
}

// Stamps the other packages as replaced, then deletes those whose keep has run out, in one
// transaction. An unrecorded `published` fails before anything is stamped.
expected<void, StoreError> retire_last_resort_packages(Store& store, BytesView published,
                                                       std::int64_t replaced_at) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  // A row without a reference cannot name the published package either.
  NV_TRY(auto row, conn.query_optional<std::optional<Bytes>>(
                       "SELECT hash_ref FROM last_resort_packages WHERE bytes_sha256 = ?1",
                       {crypto::sha256(published)}, [](const Row& r) { return r.opt_bytes(0); }));
  std::optional<Bytes> current = row ? std::move(*row) : std::nullopt;
  if (!current) {
    return unexpected(
        StoreError::invalid("the published last-resort key package is not one this device recorded"));
  }
  // Rows already stamped keep their first time, so repeated calls do not prolong the keep.
  NV_TRY_VOID(conn.execute(
      "UPDATE last_resort_packages SET replaced_at = ?1 WHERE replaced_at IS NULL AND hash_ref != ?2",
      {replaced_at, *current}));
  // The keep counts from the later of the store's clock and the caller's
  // time, so a caller's clock that runs ahead (its stamps ahead too) still
  // retires what it replaced.
  NV_TRY(std::int64_t now, now_ms(store));
  // With the store's clock at 1000 and replaced_at at 5000, the cutoff is 5000 less the keep, so a
  // row stamped just now outlives this call.
  now = std::max(now, replaced_at);
  NV_TRY(auto old,
         conn.query_all<Bytes>(
             "SELECT hash_ref FROM last_resort_packages WHERE replaced_at IS NOT NULL AND replaced_at < ?1",
             {now - kLastResortKeepMs}, read_hash_ref_row));
  // One reference that cannot be decoded, or one failed delete, ends the call before the commit,
  // so the stamps above are not committed either.
  for (const Bytes& hash_ref : old) {
    auto ref = mls::decode<Bytes>(hash_ref, "KeyPackageRef");
    if (!ref) {
      return unexpected(StoreError::corrupt(
          fmt::format("read an old last-resort key package's reference: {}", ref.error().text)));
    }
    if (auto gone = mls::delete_key_package(store.mls().storage(), *ref); !gone) {
      return unexpected(StoreError::from_mls("delete an old last-resort key package", gone.error()));
    }
    NV_TRY_VOID(conn.execute("DELETE FROM last_resort_packages WHERE hash_ref = ?1", {hash_ref}));
  }
  return transaction_commit(tx);
}

}  // namespace nolvane::core::store
