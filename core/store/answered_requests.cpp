// The answer requests this device has answered.
#include "core/store/answered_requests.h"

#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/profiles.h"

namespace nolvane::core::store {

expected<bool, StoreError> is_request_answered(const Store& store, std::string_view request) {
  return store.connection().query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM answered_requests WHERE request = ?1)", {request},
      [](const Row& r) { return r.flag(0); });
}

expected<void, StoreError> mark_request_answered(Store& store, std::string_view request, std::int64_t at) {
  Connection& conn = store.connection();
  // Old rows go by the store's clock, like the draft links' own prune.
  NV_TRY(std::int64_t now, now_ms(store));
  const std::int64_t cut_off = draft_link_cut_off(now);
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY_VOID(
      conn.execute("INSERT OR IGNORE INTO answered_requests (request, at) VALUES (?1, ?2)", {request, at}));
  NV_TRY_VOID(conn.execute("DELETE FROM answered_requests WHERE at < ?1", {cut_off}));
  NV_TRY_VOID(conn.execute("DELETE FROM draft_links WHERE at < ?1", {cut_off}));
  return tx.commit();
}

}  // namespace nolvane::core::store
