// Key packages and Welcomes: publishKeyPackage, keyPackages,
// takeKeyPackage, welcome, welcomeTaken, welcomeBad.
#include <boost/json.hpp>

#include "base/encoding.h"
#include "relay/directory.h"
#include "relay/ids.h"
#include "proto/mls_wire.h"
#include "relay/requests.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace json = boost::json;
namespace {

using Fail = std::unexpected<Refusal>;

Refusal rate_limited() { return refuse("slow down; try again in a moment", "rate limit"); }

Outcome publish_key_package(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(Bytes bytes, member_base64(request, "bytes"));
  if (bytes.size() > relay.settings().max_key_package_bytes) return Fail(refuse("the key package is too large"));
  auto facts = proto::read_key_package(bytes);
  if (!facts) return Fail(refuse("malformed request: bytes is not an MLS KeyPackage"));
  auto published = find_identity(relay.db(), sender.identity);
  if (facts->identity != sender.identity || !published || facts->signature_key != published->signature_key) {
    return Fail(refuse("the key package is not this identity's"));
  }
  Transaction tx(relay.db());
  if (facts->last_resort) {
    // Only the newest last-resort package is handed out.
    Stmt(relay.db(), "DELETE FROM key_packages WHERE identity = ?1 AND last_resort = 1").bind(1, sender.identity).run();
  } else {
    Stmt q(relay.db(), "SELECT COUNT(*) FROM key_packages WHERE identity = ?1 AND last_resort = 0");
    q.bind(1, sender.identity);
    q.step();
    if (q.int64(0) >= relay.settings().max_single_use_packages) return Fail(refuse("too many key packages"));
  }
  Stmt(relay.db(), "INSERT INTO key_packages (identity, bytes, last_resort) VALUES (?1, ?2, ?3)")
      .bind(1, sender.identity)
      .bind(2, bytes)
      .bind(3, facts->last_resort ? 1 : 0)
      .run();
  tx.commit();
  return std::string();
}

Outcome key_packages(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string identity, member_text(request, "identity"));
  if (identity != sender.identity) return Fail(refuse("you may count only your own key packages"));
  Stmt q(relay.db(),
         "SELECT COALESCE(SUM(last_resort = 0), 0), COALESCE(SUM(last_resort = 1), 0) FROM key_packages "
         "WHERE identity = ?1");
  q.bind(1, identity);
  q.step();
  return json::serialize(json::object{{"singleUse", q.int64(0)}, {"lastResort", q.int64(1) > 0}});
}

Outcome take_key_package(Relay& relay, const Sender& sender, const Json& request) {
  if (sender.agent) return Fail(refuse("an agent identity may not use takeKeyPackage"));
  NV_TRY(std::string identity, member_text(request, "identity"));
  if (!find_identity(relay.db(), identity)) return Fail(refuse("no such device"));
  const auto& s = relay.settings();
  if (!relay.take_rate("take-by:" + sender.identity, s.take_key_package_per_requester, s.rate_window_ms) ||
      !relay.take_rate("take-of:" + identity, s.take_key_package_per_target, s.rate_window_ms)) {
    return Fail(rate_limited());
  }
  Transaction tx(relay.db());
  Stmt q(relay.db(),
         "SELECT id, bytes, last_resort FROM key_packages WHERE identity = ?1 ORDER BY last_resort, id LIMIT 1");
  q.bind(1, identity);
  if (!q.step()) return Fail(refuse(identity + " has no key package left"));
  std::int64_t id = q.int64(0);
  Bytes bytes = q.blob(1);
  bool last_resort = q.int64(2) != 0;
  if (!last_resort) Stmt(relay.db(), "DELETE FROM key_packages WHERE id = ?1").bind(1, id).run();
  tx.commit();
  return json::serialize(json::object{{"bytes", base64_encode(bytes)}});
}

std::string welcome_notice(std::int64_t id, std::string_view room, std::uint64_t seq, std::string_view from,
                           BytesView bytes) {
  return json::serialize(json::object{{"t", "welcome"},
                                      {"welcome", static_cast<std::uint64_t>(id)},
                                      {"room", room},
                                      {"seq", seq},
                                      {"from", from},
                                      {"bytes", base64_encode(bytes)}});
}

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
  if (room.is_private && to_person != room.pair_a && to_person != room.pair_b) {
    return Fail(refuse(to + " may not join this room"));
  }
  Transaction tx(relay.db());
  Stmt(relay.db(),
       "INSERT INTO welcomes (to_identity, room, seq, from_identity, bytes, created) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, to)
      .bind(2, room.room)
      .bind(3, seq)
      .bind(4, sender.identity)
      .bind(5, bytes)
      .bind(6, relay.now())
      .run();
  std::int64_t id = relay.db().last_insert_rowid();
  add_member(relay, room.room, to);
  tx.commit();
  relay.hub().send(to, welcome_notice(id, room.room, seq, sender.identity, bytes));
  return std::string();
}

Outcome welcome_taken(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::uint64_t id, member_u64(request, "welcome"));
  Transaction tx(relay.db());
  Stmt(relay.db(), "DELETE FROM welcomes WHERE id = ?1 AND to_identity = ?2").bind(1, id).bind(2, sender.identity).run();
  tx.commit();
  return std::string();
}

Outcome welcome_bad(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, member_text(request, "room"));
  NV_TRY(std::uint64_t seq, member_u64(request, "seq"));
  Transaction tx(relay.db());
  Stmt(relay.db(), "DELETE FROM welcomes WHERE to_identity = ?1 AND room = ?2 AND seq = ?3")
      .bind(1, sender.identity)
      .bind(2, room_id)
      .bind(3, seq)
      .run();
  bool member = is_member(relay.db(), room_id, sender.identity);
  if (member) add_to_list(relay, room_id, RoomList::kStranded, sender.identity);
  tx.commit();
  if (member) relay.notify_members(room_id, removals_notice(room_id), sender.connection);
  return std::string();
}

}  // namespace

bool is_membership_request(std::string_view t) {
  return t == "publishKeyPackage" || t == "keyPackages" || t == "takeKeyPackage" || t == "welcome" ||
         t == "welcomeTaken" || t == "welcomeBad";
}

Outcome handle_membership_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (t == "publishKeyPackage") return publish_key_package(relay, sender, request);
  if (t == "keyPackages") return key_packages(relay, sender, request);
  if (t == "takeKeyPackage") return take_key_package(relay, sender, request);
  if (t == "welcome") return welcome(relay, sender, request);
  if (t == "welcomeTaken") return welcome_taken(relay, sender, request);
  return welcome_bad(relay, sender, request);
}

std::vector<std::string> catch_up_frames(Relay& relay, const Sender& sender) {
  std::vector<std::string> frames;
  Stmt q(relay.db(), "SELECT id, room, seq, from_identity, bytes FROM welcomes WHERE to_identity = ?1 ORDER BY id");
  q.bind(1, sender.identity);
  while (q.step()) {
    frames.push_back(
        welcome_notice(q.int64(0), q.text(1), static_cast<std::uint64_t>(q.int64(2)), q.text(3), q.blob(4)));
  }
  return frames;
}

}  // namespace nolvane::relay
