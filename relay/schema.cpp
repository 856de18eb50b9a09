#include "relay/schema.h"

#include <string>

namespace nolvane::relay {
namespace {

// A column added since a table was first made: a database from before gets
// it, filled by `fill` (an UPDATE) when one is given.
void add_column(Db& db, std::string_view table, std::string_view column, std::string_view declaration,
                std::string_view fill = {}) {
  if (exists(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", {table, column})) return;
  // The column and its fill in one transaction: a relay stopped between them would find the column there
  // and never fill it.
  const std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                            std::string(declaration) + ";";
  if (auto done = db.execute_batch("BEGIN IMMEDIATE;" + alter + std::string(fill) + ";COMMIT;"); !done) {
    (void)db.execute_batch("ROLLBACK");
    must(std::move(done));
  }
}

}  // namespace

void create_schema(Db& db, std::int64_t now) {
  must(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS persons (
  person TEXT PRIMARY KEY,
  nickname TEXT NOT NULL UNIQUE,
  account_key BLOB NOT NULL,
  reset_at INTEGER,
  created INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS identities (
  identity TEXT PRIMARY KEY,
  person TEXT NOT NULL,
  signature_key BLOB NOT NULL,
  vouch BLOB NOT NULL,
  published INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS identities_person ON identities(person);
CREATE TABLE IF NOT EXISTS rooms (
  room TEXT PRIMARY KEY,
  private INTEGER NOT NULL,
  creator TEXT NOT NULL,
  pair_a TEXT,
  pair_b TEXT,
  group_id BLOB NOT NULL,
  epoch INTEGER NOT NULL,
  next_seq INTEGER NOT NULL,
  first_kept INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  open_record TEXT NOT NULL,
  open_identity TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entries (
  room TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  sender TEXT NOT NULL,
  bytes BLOB,
  change INTEGER NOT NULL DEFAULT 0,
  repair_at INTEGER,
  record TEXT,
  sig TEXT,
  commit_entry INTEGER NOT NULL DEFAULT 0,
  agent_key TEXT,
  group_before BLOB NOT NULL,
  epoch_before INTEGER NOT NULL,
  PRIMARY KEY (room, seq)
);
CREATE TABLE IF NOT EXISTS entry_files (
  room TEXT NOT NULL,
  seq INTEGER NOT NULL,
  ref TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS roles (
  room TEXT NOT NULL,
  n INTEGER NOT NULL,
  record TEXT NOT NULL,
  sig TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (room, n)
);
CREATE TABLE IF NOT EXISTS members (
  room TEXT NOT NULL,
  identity TEXT NOT NULL,
  person TEXT NOT NULL,
  PRIMARY KEY (room, identity)
);
CREATE INDEX IF NOT EXISTS members_identity ON members(identity);
CREATE TABLE IF NOT EXISTS room_people (
  room TEXT NOT NULL,
  person TEXT NOT NULL,
  gone INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (room, person)
);
CREATE TABLE IF NOT EXISTS room_lists (
  room TEXT NOT NULL,
  list INTEGER NOT NULL,
  identity TEXT NOT NULL,
  added INTEGER NOT NULL,
  PRIMARY KEY (room, list, identity)
);
CREATE TABLE IF NOT EXISTS confirms (
  room TEXT NOT NULL,
  identity TEXT NOT NULL,
  up_to INTEGER NOT NULL,
  PRIMARY KEY (room, identity)
);
CREATE TABLE IF NOT EXISTS key_packages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  identity TEXT NOT NULL,
  bytes BLOB NOT NULL,
  last_resort INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS key_packages_identity ON key_packages(identity);
CREATE TABLE IF NOT EXISTS welcomes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  to_identity TEXT NOT NULL,
  room TEXT NOT NULL,
  seq INTEGER NOT NULL,
  from_identity TEXT NOT NULL,
  bytes BLOB NOT NULL,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS welcomes_to ON welcomes(to_identity);
CREATE TABLE IF NOT EXISTS agent_limits (
  person TEXT NOT NULL,
  agent TEXT NOT NULL,
  per_minute INTEGER NOT NULL,
  PRIMARY KEY (person, agent)
);
CREATE TABLE IF NOT EXISTS logins (
  login TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  challenge TEXT NOT NULL,
  port INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  email TEXT,
  code TEXT,
  delivered INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS provider_accounts (
  provider TEXT NOT NULL,
  email TEXT NOT NULL,
  person TEXT NOT NULL,
  PRIMARY KEY (provider, email)
);
CREATE TABLE IF NOT EXISTS signups (
  token TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  email TEXT NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  person TEXT NOT NULL,
  expires INTEGER NOT NULL
);
)sql"));

  // Person-scoped data: synced settings, drafts, asks between a person's
  // devices, agent lists and answer requests.
  must(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS person_counters (
  person TEXT NOT NULL,
  counter INTEGER NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (person, counter)
);
CREATE TABLE IF NOT EXISTS synced_settings (
  person TEXT NOT NULL,
  name TEXT NOT NULL,
  body BLOB NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY (person, name)
);
CREATE INDEX IF NOT EXISTS synced_settings_version ON synced_settings(person, version);
CREATE TABLE IF NOT EXISTS drafts (
  person TEXT NOT NULL,
  draft TEXT NOT NULL,
  version INTEGER NOT NULL,
  body BLOB,
  posted TEXT,
  discarded INTEGER NOT NULL DEFAULT 0,
  gone_at INTEGER,
  PRIMARY KEY (person, draft)
);
CREATE INDEX IF NOT EXISTS drafts_version ON drafts(person, version);
CREATE TABLE IF NOT EXISTS asks (
  id TEXT PRIMARY KEY,
  person TEXT NOT NULL,
  asker TEXT NOT NULL,
  room TEXT NOT NULL,
  kind TEXT NOT NULL,
  refs TEXT,
  from_place INTEGER,
  to_place INTEGER,
  created INTEGER NOT NULL,
  answered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS asks_person ON asks(person, created);
CREATE TABLE IF NOT EXISTS answered_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  identity TEXT NOT NULL,
  notice TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS answered_queue_identity ON answered_queue(identity);
CREATE TABLE IF NOT EXISTS agent_lists (
  identity TEXT NOT NULL,
  person TEXT NOT NULL,
  agent TEXT NOT NULL,
  PRIMARY KEY (identity, agent)
);
CREATE INDEX IF NOT EXISTS agent_lists_agent ON agent_lists(person, agent);
CREATE TABLE IF NOT EXISTS answer_requests (
  person TEXT NOT NULL,
  request TEXT NOT NULL,
  agent TEXT NOT NULL,
  body BLOB,
  state INTEGER NOT NULL,
  created INTEGER NOT NULL,
  claimer TEXT,
  claim_id TEXT,
  deadline INTEGER,
  answer BLOB,
  settled_at INTEGER,
  PRIMARY KEY (person, request)
);
CREATE INDEX IF NOT EXISTS answer_requests_state ON answer_requests(person, state, created);
)sql"));

  // Files, blobs and their transfer tokens; invitations and fault reports.
  must(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS held_files (
  path TEXT PRIMARY KEY,
  kind INTEGER NOT NULL,
  owner TEXT NOT NULL,
  uploader TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  stored TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL,
  completed INTEGER
);
CREATE INDEX IF NOT EXISTS held_files_owner ON held_files(kind, owner);
CREATE TABLE IF NOT EXISTS transfer_tokens (
  token TEXT PRIMARY KEY,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  expires INTEGER NOT NULL,
  identity TEXT
);
CREATE TABLE IF NOT EXISTS invitations (
  id TEXT PRIMARY KEY,
  person TEXT NOT NULL,
  code TEXT NOT NULL UNIQUE,
  email TEXT,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  used_at INTEGER,
  used_by TEXT,
  taken_back INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS invitations_person ON invitations(person, created);
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  identity TEXT NOT NULL,
  text TEXT NOT NULL,
  created INTEGER NOT NULL
);
)sql"));

  // Rooms opened by openPrivate remember their `via`, to tell a retry with a
  // freshly signed record from another opening of the same id.
  must(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS private_opens (
  room TEXT PRIMARY KEY,
  via TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS welcomes_from ON welcomes(from_identity);
)sql"));

  // A token names the identity it was minted for, so that the identity's
  // removal ends it; tokens of a database from before have none and simply
  // run out.
  add_column(db, "transfer_tokens", "identity", "TEXT");
  must(db.execute_batch("CREATE INDEX IF NOT EXISTS transfer_tokens_identity ON transfer_tokens(identity)"));

  // The size of the notice each ask and queued answer makes, kept so that
  // the caps on them are a sum of numbers rather than a read of every text.
  add_column(db, "asks", "notice_bytes", "INTEGER NOT NULL DEFAULT 0",
             "UPDATE asks SET notice_bytes = length(COALESCE(refs, '')) + length(id) + length(asker) + "
             "length(room) + 96");
  add_column(db, "answered_queue", "notice_bytes", "INTEGER NOT NULL DEFAULT 0",
             "UPDATE answered_queue SET notice_bytes = length(notice)");

  // Every agent id a person has published an identity of, kept after the
  // identity leaves: only these take a posting limit.
  must(db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS person_agents (
  person TEXT NOT NULL,
  agent TEXT NOT NULL,
  PRIMARY KEY (person, agent)
);
INSERT OR IGNORE INTO person_agents (person, agent)
  SELECT person, substr(identity, length(person) + 8, 12) FROM identities
  WHERE substr(identity, length(person) + 1, 7) = '/agent.';
)sql"));

  // An entry's `at` orders the room for clients and so passes the room's
  // last one even when the clock steps back; `placed` is the clock's own
  // time of placing, which the keep time and the posting limits go by. The
  // time of a room's newest entry is kept past its entries' drop.
  add_column(db, "entries", "placed", "INTEGER NOT NULL DEFAULT 0", "UPDATE entries SET placed = at");
  add_column(
      db, "rooms", "last_at", "INTEGER NOT NULL DEFAULT 0",
      // A room whose entries were all dropped before takes the newest time the relay has seen, so that its
      // next entry still comes after those its members hold.
      "UPDATE rooms SET last_at = COALESCE((SELECT MAX(at) FROM entries WHERE entries.room = rooms.room), "
      "MAX(COALESCE((SELECT MAX(at) FROM entries), 0), " +
          std::to_string(now) + "))");

  // Entries by their placing, for the drop of those past the keep time on
  // every read, an agent's posts and a room's agents' posts by theirs, for
  // the posting limits on every agent post: each would walk the whole room
  // or every entry otherwise. Placing need not follow places (the clock may
  // step back).
  must(db.execute_batch(R"sql(
DROP INDEX IF EXISTS entries_agent;
DROP INDEX IF EXISTS entries_room_at;
DROP INDEX IF EXISTS entries_room_agent_at;
CREATE INDEX IF NOT EXISTS entries_agent_placed ON entries(agent_key, placed);
CREATE INDEX IF NOT EXISTS entries_room_placed ON entries(room, placed);
CREATE INDEX IF NOT EXISTS entries_room_agent_placed ON entries(room, placed) WHERE agent_key IS NOT NULL;
)sql"));

  // A room's file references by place, for their drop beside the entries'
  // on a read and the room's deletion: either would walk every room's
  // references otherwise.
  must(db.execute_batch("CREATE INDEX IF NOT EXISTS entry_files_room_seq ON entry_files(room, seq)"));
}

}  // namespace nolvane::relay
