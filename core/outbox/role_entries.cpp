// Checking and storing one role record read from a room's log.
#include "core/outbox/role_entries.h"

#include <fmt/format.h>

#include "core/records/fingerprint.h"
#include "core/records/role_record.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/people.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"

namespace nolvane::core::outbox {
using store::StoreError;

// Takes one role record through parsing, a comparison with the head of the chain already held and
// a verdict on its signer, then either stores it or notes the room's roles as failed at its
// number. The `verdict` lambda has three outcomes: a hashed record to accept, an empty optional to
// reject, and an error when the store fails. Whether the room still awaits confirmation is read up
// front, since it adds a fingerprint check and later leaves the outcome to `settle_role_chain`
// instead of writing the good head and roles here.
expected<void, StoreError> apply_role_entry(store::Store& store, std::string_view room,
                                            const net::RoomEntry& entry) {
  const records::SignedRoleRecord& signed_record = *entry.record;
  const auto seq = static_cast<std::int64_t>(entry.seq);
  NV_TRY(std::int64_t now, store::now_ms(store));
  NV_TRY(bool resting, store::roles_await_confirmation(store, room));
  NV_TRY(store::ChainCheck chain, store::check_role_chain(store, room, now));
  // Points into `chain`, which must therefore stay alive and unchanged until `verdict` has run;
  // null means no good record is held yet.
  const records::HashedRoleRecord* head = chain.good.empty() ? nullptr : &chain.good.back();

  auto parsed = records::RoleRecord::parse(signed_record.record);
  if (!parsed) {
    return unexpected(StoreError::invalid(
        fmt::format("room {} received a role record that cannot be read: {}", room, parsed.error())));
  }
  if (parsed->room != room) {
    return unexpected(
        StoreError::invalid(fmt::format("room {} received a role record for room {}", room, parsed->room)));
  }
  const auto n = static_cast<std::int64_t>(parsed->n);
  // With a head at n = 3, records 2 and 3 only settle the chain again and 4 goes on; without a
  // head even n = 0 goes on.
  if (head && parsed->n <= head->parsed.n) return store::settle_role_chain(store, room, seq, now);

  // Verification failures are no errors: the room's roles are noted as
  // failed once and the entry still counts as read.
  auto verdict = [&]() -> expected<std::optional<records::HashedRoleRecord>, StoreError> {
    auto keep = [](expected<records::HashedRoleRecord, std::string> linked) {
      return linked ? std::optional<records::HashedRoleRecord>(std::move(*linked)) : std::nullopt;
    };
    NV_TRY(auto anchor, store::role_chain_state(store, room));
    // With the anchor at n = 5, record 5 must carry the same hash, record 3 goes straight to the
    // chain check, and record 6 needs the signer's account key.
    if (anchor && n <= anchor->n) {
      if (n == anchor->n) {
        auto hashed = records::RoleRecord::parse_with_hash(signed_record.record);
        const std::string hash = hashed ? hashed->hash : std::string();
        if (hash != anchor->hash) return std::optional<records::HashedRoleRecord>{};
      }
      // Below or at the anchor the chain reaches a head already accepted.
      return keep(records::RoleRecord::verify_chain(head, signed_record, std::nullopt, now));
    }
    NV_TRY(auto key, store::person_account_key(store, parsed->by));
    if (!key) return std::optional<records::HashedRoleRecord>{};
    if (resting) {
      NV_TRY(auto stated, store::stated_fingerprints_of(store, room));
      auto named = stated.find(parsed->by);
      // A signer with no stated fingerprint passes; only a differing one rejects.
      if (named != stated.end() && records::key_fingerprint(*key) != named->second) {
        return std::optional<records::HashedRoleRecord>{};
      }
    }
    auto linked = records::RoleRecord::verify_chain(head, signed_record, BytesView(*key), now);
    if (!linked) return std::optional<records::HashedRoleRecord>{};
    if (head && !parsed->is_private()) {
      // A holder removed since, or one who joined after the last good
      // record, no longer signs for the room.
      NV_TRY(bool holds, store::still_holds_role(store, room, head->parsed, parsed->by));
      if (!holds) return std::optional<records::HashedRoleRecord>{};
    }
    return keep(std::move(linked));
  };
  NV_TRY(auto accepted, verdict());
  if (!accepted) return store::note_role_failed(store, room, n, parsed->at);

  NV_TRY_VOID(store::add_role_record(store, room, signed_record));
  if (resting) return store::settle_role_chain(store, room, seq, now);
  NV_TRY_VOID(store::clear_role_failed(store, room));
  NV_TRY_VOID(store.connection().execute("INSERT OR IGNORE INTO role_trusted (room) VALUES (?1)", {room}));
  NV_TRY(std::int64_t gen, store::room_member_gen_counter(store, room));
  NV_TRY_VOID(store::put_role_good(store, room, n, accepted->hash, gen));
  // The roles take effect from `seq`, the entry's place in the log, not from the record's own
  // number `n`.
  return store::put_room_roles(store, room, store::roles_from_record(accepted->parsed), seq, std::nullopt);
}

}  // namespace nolvane::core::outbox
