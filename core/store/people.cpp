// The rows that pin what this store has learnt about people: each person's
// account key and the nickname the relay gave them.
#include "core/store/people.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/store.h"

namespace nolvane::core::store {

// The identity sits in one row with the fixed id 1. No row means the device has no identity yet,
// which is an empty result and not an error.
expected<std::optional<std::string>, StoreError> own_identity_text(const Store& store) {
  return store.connection().query_optional<std::string>("SELECT identity FROM own_identity WHERE id = 1", {},
                                                        [](const Row& r) { return r.text(0); });
}

// Calling again with the same key and nickname changes nothing. first_seen is written only when
// the key is first pinned; later calls ignore it.
expected<void, StoreError> remember_person_key_rows(Store& store, std::string_view person,
                                                    BytesView account_key,
                                                    const std::optional<std::string>& nickname,
                                                    std::int64_t first_seen) {
  Connection& conn = store.connection();
  NV_TRY(auto pinned, person_account_key(store, person));
  if (!pinned) {
    NV_TRY_VOID(conn.execute("INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, ?3)",
                             {person, account_key, first_seen}));
  } else if (!std::equal(pinned->begin(), pinned->end(), account_key.begin(), account_key.end())) {
    // Accepting a new key is the key-change path's business, never this one's.
    return unexpected(StoreError::invalid(fmt::format("{}'s account key changed; not trusted", person)));
  }
  // A missing nickname means nothing was reported: one already stored stays as it is.
  if (!nickname) return {};
  // The person's own row is left out of the search; otherwise reporting the same nickname a second
  // time would look like a clash.
  NV_TRY(auto holder, conn.query_optional<std::string>(
                          "SELECT person FROM person_keys WHERE nickname = ?1 AND person != ?2",
                          {*nickname, person}, [](const Row& r) { return r.text(0); }));
  if (holder) {
    return unexpected(StoreError::invalid(
        fmt::format("the server gave the nickname {} to two people; not trusted", *nickname)));
  }
  NV_TRY(auto current, person_nickname(store, person));
  // A nickname is written once and then only compared. If none is stored, "mira" is recorded; a
  // later "mira" passes, and a later "mira2" fails below with the stored name kept.
  if (!current) {
    NV_TRY(std::int64_t changed,
           conn.execute("UPDATE person_keys SET nickname = ?1 WHERE person = ?2", {*nickname, person}));
    // Zero changed rows would mean the nickname was silently lost, so it is made an error.
    if (changed == 0) {
      return unexpected(StoreError::invalid(
          fmt::format("no pinned key for {}; the nickname {} cannot be recorded", person, *nickname)));
    }
    return {};
  }
  if (*current == *nickname) return {};
  return unexpected(StoreError::invalid(
      fmt::format("the server named {} differently than before ({}); not trusted", *current, *nickname)));
}

}  // namespace nolvane::core::store
