// The snapshot writer.
#include "core/snapshot/writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/snapshot/apply.h"
#include "core/store/db.h"
#include "core/store/display_names.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/queries.h"
#include "proto/identity.h"

namespace nolvane::core::snapshot {
namespace {

using store::Connection;
using store::Row;
using store::StoreError;

// A room without an entry counts as 0, which lies below the rowids SQLite hands out by itself. As
// a starting mark it therefore means from the first row, and as a high mark it means the room has
// no rows in that table.
std::int64_t of_room(const std::map<std::string, std::int64_t>& map, const std::string& room) {
  auto it = map.find(room);
  return it == map.end() ? 0 : it->second;
}

// Writes the records between the header and the end line, and counts them. `since` comes in
// holding the starting marks and is moved forward as tables are written, so after a full run it is
// the `from` of the next snapshot. After an error it is only partly moved and must not be kept.
class Writer {
 public:
  Writer(const store::Store& store, ByteSink& out) : store_(store), conn_(store.connection()), out_(out) {}

  // Counts a record only once its line has been written. The header and the end line go out
  // through write_record_line directly, so they stay out of the count.
  expected<void, StoreError> record(const json::Value& value) {
    NV_TRY_VOID(write_record_line(out_, value));
    ++count_;
    return {};
  }

  // The query binds the mark as it stood on entry, and the callback raises it after each written
  // row: from mark 5, rows 6 and 9 are written and the mark becomes 9. Pins, key changes and
  // unaccepted devices take no room filter, so they are written even when only some rooms are
  // asked for.
  expected<void, StoreError> pins(SnapshotSince& since) {
    return conn_.for_each_row(
        "SELECT person, account_key, nickname, first_seen, rowid FROM person_keys WHERE rowid > ?1 ORDER BY "
        "rowid",
        {since.pins}, [&](const Row& r) -> expected<bool, StoreError> {
          json::Value v;
          v.set("t", "pin");
          NV_TRY(std::string person, r.text(0));
          NV_TRY(Bytes key, r.bytes(1));
          NV_TRY(auto nickname, r.opt_text(2));
          NV_TRY(std::int64_t first_seen, r.integer(3));
          NV_TRY(std::int64_t rowid, r.integer(4));
          v.set("person", person);
          v.set("accountKey", hex_encode(key));
          v.set("nickname", text_or_null(nickname));
          v.set("firstSeen", first_seen);
          NV_TRY_VOID(record(v));
          since.pins = std::max(since.pins, rowid);
          return true;
        });
  }

  // The LEFT JOIN keeps a change whose person has no pinned key; with an inner join, a change
  // still waiting for an answer would drop out along with the pin.
  expected<void, StoreError> key_changes(SnapshotSince& since) {
    return conn_.for_each_row(
        "SELECT k.person, k.old_key, k.new_key, k.first_seen, k.accepted_at, k.taken_back_at, p.account_key, "
        "k.rowid FROM key_changes k LEFT JOIN person_keys p ON p.person = k.person "
        "WHERE k.rowid > ?1 ORDER BY k.rowid",
        {since.key_changes}, [&](const Row& r) -> expected<bool, StoreError> {
          NV_TRY(std::string person, r.text(0));
          NV_TRY(Bytes old_key, r.bytes(1));
          NV_TRY(Bytes new_key, r.bytes(2));
          NV_TRY(std::int64_t first_seen, r.integer(3));
          NV_TRY(auto accepted_at, r.opt_integer(4));
          NV_TRY(auto taken_back_at, r.opt_integer(5));
          // Assigned, not declared by NV_TRY: GCC 12 warns falsely that an optional<Bytes>
          // moved out of the result may be used uninitialized.
          std::optional<Bytes> pinned;
          NV_TRY(pinned, r.opt_bytes(6));
          NV_TRY(std::int64_t rowid, r.integer(7));
          json::Value v;
          v.set("t", "keyChange");
          v.set("person", person);
          v.set("oldKey", hex_encode(old_key));
          v.set("newKey", hex_encode(new_key));
          v.set("firstSeen", first_seen);
          // A change not yet accepted is written without the accepted and takenBack fields. An
          // accepted one is written only while it led to the key pinned now: after A to B and then
          // B to C, both accepted and with C pinned, only the second goes out. The mark below
          // moves past the rows left out as well.
          bool write = !accepted_at;
          // A taken-back change, or one whose key is no longer pinned, is not history to restore.
          if (accepted_at && !taken_back_at && pinned && *pinned == new_key) {
            v.set("accepted", true);
            v.set("takenBack", false);
            write = true;
          }
          if (write) NV_TRY_VOID(record(v));
          since.key_changes = std::max(since.key_changes, rowid);
          return true;
        });
  }

  expected<void, StoreError> unaccepted(SnapshotSince& since) {
    return conn_.for_each_row(
        "SELECT identity, person, account_key, rowid FROM unaccepted_devices WHERE rowid > ?1 ORDER BY rowid",
        {since.unaccepted}, [&](const Row& r) -> expected<bool, StoreError> {
          NV_TRY(std::string identity, r.text(0));
          NV_TRY(std::string person, r.text(1));
          NV_TRY(Bytes key, r.bytes(2));
          NV_TRY(std::int64_t rowid, r.integer(3));
          json::Value v;
          v.set("t", "unaccepted");
          v.set("identity", identity);
          v.set("person", person);
          v.set("accountKey", hex_encode(key));
          NV_TRY_VOID(record(v));
          since.unaccepted = std::max(since.unaccepted, rowid);
          return true;
        });
  }

  struct RoomRow {
    std::string id;
    std::optional<std::string> name, description;
    std::int64_t rowid = 0;
  };

  // `from` stays fixed as the lower bound for every room while `since` collects the new marks, so
  // the two must not be the same object. No `only_rooms` means all rooms; an empty list means
  // none.
  expected<void, StoreError> rooms(const std::optional<std::vector<std::string>>& only_rooms,
                                   const SnapshotSince& from, SnapshotSince& since) {
    // High marks first: a row added while the rooms are walked waits for the next snapshot.
    NV_TRY(auto high_messages, store::max_rowid_per_room(store_, "messages"));
    NV_TRY(auto high_profiles, store::max_rowid_per_room(store_, "profiles"));
    NV_TRY(auto high_seen, store::max_rowid_per_room(store_, "seen"));
    NV_TRY(auto high_drafts, store::max_rowid_per_room(store_, "drafts"));
    NV_TRY(std::vector<RoomRow> rooms,
           conn_.query_all<RoomRow>(
               "SELECT r.id, n.name, n.description, r.rowid FROM rooms r LEFT JOIN room_names n ON n.room = "
               "r.id ORDER BY r.rowid",
               {}, [](const Row& r) -> expected<RoomRow, StoreError> {
                 RoomRow row;
                 NV_TRY(row.id, r.text(0));
                 NV_TRY(row.name, r.opt_text(1));
                 NV_TRY(row.description, r.opt_text(2));
                 NV_TRY(row.rowid, r.integer(3));
                 return row;
               }));
    for (const RoomRow& room : rooms) {
      if (only_rooms && std::find(only_rooms->begin(), only_rooms->end(), room.id) == only_rooms->end()) {
        continue;
      }
      const std::int64_t m_from = of_room(from.messages, room.id), m_high = of_room(high_messages, room.id);
      const std::int64_t p_from = of_room(from.profiles, room.id), p_high = of_room(high_profiles, room.id);
      const std::int64_t s_from = of_room(from.seen, room.id), s_high = of_room(high_seen, room.id);
      const std::int64_t d_from = of_room(from.drafts, room.id), d_high = of_room(high_drafts, room.id);
      const bool room_new = from.rooms < room.rowid;
      // Each table is compared by its own marks. With 40 as the message mark and 40 as the highest
      // rowid there is nothing new; with 43 the rows above 40 are looked at. A known room without
      // news in any of the four tables gets no record at all.
      if (!room_new && m_from >= m_high && p_from >= p_high && s_from >= s_high && d_from >= d_high) continue;

      // A reader refuses rows of a room it has not been given.
      bool room_written = false;
      // Writes the room record at most once, just before the first row that needs it. A room
      // already known from an earlier snapshot gets its record again when it has new rows, so each
      // snapshot can be read from top to bottom. If the rows looked at all turn out to be left
      // out, a known room gets none.
      auto ensure_room = [&]() -> expected<void, StoreError> {
        if (room_written) return {};
        json::Value v;
        v.set("t", "room");
        v.set("id", room.id);
        v.set("name", text_or_null(room.name));
        // Only when set: a room record without it reads as it always did.
        if (room.description) v.set("description", *room.description);
        NV_TRY_VOID(record(v));
        room_written = true;
        return {};
      };
      // A new room is written even when it has no rows, since otherwise an empty room would not
      // reach the reader.
      if (room_new) {
        NV_TRY_VOID(ensure_room());
        since.rooms = std::max(since.rooms, room.rowid);
      }
      if (m_from < m_high) {
        NV_TRY_VOID(messages(room.id, m_from, ensure_room));
        // Takes the high rowid read before the walk, not that of the last row written, because
        // messages come out in order of time and the last one need not have the highest rowid. A
        // message inserted during the walk lies above this mark and is still found next time.
        since.messages[room.id] = m_high;
      }
      if (p_from < p_high) {
        NV_TRY_VOID(profiles(room.id, p_from, ensure_room));
        since.profiles[room.id] = p_high;
      }
      if (s_from < s_high) {
        NV_TRY_VOID(conn_.for_each_row(
            "SELECT person, message_id FROM seen WHERE room = ?1 AND rowid > ?2 ORDER BY rowid",
            {room.id, s_from}, [&](const Row& r) -> expected<bool, StoreError> {
              NV_TRY(std::string person, r.text(0));
              NV_TRY(std::string message, r.text(1));
              NV_TRY_VOID(ensure_room());
              json::Value v;
              v.set("t", "seen");
              v.set("room", room.id);
              v.set("person", person);
              v.set("message", message);
              NV_TRY_VOID(record(v));
              return true;
            }));
        since.seen[room.id] = s_high;
      }
      if (d_from < d_high) {
        // No rowid bound is needed, as the marks have already shown a newer draft and the text is
        // looked up by room. The lookup may still find nothing; then no record is written, and the
        // mark moves on all the same.
        NV_TRY(auto draft,
               conn_.query_optional<std::string>("SELECT text FROM drafts WHERE room = ?1", {room.id},
                                                 [](const Row& r) { return r.text(0); }));
        if (draft) {
          NV_TRY_VOID(ensure_room());
          json::Value v;
          v.set("t", "draft");
          v.set("room", room.id);
          v.set("text", *draft);
          NV_TRY_VOID(record(v));
        }
        since.drafts[room.id] = d_high;
      }
    }
    return {};
  }

  // Messages still waiting for delivery are left out. The condition on o.kind stands in the join
  // and not in the WHERE clause, because there it would drop every message that has no outbox row.
  // Ordering by sent_at and then id gives messages of the same time a fixed order.
  template <typename EnsureRoom>
  expected<void, StoreError> messages(const std::string& room, std::int64_t after, EnsureRoom& ensure_room) {
    // Streamed: each message's own lists are queried beside the running statement, so a
    // room of any length costs one message in memory.
    return conn_.for_each_row(
        "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, m.text, m.review, m.reply_to, "
        "m.first_text, m.deleted, m.needs_newer, m.hidden_suspicious, m.delivery, o.failed_reason "
        "FROM messages m LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message' "
        "WHERE m.room = ?1 AND m.rowid > ?2 AND m.delivery <> 'waiting' ORDER BY m.sent_at, m.id",
        {room, after}, [&](const Row& row) -> expected<bool, StoreError> {
          NV_TRY(store::StoredMessage m, store::read_message_row(row));
          NV_TRY_VOID(ensure_room());
          NV_TRY_VOID(message_with_rows(m));
          return true;
        });
  }

  // The message's own record comes first and the rows that name it by id follow, so a reader has
  // met the message before anything refers to it. write_message_record writes straight to the
  // sink, past record(), so the count is raised by hand here; without that the end line would give
  // too low a number.
  expected<void, StoreError> message_with_rows(const store::StoredMessage& m) {
    NV_TRY_VOID(write_message_record(out_, m));
    ++count_;
    NV_TRY(auto files, store::message_files(store_, m.id));
    for (const store::MessageFile& f : files) {
      json::Value v;
      v.set("t", "file");
      v.set("message", m.id);
      v.set("name", f.name);
      v.set("size", f.size);
      v.set("type", f.mime);
      v.set("ref", f.file_ref);
      v.set("key", f.key);
      v.set("sha256", f.sha256);
      NV_TRY_VOID(record(v));
    }
    // Not message_attachments: it gives nothing for a hidden message.
    NV_TRY(auto attachments, attachments_of_message(store_, m.id));
    for (const auto& a : attachments) {
      json::Value v;
      v.set("t", "attachment");
      v.set("message", m.id);
      v.set("name", a.first);
      v.set("text", text_or_null(a.second));
      NV_TRY_VOID(record(v));
    }
    NV_TRY(auto reactions, store::message_reactions(store_, m.id));
    for (const store::ReactionRow& reaction : reactions) {
      json::Value v;
      v.set("t", "reaction");
      v.set("message", m.id);
      v.set("person", reaction.person);
      v.set("emoji", reaction.emoji);
      NV_TRY_VOID(record(v));
    }
    NV_TRY(bool unaccepted_author,
           conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM unaccepted_devices WHERE identity = ?1)",
                                 {m.author}, [](const Row& r) { return r.flag(0); }));
    // For an author whose device is in unaccepted_devices only the mentions are held back; the
    // message, its files, attachments and reactions are already written by now. Anything added
    // below this line would be skipped for such authors too.
    if (unaccepted_author) return {};
    NV_TRY(auto mentions, store::message_mentions(store_, m.id));
    for (const store::MentionRow& mention : mentions) {
      json::Value v;
      v.set("t", "mention");
      v.set("message", m.id);
      v.set("idx", mention.idx);
      v.set("person", mention.person);
      if (mention.agent_id) v.set("agent", *mention.agent_id);
      NV_TRY_VOID(record(v));
    }
    return {};
  }

  // Unlike the messages, the rows are all read into memory before the first one is checked, so no
  // statement is running while verify_profile_record uses the store.
  template <typename EnsureRoom>
  expected<void, StoreError> profiles(const std::string& room, std::int64_t after, EnsureRoom& ensure_room) {
    struct ProfileRow {
      std::string person, record, sig;
    };
    NV_TRY(std::vector<ProfileRow> rows,
           conn_.query_all<ProfileRow>(
               "SELECT person, record, sig FROM profiles WHERE room = ?1 AND rowid > ?2 ORDER BY rowid",
               {room, after}, [](const Row& r) -> expected<ProfileRow, StoreError> {
                 ProfileRow row;
                 NV_TRY(row.person, r.text(0));
                 NV_TRY(row.record, r.text(1));
                 NV_TRY(row.sig, r.text(2));
                 return row;
               }));
    for (const ProfileRow& row : rows) {
      NV_TRY(bool good, store::verify_profile_record(store_, row.person, row.record, row.sig));
      // A record that does not verify is skipped and the snapshot goes on, while an error in the
      // checking itself ends it. ensure_room comes after this test, so a known room whose new
      // profiles all fail gets no room record on their account.
      if (!good) continue;
      NV_TRY_VOID(ensure_room());
      json::Value v;
      v.set("t", "profile");
      v.set("room", room);
      v.set("person", row.person);
      v.set("record", row.record);
      v.set("sig", row.sig);
      NV_TRY_VOID(record(v));
    }
    return {};
  }

  std::uint64_t count() const { return count_; }

 private:
  const store::Store& store_;
  Connection& conn_;
  ByteSink& out_;
  std::uint64_t count_ = 0;
};

}  // namespace

// Writes one header line, the records and one end line. An error can come after part of that has
// reached `out`, and nothing is taken back here, so the caller must throw away what it has when
// this fails.
expected<SnapshotWritten, StoreError> write_snapshot(
    const store::Store& store, ByteSink& out, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms, const SnapshotSince& from) {
  NV_TRY(auto own, store::own_identity(store));
  if (!own)
    return unexpected(StoreError::invalid("this store has no identity yet; there is nothing to write"));
  const auto own_person = proto::split_person(own->identity);
  if (!own_person) {
    return unexpected(StoreError::invalid(
        fmt::format("this store's identity is not a person/device name: {}", own->identity)));
  }
  std::string person(*own_person);
  // Starts as a copy of `from`, so tables and rooms without news keep their old marks in the
  // result instead of falling back to 0, which would have them written again in full next time.
  SnapshotSince since = from;

  auto now = store.clock().since_epoch();
  if (!now) return unexpected(StoreError::system("the system clock is before 1970: " + now.error()));
  // A clock may give a negative time without reporting an error, so the value is checked as well;
  // otherwise the header would carry a negative "made".
  if (now->count() < 0) {
    return unexpected(
        StoreError::system("the system clock is before 1970: the clock reads a time before 1970"));
  }
  json::Value header;
  header.set("nolvane-snapshot", kSnapshotVersion);
  header.set("person", person);
  header.set("made", std::chrono::duration_cast<std::chrono::milliseconds>(*now).count());
  NV_TRY_VOID(write_record_line(out, header));

  Writer writer(store, out);
  NV_TRY_VOID(writer.pins(since));
  NV_TRY_VOID(writer.key_changes(since));
  NV_TRY_VOID(writer.unaccepted(since));
  NV_TRY_VOID(writer.rooms(only_rooms, from, since));
  // Written after the rooms and only on request. It goes through record(), so it adds one to the
  // count in the end line.
  if (with_account_key) {
    NV_TRY(crypto::SecretBytes pair, store::account_key_pair(store));
    json::Value v;
    v.set("t", "accountKey");
    v.set("key", hex_encode(BytesView(pair.data(), pair.size())));
    NV_TRY_VOID(writer.record(v));
  }
  json::Value end;
  end.set("t", "end");
  // The number of lines between the header and this one: a pin, two rooms and 120 plain messages
  // give 123, and an account key would make it 124.
  end.set("records", writer.count());
  NV_TRY_VOID(write_record_line(out, end));
  return SnapshotWritten{writer.count(), std::move(since)};
}

}  // namespace nolvane::core::snapshot
