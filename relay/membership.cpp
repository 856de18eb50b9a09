// Key packages and Welcomes: publishKeyPackage, keyPackages,
// takeKeyPackage, welcome, welcomeTaken, welcomeBad.

#include "base/encoding.h"
#include "mls/group.h"
#include "mls/key_packages.h"
#include "relay/directory.h"
#include "relay/ids.h"
#include "relay/person_scope.h"
#include "relay/requests.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

// One wording for a package that cannot be read and for one that reads but fails validation; only
// the library's text after the colon tells them apart.
Refusal does_not_check_out(const mls::MlsError& error) {
  return refuse("the key package does not check out: " + error.text);
}

// Stores one key package for the sender. Everything that depends on the package alone is checked
// before the write transaction begins, so a refused package never opens one. Success answers with
// an empty string.
Outcome publish_key_package(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(Bytes bytes, member_base64(request, "bytes"));
  if (bytes.size() > relay.settings().max_key_package_bytes)
    return Fail(refuse("the key package is too large"));
  // The checks a joiner's group makes, so that nobody takes a package that
  // cannot be added; the lifetime is judged by the relay's clock.
  auto package = mls::read_key_package_message(bytes);
  if (!package) return Fail(does_not_check_out(package.error()));
  if (auto valid = mls::validate_key_package(*package, relay.now()); !valid)
    return Fail(does_not_check_out(valid.error()));
  // Null when the leaf carries another kind of credential than a basic one; the condition below
  // refuses that case first, before it dereferences the pointer.
  const auto* credential = std::get_if<mls::BasicCredential>(&package->leaf_node.credential.body);
  auto published = find_identity(relay.db(), sender.identity);
  // Two separate ties to the sender: the credential must name the sender's identity, and the
  // leaf's signature key must be the one recorded for it. The name alone could be written into a
  // package by anybody.
  if (!credential || to_string(credential->identity) != sender.identity || !published ||
      package->leaf_node.signature_key != published->signature_key) {
    return Fail(refuse("the key package is not this identity's"));
  }
  // The mark as the MLS library reads it, so relay and client never differ.
  const bool last_resort = mls::has_last_resort(*package);
  // Holds the delete or the count together with the insert, so the old last-resort package goes
  // only if the new one is stored.
  auto tx = begin_write(relay.db());
  if (last_resort) {
    // Only the newest last-resort package is handed out.
    run(relay.db(), "DELETE FROM key_packages WHERE identity = ?1 AND last_resort = 1", {sender.identity});
  } else {
    std::int64_t count = must(relay.db().query_one<std::int64_t>(
        "SELECT COUNT(*) FROM key_packages WHERE identity = ?1 AND last_resort = 0", {sender.identity},
        [](const sqlite::Row& r) { return r.integer(0); }));
    // Returns without a commit, and nothing has been written by then. With a limit of 3, the third
    // package finds a count of 2 and is stored, the fourth finds 3 and is refused. Last-resort
    // packages do not count.
    if (count >= relay.settings().max_single_use_packages) return Fail(refuse("too many key packages"));
  }
  run(relay.db(), "INSERT INTO key_packages (identity, bytes, last_resort) VALUES (?1, ?2, ?3)",
      {sender.identity, bytes, last_resort ? 1 : 0});
  commit(tx);
  return std::string();
}

Outcome key_packages(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string identity, member_text(request, "identity"));
  if (identity != sender.identity) return Fail(refuse("you may count only your own key packages"));
  // Each comparison yields 0 or 1, so the sums count rows: flags 0, 0, 1 give a singleUse of 2 and
  // a lastResort of true. SUM over no rows is NULL, which COALESCE turns into 0.
  auto [single_use, last_resort] = must(relay.db().query_one<std::pair<std::int64_t, std::int64_t>>(
      "SELECT COALESCE(SUM(last_resort = 0), 0), COALESCE(SUM(last_resort = 1), 0) FROM key_packages "
      "WHERE identity = ?1",
      {identity}, [](const sqlite::Row& r) -> expected<std::pair<std::int64_t, std::int64_t>, sqlite::Error> {
        NV_TRY(std::int64_t single, r.integer(0));
        NV_TRY(std::int64_t last, r.integer(1));
        return std::pair{single, last};
      }));
  return json::write(json::Object{{"singleUse", single_use}, {"lastResort", last_resort > 0}});
}

Outcome take_key_package(Relay& relay, const Sender& sender, const Json& request) {
  if (sender.agent) return Fail(refuse("an agent identity may not use takeKeyPackage"));
  NV_TRY(std::string identity, member_text(request, "identity"));
  // Comes before the rate limits, so a mistyped identity uses up nobody's allowance.
  if (!find_identity(relay.db(), identity)) return Fail(refuse("no such device"));
  const auto& s = relay.settings();
  // The requester's limit is asked first: once it refuses, || skips the second call, so a
  // requester over the limit cannot go on using up the target's allowance.
  if (!relay.take_rate("take-by:" + sender.identity, s.take_key_package_per_requester, s.rate_window_ms) ||
      !relay.take_rate("take-of:" + identity, s.take_key_package_per_target, s.rate_window_ms)) {
    return Fail(rate_limited());
  }
  auto tx = begin_write(relay.db());
  struct Package {
    std::int64_t id;
    Bytes bytes;
    bool last_resort;
  };
  // Single-use packages sort first because their flag is 0, and the oldest of them wins. With id 4
  // as last resort and ids 7 and 9 as single-use, 7 is handed out; 4 follows only when both are
  // gone.
  auto package = must(relay.db().query_optional<Package>(
      "SELECT id, bytes, last_resort FROM key_packages WHERE identity = ?1 ORDER BY last_resort, id LIMIT 1",
      {identity}, [](const sqlite::Row& r) -> expected<Package, sqlite::Error> {
        NV_TRY(std::int64_t id, r.integer(0));
        NV_TRY(Bytes bytes, r.bytes(1));
        NV_TRY(bool last_resort, r.flag(2));
        return Package{id, std::move(bytes), last_resort};
      }));
  if (!package) return Fail(refuse(identity + " has no key package left"));
  Bytes bytes = std::move(package->bytes);
  // Deleted in the transaction that read it, so no second requester gets the same single-use
  // package. The last-resort one stays and may be handed out repeatedly.
  if (!package->last_resort) run(relay.db(), "DELETE FROM key_packages WHERE id = ?1", {package->id});
  commit(tx);
  return json::write(json::Object{{"bytes", base64_encode(bytes)}});
}

// Builds the frame both for a live delivery and for catch-up, so a device sees the same form
// either way. The "welcome" number is the row id that the device sends back in welcomeTaken.
std::string welcome_notice(std::int64_t id, std::string_view room, std::uint64_t seq, std::string_view from,
                           BytesView bytes) {
  return json::write(json::Object{{"t", "welcome"},
                                  {"welcome", static_cast<std::uint64_t>(id)},
                                  {"room", room},
                                  {"seq", seq},
                                  {"from", from},
                                  {"bytes", base64_encode(bytes)}});
}

// Stores a Welcome for a device, makes that device a member of the room and notifies it if it is
// connected. The row stays until the target answers with welcomeTaken or welcomeBad, so a device
// that is offline now gets it by catch-up.
Outcome welcome(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string to, member_text(request, "to"));
  NV_TRY(std::string room_id, member_text(request, "room"));
  NV_TRY(std::uint64_t seq, member_u64(request, "seq"));
  NV_TRY(Bytes bytes, member_base64(request, "bytes"));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  if (sender.agent) return Fail(refuse("an agent identity may not use welcome"));
  if (bytes.size() > relay.settings().max_group_bytes) return Fail(refuse("the Welcome is too large"));
  if (!find_identity(relay.db(), to)) return Fail(refuse("no such device"));
  std::string_view to_person = person_of(to);
  // A private room belongs to two persons, so only their devices may be added, whichever member
  // asks.
  if (room.is_private && to_person != room.pair_a && to_person != room.pair_b) {
    return Fail(refuse(to + " may not join this room"));
  }
  // Stored Welcomes wait for their target's next connect: bounded per
  // (sender's person, target) and per sender, or anyone with a room of their
  // own could fill a target's catch-up.
  std::int64_t to_target = must(relay.db().query_one<std::int64_t>(
      "SELECT COUNT(*) FROM welcomes WHERE to_identity = ?1 AND substr(from_identity, 1, length(?2) + 1) = "
      "?2 || '/'",
      {to, sender.person}, [](const sqlite::Row& r) { return r.integer(0); }));
  std::int64_t from_sender = must(relay.db().query_one<std::int64_t>(
      "SELECT COUNT(*) FROM welcomes WHERE from_identity = ?1", {sender.identity},
      [](const sqlite::Row& r) { return r.integer(0); }));
  // The first count compares the person together with the slash, so "ann" matches "ann/phone" but
  // not "anna/phone". It spans all devices of the sender's person, while the second covers this
  // one device over all targets.
  if (to_target >= relay.settings().welcomes_per_target ||
      from_sender >= relay.settings().welcomes_per_sender)
    return Fail(rate_limited());
  auto tx = begin_write(relay.db());
  run(relay.db(),
      "INSERT INTO welcomes (to_identity, room, seq, from_identity, bytes, created) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6)",
      {to, room.room, stored(seq), sender.identity, bytes, relay.now()});
  // Read directly after the insert: add_member works on the same database, and an insert of its
  // own would replace this id.
  std::int64_t id = relay.db().last_insert_rowid();
  add_member(relay, room.room, to);
  commit(tx);
  // Sent only after the commit, so no device hears of a Welcome that was not stored.
  relay.hub().send(to, welcome_notice(id, room.room, seq, sender.identity, bytes));
  return std::string();
}

// The match on to_identity lets a device remove only its own Welcomes. An id that is unknown or
// already removed deletes nothing and still succeeds, so the request can be repeated.
Outcome welcome_taken(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::uint64_t id, member_u64(request, "welcome"));
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM welcomes WHERE id = ?1 AND to_identity = ?2", {stored(id), sender.identity});
  commit(tx);
  return std::string();
}

// Drops the Welcomes that this device could not use, found by room and seq rather than by id, and
// lists the device as stranded in that room.
Outcome welcome_bad(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, member_text(request, "room"));
  NV_TRY(std::uint64_t seq, member_u64(request, "seq"));
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM welcomes WHERE to_identity = ?1 AND room = ?2 AND seq = ?3",
      {sender.identity, room_id, stored(seq)});
  // Somebody who is not a member can still clear their own Welcomes, but gets on no list and
  // causes no notice.
  bool member = is_member(relay.db(), room_id, sender.identity);
  if (member) add_to_list(relay, room_id, RoomList::kStranded, sender.identity);
  commit(tx);
  // Follows the commit, so a member that looks at the list on this notice finds the new entry.
  if (member) relay.notify_members(room_id, removals_notice(room_id), sender.connection);
  return std::string();
}

}  // namespace

bool is_membership_request(std::string_view t) {
  return t == "publishKeyPackage" || t == "keyPackages" || t == "takeKeyPackage" || t == "welcome" ||
         t == "welcomeTaken" || t == "welcomeBad";
}

// Expects a name that is_membership_request accepts. The last return takes whatever is left, so a
// name added there without a branch here would run as welcomeBad.
Outcome handle_membership_request(Relay& relay, const Sender& sender, std::string_view t,
                                  const Json& request) {
  if (t == "publishKeyPackage") return publish_key_package(relay, sender, request);
  if (t == "keyPackages") return key_packages(relay, sender, request);
  if (t == "takeKeyPackage") return take_key_package(relay, sender, request);
  if (t == "welcome") return welcome(relay, sender, request);
  if (t == "welcomeTaken") return welcome_taken(relay, sender, request);
  return welcome_bad(relay, sender, request);
}

CatchUpBatch gather_catch_up(Relay& relay, std::string_view sql, sqlite::Params params, std::size_t max_bytes,
                             const std::function<CatchUpRow(const sqlite::Row&)>& frame_of) {
  CatchUpBatch batch;
  must(relay.db().for_each_row(sql, params, [&](const sqlite::Row& r) -> expected<bool, sqlite::Error> {
    NV_TRY(auto row, frame_of(r));
    return batch.add(std::move(row.second), row.first, max_bytes);
  }));
  return batch;
}

// The query must give exactly one non-null integer, which is why callers wrap MAX(id) in COALESCE.
std::int64_t newest_catch_up_id(Relay& relay, std::string_view sql, sqlite::Params params) {
  return must(
      relay.db().query_one<std::int64_t>(sql, params, [](const sqlite::Row& r) { return r.integer(0); }));
}

namespace {

// The range leaves out after and includes up_to: with 10 and 14 it covers ids 11 to 14. Passing
// the last id received as the next after therefore neither repeats nor skips a row.
CatchUpBatch welcome_catch_up(Relay& relay, const Sender& sender, std::int64_t after, std::int64_t up_to,
                              std::size_t max_bytes) {
  return gather_catch_up(relay,
                         "SELECT id, room, seq, from_identity, bytes FROM welcomes WHERE to_identity = ?1 "
                         "AND id > ?2 AND id <= ?3 "
                         "ORDER BY id",
                         {sender.identity, after, up_to}, max_bytes, [](const sqlite::Row& r) -> CatchUpRow {
                           NV_TRY(std::int64_t id, r.integer(0));
                           NV_TRY(std::string room, r.text(1));
                           NV_TRY(std::int64_t seq, r.integer(2));
                           NV_TRY(std::string from, r.text(3));
                           NV_TRY(Bytes payload, r.bytes(4));
                           return std::pair{
                               id, welcome_notice(id, room, static_cast<std::uint64_t>(seq), from, payload)};
                         });
}

}  // namespace

// The newest id waiting now, or 0 when nothing waits; as up_to, 0 gives an empty range.
std::int64_t catch_up_mark(Relay& relay, const Sender& sender, CatchUp part) {
  if (part == CatchUp::kWelcomes) {
    return newest_catch_up_id(relay, "SELECT COALESCE(MAX(id), 0) FROM welcomes WHERE to_identity = ?1",
                              {sender.identity});
  }
  return person_catch_up_mark(relay, sender, part);
}

CatchUpBatch catch_up_batch(Relay& relay, const Sender& sender, CatchUp part, std::int64_t after,
                            std::int64_t up_to, std::size_t max_bytes) {
  if (part == CatchUp::kWelcomes) return welcome_catch_up(relay, sender, after, up_to, max_bytes);
  return person_catch_up_batch(relay, sender, part, after, up_to, max_bytes);
}

}  // namespace nolvane::relay
