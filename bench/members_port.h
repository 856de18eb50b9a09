// A store's MLS port for benchmarks: the real one, with room members
// answered from a table, since benchmark rooms have no real groups.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/mls_port.h"

namespace nolvane::bench {

using core::store::MlsGroupView;
using core::store::MlsPort;
using core::store::StoreError;

// Splits a port in two: lookups of a group are answered from a table of prepared views, while
// migration, signature keys, creating and deleting groups and raw storage access are forwarded to
// the wrapped port. The two sides are not kept in step, so creating or deleting a group through
// this port leaves the table as it was.
class MembersPort final : public MlsPort {
 public:
  MembersPort(std::unique_ptr<MlsPort> real,
              std::shared_ptr<std::map<std::string, MlsGroupView, std::less<>>> groups)
      : real_(std::move(real)), groups_(std::move(groups)) {}
  expected<void, StoreError> migrate_storage() override { return real_->migrate_storage(); }
  expected<void, mls::MlsError> store_signature_key(const crypto::Ed25519KeyPair& pair) override {
    return real_->store_signature_key(pair);
  }
  expected<std::optional<crypto::Ed25519KeyPair>, mls::MlsError> load_signature_key(BytesView pk) override {
    return real_->load_signature_key(pk);
  }
  expected<std::optional<MlsGroupView>, mls::MlsError> load_group(BytesView id) override {
    // The map's transparent comparator lets the raw id bytes be searched as a string_view without
    // building a std::string, so table keys must hold exactly those bytes.
    auto it = groups_->find(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    // An id missing from the table is a success with an empty optional, not an error.
    if (it == groups_->end()) return std::optional<MlsGroupView>{};
    return std::optional<MlsGroupView>(it->second);
  }
  expected<void, mls::MlsError> delete_group(BytesView id) override { return real_->delete_group(id); }
  expected<Bytes, mls::MlsError> create_group(BytesView id, std::string_view identity,
                                              const crypto::Ed25519KeyPair& key, std::int64_t at) override {
    return real_->create_group(id, identity, key, at);
  }
  mls::Storage& storage() override { return real_->storage(); }

 private:
  std::unique_ptr<MlsPort> real_;
  // Must not be null, since load_group dereferences it unchecked. Being shared, the map can still
  // be filled by another holder after this port is built.
  std::shared_ptr<std::map<std::string, MlsGroupView, std::less<>>> groups_;
};

}  // namespace nolvane::bench
