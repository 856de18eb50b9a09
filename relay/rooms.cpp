// Room requests: open, openPrivate, send, read, confirm, keyChange,
// setRoles, repair, deleteRoom, leave, removal, rejoin.
#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "proto/mls_wire.h"
#include "relay/agents.h"
#include "relay/directory.h"
#include "relay/ids.h"
#include "relay/requests.h"
#include "relay/role_chain.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

// A role record as the client sent it, with the facts parsed from it. The text is kept as it came
// because the signature and the stored hash both cover that exact text; one rebuilt from the facts
// could differ by a byte and match neither.
struct SignedRecord {
  std::string text;
  std::string sig;
  RoleRecordFacts facts;
};

// The newest record of a room's role chain. The next record must name this hash in its prev.
struct ChainHead {
  RoleRecordFacts facts;
  std::string hash;
};

// Every record accepted here is carried by every later read page of the
// room, so its size and its lists are capped here (the reader shared with
// the client stays as it is).
std::expected<SignedRecord, Refusal> record_member(Relay& relay, const Json& request) {
  // The signed text sits one level down in the request: {"record": {"record": text, "sig":
  // signature}}.
  const auto* v = request.find("record");
  if (!v || !v->if_object()) return Fail(refuse("malformed request: record is not an object"));
  NV_TRY(std::string text, member_text(*v, "record"));
  NV_TRY(std::string sig, member_text(*v, "sig"));
  const auto& s = relay.settings();
  // The length is tested before the text is parsed, so an oversized record costs no parsing.
  if (text.size() > s.max_role_record_bytes) return Fail(refuse("the role record is too large"));
  auto facts = read_role_record(text);
  if (!facts) return Fail(refuse("the role record does not check out: " + facts.error()));
  // The two limits apply separately: with max_role_list at 100, a record with 100 admins and a
  // no_agents count of 100 passes, while 101 in either one is refused.
  if (facts->admins.size() > s.max_role_list || facts->no_agents > s.max_role_list) {
    return Fail(refuse("the role record lists too many people"));
  }
  return SignedRecord{std::move(text), std::move(sig), std::move(*facts)};
}

// Bytes taken by the room's stored chain, texts and signatures together. octet_length counts bytes
// where length would count characters of a text, so the sum fits the size() values that set_roles
// adds to it. A room without rows gives 0 through COALESCE instead of NULL.
std::int64_t chain_bytes(Db& db, std::string_view room) {
  return must(db.query_one<std::int64_t>(
      "SELECT COALESCE(SUM(octet_length(record) + octet_length(sig)), 0) FROM roles "
      "WHERE room = ?1",
      {room}, [](const sqlite::Row& r) { return r.integer(0); }));
}

// The signature under the signer's current account key, and the date.
std::expected<void, Refusal> check_signed_by(Relay& relay, const SignedRecord& record) {
  // The key is looked up by the record's own `by`, not by the sender, so callers first make sure
  // that the two are the same person. An unknown signer and a signature that fails get the same
  // refusal.
  auto signer = find_person(relay.db(), record.facts.by);
  if (!signer || !role_signature_verifies(signer->account_key, record.text, record.sig)) {
    return Fail(refuse(
        "the role record does not check out: the role record's signature is not the signer's account key"));
  }
  // The sum is held at INT64_MAX so that it cannot overflow. With now at 1000000 and
  // role_future_ms at 5000, a record dated 1005000 passes and one dated 1005001 is refused. Only
  // dates ahead of the clock are limited here.
  std::int64_t limit = relay.now() > INT64_MAX - relay.settings().role_future_ms
                           ? INT64_MAX
                           : relay.now() + relay.settings().role_future_ms;
  if (record.facts.at > limit) {
    return Fail(refuse("the role record does not check out: the role record is dated more than a day ahead"));
  }
  return {};
}

// The record with the highest n, or nothing when the room has no records or the stored text does
// not parse. Callers cannot tell these two apart: set_roles refuses in both cases, and agent_wait
// applies no room ceiling.
std::optional<ChainHead> chain_head(Db& db, std::string_view room) {
  auto row = must(db.query_optional<std::pair<std::string, std::string>>(
      "SELECT record, hash FROM roles WHERE room = ?1 ORDER BY n DESC LIMIT 1", {room},
      [](const sqlite::Row& r) -> expected<std::pair<std::string, std::string>, sqlite::Error> {
        NV_TRY(std::string record, r.text(0));
        NV_TRY(std::string hash, r.text(1));
        return std::pair{std::move(record), std::move(hash)};
      }));
  if (!row) return std::nullopt;
  auto facts = read_role_record(row->first);
  if (!facts) return std::nullopt;
  return ChainHead{std::move(*facts), std::move(row->second)};
}

// Places an entry at the room's next place; returns the place. Inside the
// caller's transaction.
struct NewEntry {
  std::string sender;
  // The message or GroupInfo of the entry. A role entry leaves it empty and sets record and sig
  // instead, and read tells the two kinds apart by that.
  std::optional<Bytes> bytes;
  // Taken from the sender's own request and passed on to readers; it is not derived from the
  // message.
  bool change = false;
  // The place of the commit that this entry repairs. The repair request looks it up to refuse a
  // second repair of the same place.
  std::optional<std::uint64_t> repair_at;
  std::optional<std::string> record;
  std::optional<std::string> sig;
  // Marks an entry that a later repair may name.
  bool is_commit = false;
  // Person and agent id joined by a slash, set only for an agent's application messages.
  // agent_wait counts the entries that carry it.
  std::optional<std::string> agent_key;
};

// Clients order a room by `at`, then id, so each entry's `at` passes the
// room's last one, whatever the clock did since.
std::uint64_t place_entry(Relay& relay, const RoomRow& room, const NewEntry& e) {
  // Place, group and epoch come from the caller's copy of the room, and that copy is not moved on
  // here. A caller may therefore place one entry per loaded row; a second call with the same row
  // would claim the same place again.
  std::uint64_t seq = room.next_seq;
  const std::int64_t placed = relay.now();
  // With last_at at 5000 and the clock set back to 4200, the entry gets at 5001 and placed 4200.
  // placed stays the plain clock reading, because pruning and the agent limits measure age by it.
  const std::int64_t at = std::max(placed, room.last_at + 1);
  std::optional<std::int64_t> repair_at;
  if (e.repair_at) repair_at = stored(*e.repair_at);
  // group_before and epoch_before keep the room's position before this entry takes effect, so the
  // row passed in must be the one from before any change of epoch. read gives them to a reader
  // whose place was dropped.
  run(relay.db(),
      "INSERT INTO entries (room, seq, at, placed, sender, bytes, change, repair_at, record, sig, "
      "commit_entry, agent_key, group_before, epoch_before) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      {room.room, stored(seq), at, placed, e.sender, e.bytes, e.change ? 1 : 0, repair_at, e.record, e.sig,
       e.is_commit ? 1 : 0, e.agent_key, room.group_id, stored(room.epoch)});
  // The counter and the newest time move on in the same transaction as the insert; otherwise the
  // next entry would be given this place again.
  run(relay.db(), "UPDATE rooms SET next_seq = ?2, last_at = ?3 WHERE room = ?1",
      {room.room, stored(seq + 1), at});
  return seq;
}

void store_role(Relay& relay, std::string_view room, const SignedRecord& record) {
  // The row is numbered by the record's own n, which opening requires to be 0 and set_roles to be
  // one past the head. That keeps the numbers dense and makes the highest n the head. The hash is
  // stored with it so that the next record's prev can be compared directly.
  run(relay.db(), "INSERT INTO roles (room, n, record, sig, hash) VALUES (?1, ?2, ?3, ?4, ?5)",
      {room, stored(record.facts.n), record.text, record.sig, role_record_hash(record.text)});
}

// Whether an openPrivate of `room` by the same identity for the same pair
// and `via` came before. The client signs a new record on every try, so a
// retry differs from the first in its date and signature.
bool private_retry(Relay& relay, const RoomRow& existing, const Sender& sender, const std::string& pair_a,
                   const std::string& pair_b, const std::string& via) {
  // All of these have to match. A second device of the same person, or the same pair coming
  // through another shared room, is no retry and is told that the room already exists.
  return existing.is_private && existing.open_identity == sender.identity && existing.pair_a == pair_a &&
         existing.pair_b == pair_b &&
         exists(relay.db(), "SELECT 1 FROM private_opens WHERE room = ?1 AND via = ?2", {existing.room, via});
}

// Shared by open and openPrivate (which names its `via`) once the record's
// form is checked.
Outcome create_room(Relay& relay, const Sender& sender, const std::string& room, const Bytes& group_info,
                    const SignedRecord& record, const std::string& pair_a, const std::string& pair_b,
                    const std::optional<std::string>& via = std::nullopt) {
  // The GroupInfo supplies the group id and epoch the room starts at, and send measures each
  // message against them.
  auto position = proto::read_group_info(group_info);
  if (!position) return Fail(refuse("malformed request: groupInfo is not an MLS GroupInfo"));
  if (auto existing = load_room(relay.db(), room)) {
    // An ordinary open counts as a retry only if it repeats the first record byte for byte; an
    // openPrivate may also match through private_retry. A deleted room matches neither way, so its
    // id cannot be opened again, not even by its first opener.
    if (!existing->deleted && existing->open_identity == sender.identity &&
        (existing->open_record == record.text ||
         (via && private_retry(relay, *existing, sender, pair_a, pair_b, *via)))) {
      return std::string();  // a retried open; place 0 keeps the first record
    }
    return Fail(refuse("this room already exists"));
  }
  auto tx = begin_write(relay.db());
  // Remembered so that private_retry can recognise a later try by its via.
  if (via) run(relay.db(), "INSERT INTO private_opens (room, via) VALUES (?1, ?2)", {room, *via});
  // next_seq starts at 0. The opening text is also kept on the row, so a retry can still be
  // compared with it after the entry at place 0 has been pruned.
  run(relay.db(),
      "INSERT INTO rooms (room, private, creator, pair_a, pair_b, group_id, epoch, next_seq, open_record, "
      "open_identity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)",
      {room, record.facts.is_private ? 1 : 0, sender.person, pair_a, pair_b, position->group_id,
       stored(position->epoch), record.text, sender.identity});
  // place_entry works from a RoomRow, so the new row is read back; its next_seq of 0 puts the
  // opening record at place 0.
  auto row = load_room(relay.db(), room);
  NewEntry e;
  e.sender = sender.identity;
  e.record = record.text;
  e.sig = record.sig;
  place_entry(relay, *row, e);
  // The record is now held twice: as an entry, which prune_front drops in time, and in the chain,
  // which it leaves alone.
  store_role(relay, room, record);
  add_member(relay, room, sender.identity);
  commit(tx);
  return std::string();
}

// Opens an ordinary room. The facts that tie the record to a room, a position in the chain and a
// person are compared with the request first, then the signature is checked, and only then does
// create_room write anything.
Outcome open_room(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "open"));
  NV_TRY(std::string room, room_member(request));
  NV_TRY(Bytes group_info, member_base64(request, "groupInfo"));
  if (group_info.size() > relay.settings().max_group_bytes)
    return Fail(refuse("the group info is too large"));
  NV_TRY(SignedRecord record, record_member(relay, request));
  const auto& f = record.facts;
  auto bad = [](std::string why) { return Fail(refuse("the role record does not check out: " + why)); };
  if (f.is_private) return bad("an ordinary room opens with an owner, not a private list");
  if (f.room != room) return bad("the role record is for another room");
  // set_roles accepts only a record numbered one past the head, so the chain has to begin at 0
  // with nothing before it.
  if (f.n != 0) return bad("the opening role record is not numbered 0");
  if (!f.prev.empty()) return bad("the opening role record names a record before it");
  // This also ties the signature to the sender, since check_signed_by takes the key of whoever the
  // record names in `by`.
  if (f.owner != sender.person || f.by != sender.person)
    return bad("the opening role record must be signed by the room's owner");
  NV_TRY_VOID(check_signed_by(relay, record));
  return create_room(relay, sender, room, group_info, record, "", "");
}

// Opens a chat between the sender's person and `with`, who must already share the room `via`. The
// record carries a list of two people instead of an owner and admins; the rest runs as for an
// ordinary room.
Outcome open_private(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "openPrivate"));
  NV_TRY(std::string room, room_member(request));
  NV_TRY(Bytes group_info, member_base64(request, "groupInfo"));
  if (group_info.size() > relay.settings().max_group_bytes)
    return Fail(refuse("the group info is too large"));
  NV_TRY(std::string with, member_text(request, "with"));
  NV_TRY(std::string via, member_text(request, "via"));
  NV_TRY(SignedRecord record, record_member(relay, request));
  // An unknown person and the sender's own person get the same answer.
  if (!find_person(relay.db(), with) || with == sender.person) return Fail(refuse("no such person"));
  auto via_room = load_room(relay.db(), via);
  // Both people need a member in the via room at this moment; having been there once is not
  // enough.
  if (!via_room || via_room->deleted || !person_has_members(relay.db(), via, sender.person) ||
      !person_has_members(relay.db(), via, with)) {
    return Fail(refuse("you can start a private chat only with someone you share a room with"));
  }
  const auto& f = record.facts;
  auto bad = [](std::string why) { return Fail(refuse("the role record does not check out: " + why)); };
  if (!f.is_private) return bad("a private chat opens with a private list");
  if (f.room != room) return bad("the role record is for another room");
  if (f.n != 0) return bad("the opening role record is not numbered 0");
  if (!f.prev.empty()) return bad("the opening role record names a record before it");
  // Sorted so that the pair comes out the same whoever opens the chat: sender p2 with p1 gives a =
  // p1 and b = p2. The record must list its people in this order too, since the vectors are
  // compared element by element.
  std::string a = std::min(sender.person, with), b = std::max(sender.person, with);
  if (f.people != std::vector<std::string>{a, b})
    return bad("the private list is not the two people of this chat");
  if (f.by != sender.person)
    return bad("a private chat's opening role record must be signed by one of its two people");
  NV_TRY_VOID(check_signed_by(relay, record));
  return create_room(relay, sender, room, group_info, record, a, b, via);
}

// Puts the room's epoch and group id on a refusal, so that the client learns where the room
// stands, for example when its message was behind.
Refusal with_room_state(Refusal refusal, const RoomRow& room) {
  refusal.room_epoch = room.epoch;
  refusal.room_group_hex = hex_encode(room.group_id);
  return refusal;
}

// Milliseconds until one more agent post fits, or 0 when it fits now. Posts placed after now (the clock
// stepped back) are not counted: they would hold the agent for the step as well as the window.
std::int64_t agent_wait(Relay& relay, const Sender& sender, const RoomRow& room) {
  std::int64_t now = relay.now();
  std::int64_t window = relay.settings().posting_window_ms;
  std::int64_t wait = 0;
  // An example with limit 2 and a window of 60000: posts were placed at 10000, 30000 and 50000,
  // and now is 60000. The second newest has to leave the window first, so the wait is 30000 +
  // 60000 - 60000 = 30000. The times must come sorted oldest first, as both queries return them.
  auto check = [&](const std::vector<std::int64_t>& times, int limit) {
    if (static_cast<int>(times.size()) >= limit) {
      // The slot frees when the post `limit` places from the newest leaves.
      std::int64_t oldest_counted = times[times.size() - static_cast<std::size_t>(limit)];
      // A post has to fit under both limits, so the longer wait counts.
      wait = std::max(wait, std::max<std::int64_t>(1, oldest_counted + window - now));
    }
  };
  // An agent with no row in agent_limits gets one post per window.
  int per_minute = 1;
  auto times = [&](std::string_view sql, sqlite::Params params) {
    return must(
        relay.db().query_all<std::int64_t>(sql, params, [](const sqlite::Row& r) { return r.integer(0); }));
  };
  if (auto set = must(relay.db().query_optional<std::int64_t>(
          "SELECT per_minute FROM agent_limits WHERE person = ?1 AND agent = ?2",
          {sender.person, sender.agent_id}, [](const sqlite::Row& r) { return r.integer(0); }))) {
    per_minute = static_cast<int>(*set);
  }
  // Has to be spelled just as send spells agent_key, or the agent's own posts would not be found.
  const std::string agent_key = sender.person + "/" + sender.agent_id;
  // This query names no room, so the agent's posts in all its rooms count towards its own limit.
  check(
      times(
          "SELECT placed FROM entries WHERE agent_key = ?1 AND placed > ?2 AND placed <= ?3 ORDER BY placed",
          {agent_key, now - window, now}),
      per_minute);
  // The room's ceiling covers the posts of all agents in this room together, where the check above
  // follows one agent across rooms. It is skipped when the chain gives no head or the head sets no
  // ceiling.
  if (auto head = chain_head(relay.db(), room.room); head && head->facts.agent_ceiling) {
    check(times("SELECT placed FROM entries WHERE room = ?1 AND agent_key IS NOT NULL AND placed > ?2 "
                "AND placed <= ?3 ORDER BY placed",
                {room.room, now - window, now}),
          *head->facts.agent_ceiling);
  }
  return wait;
}

// Takes one MLS message into the room. Everything that can refuse it comes before the transaction,
// so a refused message leaves no entry and no epoch change behind. An application message only
// adds an entry, while a commit also moves the room to its next epoch.
Outcome send(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  auto fail = [&](std::string err, std::string word) {
    return Fail(with_room_state(refuse(std::move(err), std::move(word)), room));
  };
  // Unpacked by hand instead of with NV_TRY, so that this refusal too carries the room's state and
  // the word "malformed".
  auto bytes = member_base64(request, "bytes");
  if (!bytes) {
    Refusal r = with_room_state(bytes.error(), room);
    r.refused = "malformed";
    return Fail(std::move(r));
  }
  if (bytes->empty()) return fail("malformed request: bytes is empty", "malformed");
  if (bytes->size() > relay.settings().max_entry_bytes) return fail("the message is too large", "too large");
  bool change = false;
  if (has_member(request, "change")) {
    const std::string* c = request.find("change")->if_string();
    if (!c || *c != "room") return fail("malformed request: change is not \"room\"", "malformed");
    change = true;
  }
  std::vector<std::string> refs;
  if (has_member(request, "files")) {
    const json::Array* f = request.find("files")->if_array();
    if (!f) return fail("malformed request: files is not a list", "malformed");
    if (f->size() > relay.settings().max_files_per_send) {
      return fail("malformed request: files holds more than " +
                      std::to_string(relay.settings().max_files_per_send) + " references",
                  "malformed");
    }
    for (const auto& r : *f) {
      if (!r.if_string() || !is_file_ref(*r.if_string())) {
        return fail("malformed request: files holds something that is not a file reference", "malformed");
      }
      refs.push_back(*r.if_string());
    }
  }
  // From here on the message is judged by its header alone: wire format, content type, group and
  // epoch.
  auto header = proto::read_message_header(*bytes);
  if (!header) return fail("not a room message", "not a room message");
  // Two shapes get through: application data in a PrivateMessage and a commit in a PublicMessage.
  // A proposal, or a commit sent as a PrivateMessage, is refused.
  bool application = header->wire_format == proto::WireFormat::kPrivateMessage &&
                     header->content_type == static_cast<std::uint8_t>(proto::ContentType::kApplication);
  bool commit_message = header->wire_format == proto::WireFormat::kPublicMessage &&
                        header->content_type == static_cast<std::uint8_t>(proto::ContentType::kCommit);
  if (!application && !commit_message) return fail("not a room message", "not a room message");
  // Another group id counts as behind, since a repair can move the room to a different group. With
  // the room at epoch 7, a message of epoch 6 is behind, 7 passes and 8 is ahead. Of two commits
  // made at epoch 7 only the first gets in, because the second finds the room at 8.
  if (header->group_id != room.group_id || header->epoch < room.epoch)
    return fail("the room has moved on", "behind");
  if (header->epoch > room.epoch) return fail("the message is ahead of the room", "ahead");
  if (commit_message && sender.agent)
    return fail("an agent key does not change who is in a room", "agent commit");
  // The next epoch would wrap to 0 and place later messages behind the room.
  if (commit_message && room.epoch == std::numeric_limits<std::uint64_t>::max())
    return fail("the room's epoch cannot advance any further", "epoch limit");
  // Only agents' application messages are limited; their commits were refused above, and messages
  // from devices are not counted.
  if (application && sender.agent) {
    if (std::int64_t wait = agent_wait(relay, sender, room); wait > 0) {
      Refusal r = with_room_state(refuse("posting limit", "posting limit"), room);
      r.retry_after = wait;
      return Fail(std::move(r));
    }
  }
  auto tx = begin_write(relay.db());
  NewEntry e;
  e.sender = sender.identity;
  e.bytes = std::move(*bytes);
  e.change = change;
  e.is_commit = commit_message;
  if (application && sender.agent) e.agent_key = sender.person + "/" + sender.agent_id;
  // room still holds the old epoch here. A commit made at epoch 7 is stored with epoch_before 7,
  // and the room goes to 8 below.
  std::uint64_t seq = place_entry(relay, room, e);
  for (const auto& ref : refs) {
    run(relay.db(), "INSERT INTO entry_files (room, seq, ref) VALUES (?1, ?2, ?3)",
        {room.room, stored(seq), ref});
  }
  if (commit_message)
    run(relay.db(), "UPDATE rooms SET epoch = ?2 WHERE room = ?1", {room.room, stored(room.epoch + 1)});
  commit(tx);
  // Announced after the commit, so a member that reads at once finds the entry. seq + 1 is the
  // room's new next place.
  relay.notify_new(room.room, seq + 1, sender.connection);
  return json::write(json::Object{{"seq", seq}});
}

// Who holds a role and still has a member in the room. The chain may name people who have since
// gone, so each name is checked against the members: owner o and admins a and b, with b gone, give
// owner o and admins [a]. A private chat gives a null owner and no admins, and an ordinary room
// without a readable head gives null instead of an object.
json::Value holders_json(Relay& relay, const RoomRow& room) {
  json::Value holders;
  if (room.is_private) {
    holders.set("owner", nullptr);
    holders.set("admins", json::Array());
    return holders;
  }
  auto head = chain_head(relay.db(), room.room);
  if (!head) return nullptr;
  if (person_has_members(relay.db(), room.room, head->facts.owner)) {
    holders.set("owner", head->facts.owner);
  } else {
    holders.set("owner", nullptr);
  }
  json::Array admins;
  for (const auto& a : head->facts.admins) {
    if (person_has_members(relay.db(), room.room, a)) admins.emplace_back(a);
  }
  holders.set("admins", std::move(admins));
  return holders;
}

json::Array list_json(Relay& relay, const RoomRow& room, RoomList list) {
  json::Array out;
  for (auto& identity : list_of(relay.db(), room.room, list)) out.emplace_back(identity);
  return out;
}

// Drops entries older than the keep time from the front of the room, so
// the kept places stay dense. Returns the room's first kept place.
std::uint64_t prune_front(Relay& relay, RoomRow& room) {
  // Age is measured by placed, because at can run ahead of the clock after the clock has stepped
  // back.
  std::int64_t cutoff = relay.now() - relay.settings().entry_keep_ms;
  // MAX over no rows is NULL: nothing is old enough to drop.
  auto max_old = must(relay.db().query_one<std::optional<std::int64_t>>(
      "SELECT MAX(seq) FROM entries WHERE room = ?1 AND placed < ?2", {room.room, cutoff},
      [](const sqlite::Row& r) { return r.opt_integer(0); }));
  if (!max_old) return room.first_kept;
  // Everything up to the last old place goes, even an entry among them with a newer placed. If
  // places 4 and 6 are old and 5 is not, 4 to 6 are all dropped and first_kept becomes 7; dropping
  // only the old ones would leave a hole at 5.
  std::uint64_t last_old = static_cast<std::uint64_t>(*max_old);
  auto tx = begin_write(relay.db());
  run(relay.db(), "DELETE FROM entries WHERE room = ?1 AND seq <= ?2", {room.room, stored(last_old)});
  run(relay.db(), "DELETE FROM entry_files WHERE room = ?1 AND seq <= ?2", {room.room, stored(last_old)});
  run(relay.db(), "UPDATE rooms SET first_kept = ?2 WHERE room = ?1", {room.room, stored(last_old + 1)});
  commit(tx);
  // The caller's copy has to follow the row, since read compares `from` with it straight
  // afterwards.
  room.first_kept = last_old + 1;
  return room.first_kept;
}

// Returns one page of entries starting at `from`, along with the role chain, the room's lists and
// its holders. Entries past their keep time are dropped first, and a reader whose place is among
// those dropped, now or earlier, gets an "away" answer instead of a page.
Outcome read(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(std::uint64_t from, member_u64(request, "from"));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  prune_front(relay, room);
  // With first_kept at 7, a read from 3 answers missedFrom 3 and keptFrom 7, plus the group and
  // epoch the room had just before place 7. That is the group state from which the kept entries
  // can be followed.
  if (from < room.first_kept) {
    auto before = must(relay.db().query_optional<std::pair<Bytes, std::int64_t>>(
        "SELECT group_before, epoch_before FROM entries WHERE room = ?1 AND seq = ?2",
        {room.room, stored(room.first_kept)},
        [](const sqlite::Row& r) -> expected<std::pair<Bytes, std::int64_t>, sqlite::Error> {
          NV_TRY(Bytes group, r.bytes(0));
          NV_TRY(std::int64_t epoch, r.integer(1));
          return std::pair{std::move(group), epoch};
        }));
    json::Value away = json::Object{{"missedFrom", from}, {"keptFrom", room.first_kept}};
    if (before) {
      away.set("keptFromEpoch", std::to_string(static_cast<std::uint64_t>(before->second)));
      away.set("keptFromGroup", hex_encode(before->first));
    } else {
      // No entry is left at the first kept place, so the room's present position takes the place
      // of the one an entry would have recorded.
      away.set("keptFromEpoch", std::to_string(room.epoch));
      away.set("keptFromGroup", hex_encode(room.group_id));
    }
    return json::write(json::Object{{"away", std::move(away)}});
  }
  json::Array entries;
  std::size_t page_bytes = 0;
  // Stays at `from` if no entry is taken, so an empty page does not move the reader.
  std::uint64_t next = from;
  // Places beyond the room's end, up to 2^64-1, give an empty page.
  if (from < room.next_seq) {
    must(relay.db().for_each_row(
        "SELECT seq, at, sender, bytes, change, repair_at, record, sig FROM entries WHERE room = ?1 AND seq "
        ">= ?2 "
        "ORDER BY seq LIMIT ?3",
        {room.room, stored(from), stored(relay.settings().read_page_entries)},
        [&](const sqlite::Row& r) -> expected<bool, sqlite::Error> {
          NV_TRY(std::int64_t seq, r.integer(0));
          NV_TRY(std::int64_t at, r.integer(1));
          NV_TRY(std::string from_identity, r.text(2));
          // A role entry holds a record and no bytes; the others hold bytes.
          NV_TRY(std::optional<std::string> record, r.opt_text(6));
          json::Value e;
          e.set("seq", static_cast<std::uint64_t>(seq));
          e.set("at", at);
          e.set("from", from_identity);
          std::size_t size = 64;
          if (record) {
            NV_TRY(std::string sig, r.text(7));
            size += record->size();
            e.set("record", json::Object{{"record", *record}, {"sig", sig}});
          } else {
            NV_TRY(Bytes b, r.bytes(3));
            NV_TRY(bool change, r.flag(4));
            NV_TRY(std::optional<std::int64_t> repair_at, r.opt_integer(5));
            // Base64 makes 4 characters out of 3 bytes, so a message of 3000 bytes counts as 4000
            // towards the page.
            size += b.size() * 4 / 3;
            e.set("bytes", base64_encode(b));
            if (change) e.set("change", "room");
            if (repair_at) e.set("repair", json::Object{{"at", static_cast<std::uint64_t>(*repair_at)}});
          }
          // Always at least one entry, so a large entry still moves the reader on.
          if (!entries.empty() && page_bytes + size > relay.settings().read_page_bytes) return false;
          page_bytes += size;
          entries.push_back(std::move(e));
          // Moves only past entries that went into the page, so the next read begins with the one
          // that did not fit.
          next = static_cast<std::uint64_t>(seq) + 1;
          return true;
        }));
  }
  json::Array chain;
  // The chain is sent whole with each page, whatever `from` was. Entries may have been pruned, but
  // the reader can still follow the roles from record 0.
  must(relay.db().for_each_row("SELECT record, sig FROM roles WHERE room = ?1 ORDER BY n", {room.room},
                               [&](const sqlite::Row& r) -> expected<bool, sqlite::Error> {
                                 NV_TRY(std::string record, r.text(0));
                                 NV_TRY(std::string sig, r.text(1));
                                 chain.push_back(json::Object{{"record", record}, {"sig", sig}});
                                 return true;
                               }));
  json::Value page;
  page.set("entries", std::move(entries));
  page.set("rejoins", list_json(relay, room, RoomList::kRejoins));
  page.set("rolesChain", std::move(chain));
  page.set("removals", list_json(relay, room, RoomList::kRemovals));
  page.set("stranded", list_json(relay, room, RoomList::kStranded));
  page.set("agentsReady", agents_ready(relay, room.room));
  page.set("holders", holders_json(relay, room));
  // A page that ends with place 49 of a room whose next_seq is 80 has next at 50, so more is true.
  // A read from 80 or beyond takes nothing and gives false.
  page.set("more", next < room.next_seq);
  return json::write(page);
}

Outcome confirm(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(std::uint64_t up_to, member_u64(request, "upTo"));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  auto tx = begin_write(relay.db());
  // There is one row for each identity and room, and a later confirm replaces its up_to with the
  // value sent.
  run(relay.db(),
      "INSERT INTO confirms (room, identity, up_to) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(room, identity) DO UPDATE SET up_to = excluded.up_to",
      {room.room, sender.identity, stored(up_to)});
  commit(tx);
  return std::string();
}

// Returns the message bytes of a single place, so that a joiner can fetch an entry before it is a
// member. Membership is tried first, and only the plain "not a member" refusal leaves room for the
// check on a pending Welcome.
Outcome key_change(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(std::uint64_t seq, member_u64(request, "seq"));
  auto member = require_member(relay, room_id, sender.identity);
  if (!member) {
    // Only a joiner that is not yet a member reads through its Welcome; a
    // removed identity reads nothing more of the room.
    if (member.error().err != kNotMember ||
        !exists(relay.db(), "SELECT 1 FROM welcomes WHERE room = ?1 AND to_identity = ?2",
                {room_id, sender.identity})) {
      return Fail(member.error());
    }
  }
  // A role entry has NULL bytes, so its place gets the same refusal as one that was pruned or not
  // yet reached.
  auto bytes = must(relay.db().query_optional<Bytes>(
      "SELECT bytes FROM entries WHERE room = ?1 AND seq = ?2 AND bytes IS NOT NULL", {room_id, stored(seq)},
      [](const sqlite::Row& r) { return r.bytes(0); }));
  if (!bytes) return Fail(refuse("no such entry"));
  return json::write(json::Object{{"bytes", base64_encode(*bytes)}});
}

// Appends a record to an ordinary room's chain and announces it as an entry. The record must first
// belong to this room and follow the present head; then come the signature, the step from the old
// roles to the new ones, and the space left in the chain.
Outcome set_roles(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "setRoles"));
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  if (room.is_private) return Fail(refuse("a private chat has no owner or admins"));
  NV_TRY(SignedRecord record, record_member(relay, request));
  auto head = chain_head(relay.db(), room.room);
  if (!head) return Fail(refuse("the room has no role chain"));
  auto bad = [](std::string why) { return Fail(refuse("the role record does not check out: " + why)); };
  if (record.facts.room != room.room) return bad("the role record is for another room");
  if (record.facts.is_private)
    return bad("a private chat's role record cannot follow an ordinary room's record");
  // Two people changing roles at once both build on the same head. If that is number 3, the first
  // record becomes 4, and the second, also numbered 4, no longer follows the head and has to be
  // made again. The hash catches a record that has the right number but was built on a different
  // text.
  if (record.facts.n != head->facts.n + 1 || record.facts.prev != head->hash) {
    return Fail(refuse("the room's roles changed; try again"));
  }
  if (record.facts.by != sender.person) return bad("the role record is not signed by the sender's person");
  NV_TRY_VOID(check_signed_by(relay, record));
  if (auto link = check_next_record(head->facts, head->hash, record.facts); !link) return bad(link.error());
  // The new record is counted before it is stored: with 9000 bytes in the chain and a limit of
  // 10000, a text and signature of 1000 together still fit and 1001 do not.
  if (chain_bytes(relay.db(), room.room) + static_cast<std::int64_t>(record.text.size() + record.sig.size()) >
      static_cast<std::int64_t>(relay.settings().max_role_chain_bytes)) {
    return Fail(refuse("the room's role chain is full"));
  }
  auto tx = begin_write(relay.db());
  NewEntry e;
  e.sender = sender.identity;
  e.record = record.text;
  e.sig = record.sig;
  // The entry shows readers the change at its place, and the chain row becomes the head that the
  // next record must follow. They share a transaction so that neither exists without the other.
  std::uint64_t seq = place_entry(relay, room, e);
  store_role(relay, room.room, record);
  commit(tx);
  relay.notify_new(room.room, seq + 1, sender.connection);
  return std::string();
}

// Moves the room to the group and epoch of a GroupInfo the sender supplies, naming the commit at
// place `at` that it repairs. The GroupInfo itself becomes an entry, so the other members receive
// it when they read.
Outcome repair(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "repair"));
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(std::uint64_t at, member_u64(request, "at"));
  NV_TRY(Bytes group_info, member_base64(request, "groupInfo"));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  // A place is repaired at most once. The repair entry comes later in the room than the commit it
  // names, and pruning works from the front, so the commit goes no later than this mark. Once the
  // mark is dropped, the check below refuses the place.
  if (exists(relay.db(), "SELECT 1 FROM entries WHERE room = ?1 AND repair_at = ?2",
             {room.room, stored(at)})) {
    return Fail(refuse("place " + std::to_string(at) + " was already repaired", "already repaired"));
  }
  // Only send sets commit_entry, and only for commits, so a role record, an application message or
  // an earlier repair cannot be named.
  if (!exists(relay.db(), "SELECT 1 FROM entries WHERE room = ?1 AND seq = ?2 AND commit_entry = 1",
              {room.room, stored(at)})) {
    return Fail(refuse("place " + std::to_string(at) + " holds no key change"));
  }
  if (group_info.size() > relay.settings().max_group_bytes)
    return Fail(refuse("the group info is too large"));
  auto position = proto::read_group_info(group_info);
  if (!position) return Fail(refuse("malformed request: groupInfo is not an MLS GroupInfo"));
  auto tx = begin_write(relay.db());
  NewEntry e;
  e.sender = sender.identity;
  e.bytes = group_info;
  e.repair_at = at;
  // Placed with the row as loaded, so the entry records the group and epoch from before the
  // repair.
  std::uint64_t seq = place_entry(relay, room, e);
  // After this, send refuses messages of the former group as behind, and takes only those of the
  // new group at its epoch.
  run(relay.db(), "UPDATE rooms SET group_id = ?2, epoch = ?3 WHERE room = ?1",
      {room.room, position->group_id, stored(position->epoch)});
  commit(tx);
  relay.notify_new(room.room, seq + 1, sender.connection);
  return json::write(json::Object{{"seq", seq}});
}

Outcome delete_room(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  if (room.is_private) return Fail(refuse("a private chat has no owner or admins"));
  auto head = chain_head(relay.db(), room.room);
  // Compared by person, so any device of the owner may delete the room, though an agent of the
  // owner may not. Without a readable head nobody can.
  if (sender.agent || !head || head->facts.owner != sender.person)
    return Fail(refuse("only the room's owner deletes it"));
  std::string notice = json::write(json::Object{{"t", "deleted"}, {"room", room.room}});
  relay.notify_members(room.room, notice, sender.connection);
  auto tx = begin_write(relay.db());
  // Member and role rows are not among those deleted below. The mark is what shuts the members
  // out, since require_member looks at it before it looks for them.
  run(relay.db(), "UPDATE rooms SET deleted = 1 WHERE room = ?1", {room.room});
  // The content goes; the id and the deleted mark stay.
  for (const char* sql : {"DELETE FROM entries WHERE room = ?1", "DELETE FROM entry_files WHERE room = ?1",
                          "DELETE FROM room_lists WHERE room = ?1", "DELETE FROM confirms WHERE room = ?1",
                          "DELETE FROM welcomes WHERE room = ?1"}) {
    run(relay.db(), sql, {room.room});
  }
  commit(tx);
  return std::string();
}

std::vector<std::string> member_identities(Db& db, std::string_view room) {
  return texts(db, "SELECT identity FROM members WHERE room = ?1", {room});
}

// Takes all identities of the sender's person out of the room, not just the one that asked.
Outcome leave(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  // Listed before anyone is taken out, so that the notices at the end also go to the identities
  // that are leaving.
  auto members = member_identities(relay.db(), room.room);
  if (!room.is_private) {
    auto head = chain_head(relay.db(), room.room);
    // The owner may leave only when nobody else has a member in the room. With two devices of the
    // owner and one of another person the leave is refused; with the owner's two devices alone it
    // goes through.
    if (head && head->facts.owner == sender.person) {
      for (const auto& m : members) {
        if (person_of(m) != sender.person) return Fail(refuse("pass ownership on before you leave"));
      }
    }
  }
  auto tx = begin_write(relay.db());
  for (const auto& m : members) {
    if (person_of(m) == sender.person) remove_member_into_removals(relay, room.room, m);
  }
  // remove_member_into_removals has put the identities on the removals list. This mark is what
  // makes require_member answer "not a member" for them later, instead of "removed".
  mark_person_gone(relay, room.room, sender.person, PersonGone::kLeft);
  commit(tx);
  for (const auto& m : members) {
    relay.hub().send(m, removals_notice(room.room), sender.connection);
  }
  return std::string();
}

// Takes a single identity out of the room. Who may do so depends on the persons behind sender and
// target and, in an ordinary room, on the roles in the chain's head.
Outcome removal(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room_id, room_member(request));
  NV_TRY(std::string target, member_text(request, "identity"));
  NV_TRY(RoomRow room, require_member(relay, room_id, sender.identity));
  if (!is_member(relay.db(), room.room, target)) return std::string();  // already gone
  auto target_form = read_identity(target);
  std::string target_person(person_of(target));
  // People may take out any identity of their own, in a private chat as well, and need no role for
  // it.
  bool allowed = target_person == sender.person;
  if (!allowed && room.is_private) return Fail(refuse("nobody removes the other person in a private chat"));
  if (!allowed) {
    auto head = chain_head(relay.db(), room.room);
    if (head) {
      const auto& f = head->facts;
      auto is_admin = [&](const std::string& p) {
        return std::find(f.admins.begin(), f.admins.end(), p) != f.admins.end();
      };
      // An identity that does not parse counts as no agent, which leaves an admin with the
      // narrower of the two rules below.
      bool target_agent = target_form && target_form->is_agent();
      if (f.owner == sender.person) {
        allowed = true;
      } else if (is_admin(sender.person)) {
        // An admin may take out identities of people without a role, and agents of other admins.
        // Another admin's devices are out of reach, and so is everything of the owner's, agents
        // included.
        allowed = (target_person != f.owner && !is_admin(target_person)) ||
                  (target_agent && target_person != f.owner);
      }
    }
  }
  if (!allowed) return Fail(refuse("you may not remove " + target));
  auto members = member_identities(relay.db(), room.room);
  auto tx = begin_write(relay.db());
  remove_member_into_removals(relay, room.room, target);
  // Another person counts as removed only once their last member is gone; losing one of two
  // devices leaves them present, and a further device may still ask to rejoin. People who take out
  // their own last identity are not marked either, so another device of theirs can ask as well.
  if (target_person != sender.person && !person_has_members(relay.db(), room.room, target_person)) {
    mark_person_gone(relay, room.room, target_person, PersonGone::kRemoved);
  }
  commit(tx);
  for (const auto& m : members) {
    relay.hub().send(m, removals_notice(room.room), sender.connection);
  }
  return std::string();
}

// Records that a device needs to be brought back into the room and tells the members. An identity
// that is still a member goes on the stranded list, and one that is not goes on the rejoins list
// if its person still belongs. Membership does not change here; add_member later takes the
// identity off both lists.
Outcome rejoin(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "rejoin"));
  NV_TRY(std::string room_id, room_member(request));
  auto room = load_room(relay.db(), room_id);
  if (!room) return Fail(refuse("the room is not open"));
  if (room->deleted) return Fail(refuse(std::string(kRoomDeleted)));
  if (is_member(relay.db(), room_id, sender.identity)) {
    auto tx = begin_write(relay.db());
    add_to_list(relay, room_id, RoomList::kStranded, sender.identity);
    commit(tx);
    relay.notify_members(room_id, removals_notice(room_id), sender.connection);
    return std::string();
  }
  bool removed_identity = in_list(relay.db(), room_id, RoomList::kRemovals, sender.identity);
  // person_state gives nothing for a person the room never had, and that does not equal kNo.
  // Strangers are therefore refused together with people who left or were removed.
  bool person_stays = person_state(relay.db(), room_id, sender.person) == PersonGone::kNo;
  if (removed_identity || !person_stays) return Fail(refuse(std::string(kNotMember)));
  auto tx = begin_write(relay.db());
  // Asking again leaves the list as it was, but the notice is still sent again.
  add_to_list(relay, room_id, RoomList::kRejoins, sender.identity);
  commit(tx);
  relay.notify_members(
      room_id, json::write(json::Object{{"t", "rejoin"}, {"room", room_id}, {"identity", sender.identity}}));
  return std::string();
}

}  // namespace

// The names here must match the branches of handle_room_request, which relies on having been given
// one of them.
bool is_room_request(std::string_view t) {
  return t == "open" || t == "openPrivate" || t == "send" || t == "read" || t == "confirm" ||
         t == "keyChange" || t == "setRoles" || t == "repair" || t == "deleteRoom" || t == "leave" ||
         t == "removal" || t == "rejoin";
}

Outcome handle_room_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (t == "open") return open_room(relay, sender, request);
  if (t == "openPrivate") return open_private(relay, sender, request);
  if (t == "send") return send(relay, sender, request);
  if (t == "read") return read(relay, sender, request);
  if (t == "confirm") return confirm(relay, sender, request);
  if (t == "keyChange") return key_change(relay, sender, request);
  if (t == "setRoles") return set_roles(relay, sender, request);
  if (t == "repair") return repair(relay, sender, request);
  if (t == "deleteRoom") return delete_room(relay, sender, request);
  if (t == "leave") return leave(relay, sender, request);
  if (t == "removal") return removal(relay, sender, request);
  // Reached without a test of t, so whatever matched no branch above runs as a rejoin. A name
  // added to is_room_request needs its own branch here.
  return rejoin(relay, sender, request);
}

}  // namespace nolvane::relay
