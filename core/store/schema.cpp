/*
 * Moves a store's SQLite schema from one numbered version to a later one, through an ordered list
 * of steps that are mostly fixed SQL. run_schema_steps picks the steps in the wanted range and
 * hands each to run_step, which adds missing columns, does any work that needs code, runs the
 * step's batch and then records its number in user_version. The recorded version therefore follows
 * the last step that finished. Most steps touch only the database, but step 37 also reads the
 * rooms' MLS groups through room_member_identities. No transaction is opened here, so whether a
 * step is undone as a whole on failure rests with the caller.
 */
#include "core/store/schema.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/store/db.h"
#include "core/store/mls_port.h"
#include "core/store/rooms.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {
namespace {

// A column added only when the table lacks it, so stores that already
// gained it by another road pass the step unchanged.
struct MissingColumn {
  // All three strings are pasted into an ALTER TABLE as they stand, so they have to be fixed text
  // from this file and never data.
  const char* table;
  const char* column;
  // Type and constraints. SQLite refuses to add a NOT NULL column without a default that is not
  // NULL, hence forms such as INTEGER NOT NULL DEFAULT 0, which also fills the rows already there.
  const char* declaration;
};

// One schema version. A step that stores may already have passed must keep its meaning, since a
// store whose version is at or above its number does not run it again; a further change needs a
// new step with the next number.
struct Step {
  // Compared with the range in run_schema_steps and written to user_version, so numbers must be
  // unique and rise through the list.
  int number;
  std::vector<MissingColumn> when_missing;  // run before `sql`
  // Must not be null: run_step reads its first character to see whether there is anything to run.
  const char* sql;                          // a fixed batch, may be empty
};

// Steps 35, 37, 45 and 53 need more than fixed text; they are handled in
// run_step. Steps 1 to 28 use plain CREATE so that a table already there is
// an error; later steps tolerate it.
const std::vector<Step>& steps() {
  // Built once, on the first call, and kept in ascending order because nothing sorts it later.
  // Steps lean on earlier ones: 45 fills the column that 43 adds, and 37 reads the one that 35
  // adds. Some also carry data over. Step 14 takes the person from the own identity: for
  // ann/laptop the slash is at position 4, so substr from 1 with length 3 gives ann. Step 15
  // copies a room's name only where it differs from the room id.
  static const std::vector<Step> kSteps = {
      {1, {}, R"sql(
CREATE TABLE rooms (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  room TEXT NOT NULL REFERENCES rooms(id),
  author TEXT NOT NULL,
  author_kind TEXT NOT NULL CHECK (author_kind IN ('person','agent')),
  sent_at INTEGER NOT NULL,
  text TEXT NOT NULL,
  review TEXT CHECK (review IN ('reviewed','edited','automatic'))
);
CREATE INDEX messages_room_time ON messages (room, sent_at);
CREATE TABLE attachments (message_id TEXT NOT NULL REFERENCES messages(id), name TEXT NOT NULL, text TEXT);
CREATE TABLE drafts (room TEXT PRIMARY KEY REFERENCES rooms(id), text TEXT NOT NULL);
CREATE VIRTUAL TABLE search USING fts5(
  body, message_id UNINDEXED, room UNINDEXED, author UNINDEXED, sent_at UNINDEXED, file UNINDEXED,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE own_identity (id INTEGER PRIMARY KEY CHECK (id = 1), identity TEXT NOT NULL, signature_key BLOB NOT NULL);
)sql"},
      {2, {}, R"sql(
CREATE TABLE account_key (id INTEGER PRIMARY KEY CHECK (id = 1), key_pair BLOB NOT NULL, public BLOB NOT NULL);
)sql"},
      {3, {}, R"sql(
CREATE TABLE room_sync (room TEXT PRIMARY KEY REFERENCES rooms(id), next_seq INTEGER NOT NULL);
CREATE TABLE outbox (
  local_id TEXT PRIMARY KEY,
  room TEXT NOT NULL REFERENCES rooms(id),
  kind TEXT NOT NULL CHECK (kind IN ('message','change')),
  bytes BLOB NOT NULL,
  welcome BLOB,
  created_at INTEGER NOT NULL
);
CREATE TABLE own_entries (room TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (room, seq));
CREATE TABLE gaps (room TEXT NOT NULL, from_seq INTEGER NOT NULL, to_seq INTEGER NOT NULL, noticed_at INTEGER NOT NULL);
ALTER TABLE messages ADD COLUMN delivery TEXT NOT NULL DEFAULT 'sent' CHECK (delivery IN ('waiting','sent','failed'));
)sql"},
      {4, {}, "ALTER TABLE outbox ADD COLUMN accepted_seq INTEGER;"},
      {5, {}, "ALTER TABLE room_sync ADD COLUMN must_rejoin INTEGER NOT NULL DEFAULT 0;"},
      {6, {}, R"sql(
ALTER TABLE messages ADD COLUMN reply_to TEXT;
ALTER TABLE messages ADD COLUMN first_text TEXT;
ALTER TABLE messages ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN needs_newer INTEGER NOT NULL DEFAULT 0;
CREATE TABLE message_files (
  message_id TEXT NOT NULL REFERENCES messages(id),
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  mime TEXT NOT NULL,
  file_ref TEXT NOT NULL,
  key TEXT NOT NULL,
  sha256 TEXT NOT NULL
);
CREATE TABLE reactions (
  message_id TEXT NOT NULL REFERENCES messages(id), person TEXT NOT NULL, emoji TEXT NOT NULL,
  PRIMARY KEY (message_id, person)
);
CREATE TABLE seen (
  room TEXT NOT NULL REFERENCES rooms(id), person TEXT NOT NULL, message_id TEXT NOT NULL,
  PRIMARY KEY (room, person)
);
)sql"},
      {7, {}, "ALTER TABLE outbox ADD COLUMN content BLOB;"},
      {8, {}, R"sql(
CREATE TABLE unreadable (
  room TEXT NOT NULL REFERENCES rooms(id), seq INTEGER NOT NULL, reason TEXT NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY (room, seq)
);
)sql"},
      {9, {}, R"sql(
ALTER TABLE outbox ADD COLUMN failed_reason TEXT;
ALTER TABLE outbox ADD COLUMN failed_at INTEGER;
ALTER TABLE outbox ADD COLUMN added TEXT;
CREATE TABLE welcomes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room TEXT NOT NULL REFERENCES rooms(id),
  seq INTEGER NOT NULL,
  to_identity TEXT NOT NULL,
  bytes BLOB NOT NULL
);
)sql"},
      {10,
       {},
       "CREATE TABLE backup (id INTEGER PRIMARY KEY CHECK (id = 1), key BLOB NOT NULL, last_at INTEGER);"},
      {11, {}, R"sql(
CREATE TABLE room_groups (room TEXT PRIMARY KEY REFERENCES rooms(id), group_id BLOB NOT NULL);
CREATE TABLE repair_secrets (
  room TEXT NOT NULL REFERENCES rooms(id), seq INTEGER NOT NULL, secret BLOB NOT NULL, members TEXT, sender TEXT,
  PRIMARY KEY (room, seq)
);
CREATE TABLE repairs (
  room TEXT NOT NULL REFERENCES rooms(id), seq INTEGER NOT NULL, at INTEGER NOT NULL, left_out TEXT NOT NULL,
  by_identity TEXT NOT NULL, at_ms INTEGER NOT NULL,
  PRIMARY KEY (room, seq)
);
CREATE TABLE room_trust (room TEXT PRIMARY KEY REFERENCES rooms(id), confirmed INTEGER NOT NULL, added_by TEXT);
CREATE TABLE pending_repairs (room TEXT PRIMARY KEY REFERENCES rooms(id), group_id BLOB NOT NULL, at INTEGER NOT NULL);
CREATE TABLE waiting_repairs (
  room TEXT PRIMARY KEY REFERENCES rooms(id), seq INTEGER NOT NULL, at INTEGER NOT NULL, group_id BLOB NOT NULL,
  epoch INTEGER NOT NULL, confirmation_tag BLOB NOT NULL, by_identity TEXT NOT NULL
);
)sql"},
      {12, {}, R"sql(
ALTER TABLE pending_repairs ADD COLUMN welcome BLOB;
ALTER TABLE pending_repairs ADD COLUMN added TEXT;
)sql"},
      {13, {}, R"sql(
CREATE TABLE settings (name TEXT PRIMARY KEY, counter INTEGER NOT NULL, value TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE settings_sync (id INTEGER PRIMARY KEY CHECK (id = 1), after INTEGER NOT NULL);
)sql"},
      {14, {}, R"sql(
CREATE TABLE person_keys (person TEXT PRIMARY KEY, account_key BLOB NOT NULL, first_seen INTEGER NOT NULL);
INSERT OR IGNORE INTO person_keys (person, account_key, first_seen)
  SELECT substr(o.identity, 1, instr(o.identity, '/') - 1), a.public, CAST(strftime('%s','now') AS INTEGER) * 1000
  FROM own_identity o, account_key a
  WHERE o.id = 1 AND a.id = 1 AND instr(o.identity, '/') > 0;
)sql"},
      {15, {}, R"sql(
CREATE TABLE room_names (room TEXT PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO room_names (room, name) SELECT id, name FROM rooms WHERE name <> id;
)sql"},
      {16, {}, "ALTER TABLE person_keys ADD COLUMN nickname TEXT;"},
      {17, {}, R"sql(
CREATE TABLE profiles (
  room TEXT NOT NULL, person TEXT NOT NULL, name TEXT NOT NULL, at INTEGER NOT NULL, record TEXT NOT NULL,
  sig TEXT NOT NULL,
  PRIMARY KEY (room, person)
);
CREATE TABLE profile_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL, person TEXT NOT NULL, reason TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql"},
      {18, {}, R"sql(
CREATE TABLE key_changes (
  id INTEGER PRIMARY KEY, person TEXT NOT NULL, old_key BLOB NOT NULL, new_key BLOB NOT NULL,
  first_seen INTEGER NOT NULL, accepted_at INTEGER
);
CREATE UNIQUE INDEX key_changes_waiting ON key_changes (person) WHERE accepted_at IS NULL;
CREATE TABLE unaccepted_devices (identity TEXT PRIMARY KEY, person TEXT NOT NULL, account_key BLOB NOT NULL);
)sql"},
      {19, {}, "CREATE TABLE start_over (id INTEGER PRIMARY KEY CHECK (id = 1), at INTEGER NOT NULL);"},
      {20, {}, "CREATE TABLE key_reset_check (id INTEGER PRIMARY KEY CHECK (id = 1), at INTEGER NOT NULL);"},
      {21, {}, R"sql(
ALTER TABLE key_changes ADD COLUMN taken_back_at INTEGER;
UPDATE key_changes SET taken_back_at = accepted_at WHERE accepted_at IS NOT NULL;
)sql"},
      {22, {}, R"sql(
CREATE TABLE room_roles (room TEXT PRIMARY KEY, owner TEXT NOT NULL, admins TEXT NOT NULL, at_seq INTEGER NOT NULL);
CREATE TABLE deleted_rooms (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE left_rooms (room TEXT PRIMARY KEY, at INTEGER NOT NULL);
)sql"},
      {23, {}, R"sql(
CREATE TABLE mentions (
  message_id TEXT NOT NULL REFERENCES messages(id), idx INTEGER NOT NULL, person TEXT NOT NULL,
  PRIMARY KEY (message_id, idx)
);
)sql"},
      {24, {}, "ALTER TABLE room_roles ADD COLUMN private TEXT;"},
      {25,
       {},
       "CREATE TABLE private_starts (room TEXT PRIMARY KEY, person TEXT NOT NULL, at INTEGER NOT NULL);"},
      {26, {}, R"sql(
ALTER TABLE messages ADD COLUMN arrived INTEGER;
CREATE INDEX messages_arrived ON messages (arrived);
CREATE TABLE arrived_counter (id INTEGER PRIMARY KEY CHECK (id = 1), next INTEGER NOT NULL);
INSERT INTO arrived_counter (id, next) VALUES (1, 1);
)sql"},
      {27, {}, R"sql(
CREATE TABLE local_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
ALTER TABLE mentions ADD COLUMN agent_id TEXT;
)sql"},
      {28, {}, R"sql(
CREATE TABLE agent_providers (identity TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT, at INTEGER NOT NULL);
ALTER TABLE room_roles ADD COLUMN no_agents TEXT;
)sql"},
      {29,
       {{"room_roles", "agent_ceiling", "INTEGER"},
        {"room_roles", "suspicious_off", "INTEGER"},
        {"messages", "hidden_suspicious", "INTEGER NOT NULL DEFAULT 0"},
        {"outbox", "waiting_until", "INTEGER"}},
       "CREATE TABLE IF NOT EXISTS resumes (room TEXT NOT NULL, id TEXT NOT NULL, at INTEGER NOT NULL, "
       "PRIMARY KEY (room, id));"},
      {30,
       {},
       "CREATE TABLE IF NOT EXISTS answered_requests (request TEXT PRIMARY KEY, at INTEGER NOT NULL);"},
      {31,
       {{"resumes", "author", "TEXT"}},
       "CREATE TABLE IF NOT EXISTS agents_ready (room TEXT PRIMARY KEY, agents TEXT NOT NULL, at INTEGER NOT "
       "NULL);"},
      {32, {{"room_roles", "agent_files", "TEXT"}}, ""},
      {33,
       {{"message_files", "kept_at", "INTEGER"}, {"message_files", "gone", "INTEGER NOT NULL DEFAULT 0"}},
       ""},
      {34,
       {{"message_files", "keep_failed_reason", "TEXT"},
        {"message_files", "keep_next_at", "INTEGER"},
        {"message_files", "keep_fail_count", "INTEGER NOT NULL DEFAULT 0"}},
       ""},
      {35, {}, ""},
      {36, {}, R"sql(
CREATE TABLE IF NOT EXISTS file_asks (
  room TEXT NOT NULL, file_ref TEXT NOT NULL, asked_at INTEGER NOT NULL, PRIMARY KEY (room, file_ref)
);
)sql"},
      {37, {}, ""},
      {38, {}, "DROP TABLE IF EXISTS backup;"},
      {39, {}, R"sql(
CREATE TABLE IF NOT EXISTS role_records (
  room TEXT NOT NULL, n INTEGER NOT NULL, record TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (room, n)
);
)sql"},
      {40, {}, R"sql(
CREATE TABLE IF NOT EXISTS role_failed (room TEXT PRIMARY KEY, n INTEGER NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS role_confirm (room TEXT PRIMARY KEY, n INTEGER NOT NULL, hash TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS role_trusted (room TEXT PRIMARY KEY);
)sql"},
      {41, {}, "CREATE TABLE IF NOT EXISTS draft_links (draft TEXT PRIMARY KEY, post TEXT);"},
      {42, {{"room_roles", "member_gen", "INTEGER NOT NULL DEFAULT 0"}}, R"sql(
CREATE TABLE IF NOT EXISTS role_good (room TEXT PRIMARY KEY, n INTEGER NOT NULL, hash TEXT NOT NULL, member_gen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS room_member_gen (room TEXT PRIMARY KEY, gen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS member_gen (room TEXT NOT NULL, person TEXT NOT NULL, gen INTEGER NOT NULL, PRIMARY KEY (room, person));
)sql"},
      {43,
       {{"draft_links", "at", "INTEGER NOT NULL DEFAULT 0"},
        {"draft_links", "own", "INTEGER NOT NULL DEFAULT 0"}},
       ""},
      {44,
       {{"role_confirm", "owner", "TEXT"},
        {"role_confirm", "admins", "TEXT"},
        {"role_confirm", "keys", "TEXT"}},
       "CREATE TABLE IF NOT EXISTS room_removals (room TEXT NOT NULL, identity TEXT NOT NULL, "
       "PRIMARY KEY (room, identity));"},
      {45, {}, R"sql(
CREATE TABLE IF NOT EXISTS kept_drafts (
  draft TEXT PRIMARY KEY, post TEXT NOT NULL, body TEXT NOT NULL, edited INTEGER NOT NULL, at INTEGER NOT NULL
);
)sql"},
      {46,
       {},
       "CREATE TABLE IF NOT EXISTS role_holders_failed (room TEXT PRIMARY KEY, at INTEGER NOT NULL);"},
      {47, {{"room_names", "description", "TEXT"}}, ""},
      {48, {}, "DROP TABLE IF EXISTS add_again;"},
      {49, {}, R"sql(
CREATE TABLE IF NOT EXISTS last_resort_packages (hash_ref BLOB PRIMARY KEY, made_at INTEGER NOT NULL, replaced_at INTEGER);
)sql"},
      {50, {{"last_resort_packages", "bytes_sha256", "BLOB"}}, ""},
      {51, {}, R"sql(
CREATE TABLE IF NOT EXISTS search_files (
  file_ref TEXT NOT NULL, message_id TEXT NOT NULL, search_rowid INTEGER NOT NULL, PRIMARY KEY (file_ref, message_id)
);
)sql"},
      {52, {}, R"sql(
CREATE TABLE IF NOT EXISTS take_back_rooms (person TEXT NOT NULL, room TEXT NOT NULL, PRIMARY KEY (person, room));
)sql"},
      {53, {{"outbox", "sent_unanswered", "INTEGER NOT NULL DEFAULT 0"}}, ""},
      // A message's files and a kept copy's rows were found by reading every file row.
      {54, {}, R"sql(
CREATE INDEX IF NOT EXISTS message_files_message ON message_files (message_id);
CREATE INDEX IF NOT EXISTS message_files_ref ON message_files (file_ref);
)sql"},
      // The own post at a place, which takes the relay's time when reading reaches it.
      {55, {{"own_entries", "post", "TEXT"}}, ""},
      // The files of a waiting post that the relay has not taken yet, each
      // kept sealed under a ref of this device's own until it has.
      {56, {}, R"sql(
CREATE TABLE IF NOT EXISTS outbox_uploads (
  local_id TEXT NOT NULL, room TEXT NOT NULL, ref TEXT NOT NULL, sealed_size INTEGER NOT NULL,
  sealed_sha256 TEXT NOT NULL, PRIMARY KEY (local_id, ref)
);
)sql"},
  };
  // A reference to the static list, so callers can hold on to its steps without copying them.
  return kSteps;
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the check comes first, and running it again
// changes nothing. Only the name is checked: a column already there keeps whatever type and
// default it has. The table itself must exist by then.
expected<void, StoreError> add_when_missing(Connection& conn, const MissingColumn& c) {
  NV_TRY(bool present, column_exists(conn, c.table, c.column));
  if (present) return {};
  // Table and column names can't be bound as parameters in SQL, so the statement is put together
  // as text.
  return conn.execute_batch(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {};", c.table, c.column, c.declaration));
}

// Step 37: agent providers were kept per agent; they become per room, one
// row for each room whose group has the agent as a member.
expected<void, StoreError> providers_per_room(Connection& conn, MlsPort& mls) {
  // The room column exists only in the new form of the table, so finding it means the conversion
  // is done and the step passes without touching any row.
  NV_TRY(bool has_room, column_exists(conn, "agent_providers", "room"));
  if (has_room) return {};
  // The new table is filled under a name of its own because the old rows are still needed. Its key
  // is the pair of room and identity, where the old table had the identity alone, so one agent can
  // have a row in each room.
  NV_TRY_VOID(conn.execute_batch(R"sql(
CREATE TABLE agent_providers_per_room (
  room TEXT NOT NULL, identity TEXT NOT NULL, provider TEXT NOT NULL, model TEXT,
  outside INTEGER NOT NULL DEFAULT 0, at INTEGER NOT NULL, PRIMARY KEY (room, identity)
);
)sql"));
  // One row of the old table, held in memory while the new table is filled.
  struct OldRow {
    std::string identity, provider;
    std::optional<std::string> model;
    std::int64_t outside = 0, at = 0;
  };
  NV_TRY(auto rooms,
         conn.query_all<std::string>("SELECT id FROM rooms", {}, [](const Row& r) { return r.text(0); }));
  // The outside column comes from step 35, which therefore has to run before this one.
  NV_TRY(auto rows,
         conn.query_all<OldRow>("SELECT identity, provider, model, outside, at FROM agent_providers", {},
                                [](const Row& r) -> expected<OldRow, StoreError> {
                                  OldRow o;
                                  NV_TRY(o.identity, r.text(0));
                                  NV_TRY(o.provider, r.text(1));
                                  // model may be NULL and is carried over as NULL.
                                  NV_TRY(o.model, r.opt_text(2));
                                  NV_TRY(o.outside, r.integer(3));
                                  NV_TRY(o.at, r.integer(4));
                                  return o;
                                }));
  // members[i] belongs to rooms[i]; the two must stay the same length and order. Loading each
  // group once here spares loading it again for every provider row.
  std::vector<std::vector<std::string>> members;
  for (const auto& room : rooms) {
    // A group that can't be loaded ends the step here, before anything is copied or the old table
    // is dropped. A group that is not stored gives an empty list instead and only leaves that room
    // without rows.
    NV_TRY(auto m, room_member_identities(conn, mls, room));
    members.push_back(std::move(m));
  }
  // Each old row is copied once per room that has its identity as a member. With rooms A, B and C
  // and an agent in A and C, its one row becomes two. An agent that is a member of no room gets
  // none, and its old row goes with the old table.
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      if (std::find(members[i].begin(), members[i].end(), row.identity) == members[i].end()) continue;
      NV_TRY_VOID(conn.execute(
          "INSERT OR REPLACE INTO agent_providers_per_room (room, identity, provider, model, outside, at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {rooms[i], row.identity, row.provider, row.model, row.outside, row.at}));
    }
  }
  // The old table has to be dropped first, since the rename needs its name free. From then on
  // agent_providers has a room column, which is what the check at the top looks for.
  return conn.execute_batch(
      "DROP TABLE agent_providers; ALTER TABLE agent_providers_per_room RENAME TO agent_providers;");
}

// The order inside a step is fixed: missing columns, then code for the few steps that need it,
// then the batch, then the version. An error at any point returns before the version is written.
expected<void, StoreError> run_step(Connection& conn, MlsPort& mls, const Clock& clock, const Step& step) {
  // Columns come first so that both the code below and the step's own SQL can count on them.
  for (const auto& c : step.when_missing) NV_TRY_VOID(add_when_missing(conn, c));
  switch (step.number) {
    case 35: {
      // Asking for the identity column is a way to ask whether the table exists. When it does not,
      // the step adds nothing, because ALTER TABLE on a missing table would be an error.
      NV_TRY(bool table_there, column_exists(conn, "agent_providers", "identity"));
      if (table_there)
        NV_TRY_VOID(add_when_missing(conn, {"agent_providers", "outside", "INTEGER NOT NULL DEFAULT 0"}));
      break;
    }
    // The only step that needs the MLS port: which agent belongs to which room is read from the
    // groups.
    case 37:
      NV_TRY_VOID(providers_per_room(conn, mls));
      break;
    case 45: {
      // Links made before they carried a time count as made now.
      NV_TRY(std::int64_t now, now_ms(clock));
      // Step 43 added the column with a default of 0, so 0 marks the links from before. Links with
      // a real time are untouched, and a second run finds none left to change.
      NV_TRY_VOID(conn.execute("UPDATE draft_links SET at = ?1 WHERE at = 0", {now}));
      break;
    }
    case 53: {
      // Messages that waited in a room already gone are never sent: they
      // fail as a room marked gone now fails them, moved to the end so the
      // next incremental snapshot carries them.
      NV_TRY(std::int64_t now, now_ms(clock));
      // This must run before the outbox update below: it finds its messages through outbox rows
      // whose failed_reason is still NULL, and that update fills the reason in. Adding the highest
      // rowid moves the rows past all others and keeps their order: with a maximum of 90, rows 12
      // and 15 become 102 and 105.
      NV_TRY_VOID(conn.execute(
          "UPDATE messages SET delivery = 'failed', rowid = rowid + (SELECT MAX(rowid) FROM messages) "
          "WHERE id IN (SELECT local_id FROM outbox WHERE kind = 'message' AND accepted_seq IS NULL AND "
          "failed_reason IS NULL AND (room IN (SELECT room FROM deleted_rooms) OR room IN (SELECT room FROM "
          "left_rooms)))"));
      // Picks the same outbox rows as the statement above. A room marked both deleted and left
      // gets the reason for deletion, in line with RoomState::gone_reason. failed_at is the time
      // of this upgrade, not the time the room was marked.
      NV_TRY_VOID(conn.execute(
          "UPDATE outbox SET failed_reason = CASE WHEN room IN (SELECT room FROM deleted_rooms) THEN ?1 "
          "ELSE ?2 END, failed_at = ?3 WHERE kind = 'message' AND accepted_seq IS NULL AND failed_reason IS "
          "NULL AND (room IN (SELECT room FROM deleted_rooms) OR room IN (SELECT room FROM left_rooms))",
          {kRoomDeletedReason, kRoomLeftReason, now}));
      break;
    }
    // All other steps are covered by their columns and their SQL alone.
    default:
      break;
  }
  // Steps such as 32 and 33 only add columns and have an empty batch. Where a step has both code
  // and a batch, as 45 does, the batch runs after the code, so that code can't use tables the
  // batch creates.
  if (step.sql[0] != '\0') NV_TRY_VOID(conn.execute_batch(step.sql));
  return conn.execute_batch(fmt::format("PRAGMA user_version = {};", step.number));
}

}  // namespace

// Runs the steps above from, up to and including to. From 34 to 37 runs 35, 36 and 37; from 0, the
// user_version of a new SQLite database, it starts at step 1. When from is not below to, nothing
// runs and the call succeeds.
expected<void, StoreError> run_schema_steps(Connection& conn, MlsPort& mls, const Clock& clock,
                                            std::int64_t from, std::int64_t to) {
  for (const Step& step : steps()) {
    if (step.number <= from || step.number > to) continue;
    // The first failing step ends the run, so no later step meets a schema that lacks the earlier
    // one's changes.
    NV_TRY_VOID(run_step(conn, mls, clock, step));
  }
  return {};
}

// Gives the sorted members of the room's stored group. It works from the connection and the port
// alone, which is all that providers_per_room has at hand, and it does not check that the room is
// listed, as room_members does. The room_groups table must exist, so step 11 has to have run.
expected<std::vector<std::string>, StoreError> room_member_identities(Connection& conn, MlsPort& mls,
                                                                      std::string_view room) {
  NV_TRY(auto group_id, conn.query_optional<Bytes>("SELECT group_id FROM room_groups WHERE room = ?1", {room},
                                                   [](const Row& r) { return r.bytes(0); }));
  // A room made on this device has no room_groups row: its group id is its own id.
  auto group = mls.load_group(group_id ? *group_id : to_bytes(room));
  if (!group) return unexpected(StoreError::from_mls("load room", group.error()));
  // A group that is not stored is an empty answer and not an error, so one room without its group
  // does not stop an upgrade.
  if (!*group) return std::vector<std::string>{};
  std::vector<std::string> out = (*group)->members;
  // Sorted, so the result is the same whatever order the group lists its members in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nolvane::core::store
