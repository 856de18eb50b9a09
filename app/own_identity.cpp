/*
 * Reduces the store's record of its own identity to the identity text, keeping a failed read,
 * which becomes an error, apart from an identity not stored yet, which gives none.
 */
#include "app/own_identity.h"

#include <fmt/format.h>

#include <utility>

#include "core/store/identity.h"

namespace nolvane::app {

expected<std::optional<std::string>, std::string> stored_own_identity(const core::store::Store& store,
                                                                      std::string_view what) {
  auto own = core::store::own_identity(store);
  if (!own) return unexpected(fmt::format("{} could not be read: {}", what, own.error().message()));
  if (!*own) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*own)->identity));
}

}  // namespace nolvane::app
