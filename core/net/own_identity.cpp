// Reading the own identity for the relay layer.
#include "core/net/own_identity.h"

#include "core/net/client.h"
#include "core/net/texts.h"
#include "core/store/identity.h"
#include "core/store/store.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

// Shared by require_text and require_own_identity, so a missing identity reads the same through
// the store and client overloads.
NetError no_identity() {
  return NetError::message("this store has no identity yet; make one before connecting");
}

// The outer expected carries a store failure, the inner optional a missing identity. The failure
// is tested first because *own may be read only once own holds a value.
expected<std::string, NetError> require_text(expected<std::optional<std::string>, store::StoreError> own) {
  if (!own) return unexpected(NetError::store(std::move(own.error())));
  if (!*own) return unexpected(no_identity());
  return std::move(**own);
}

// Copies the view into a string of its own: both own_person overloads pass a local that is gone
// once they return.
expected<std::string, NetError> person_of(const std::string& identity) {
  NV_TRY(std::string_view person, split_identity(identity));
  return std::string(person);
}

}  // namespace

std::expected<std::string_view, NetError> split_identity(std::string_view identity) {
  // Tests whether a person was found, not whether it has text, so "/d" succeeds with an empty
  // person.
  if (auto person = proto::split_person(identity)) return *person;
  return std::unexpected(NetError::unexpected("not an identity: " + std::string(identity)));
}

expected<store::OwnIdentity, NetError> require_own_identity(const store::Store& store) {
  auto own = own_identity(store);
  if (!own) return unexpected(NetError::store(std::move(own.error())));
  if (!*own) return unexpected(no_identity());
  return std::move(**own);
}

expected<std::string, NetError> own_person(const store::Store& store) {
  NV_TRY(store::OwnIdentity own, require_own_identity(store));
  return person_of(own.identity);
}

expected<std::string, NetError> own_person(RelayClient& client) {
  NV_TRY(std::string identity, require_text(client.store().own_identity()));
  return person_of(identity);
}

expected<bool, NetError> own_identity_is_agent(const store::Store& store) {
  NV_TRY(store::OwnIdentity own, require_own_identity(store));
  // Takes the whole identity without splitting it, so "loner" gives false here although own_person
  // fails on it.
  return proto::is_agent_identity(own.identity);
}

expected<bool, NetError> own_identity_is_agent(RelayClient& client) {
  NV_TRY(std::string identity, require_text(client.store().own_identity()));
  return proto::is_agent_identity(identity);
}

}  // namespace nolvane::core::net
