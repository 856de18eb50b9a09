/*
 * Pins the store's table layout and the steps that bring an older file up to it. A new store is
 * compared with a written-out schema, and the migration tests build a file at a chosen old
 * version, fill it, close it and open it again through Store, which runs the missing steps.
 * Afterwards they look at the rows, the version number and the layout. Most of them pass one
 * FakeMlsState to both the old file's port and the reopened store, so groups outlast the first
 * connection. A step that fails has to leave the file at its old version with its rows intact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "core/store/db.h"
#include "core/store/profiles.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::fake_factory;
using testing::FakeMls;
using testing::FakeMlsState;
using testing::TempDir;
using testing::test_key;

// Table name to "column type, column type, ..." as the file declares them.
std::map<std::string, std::string> schema_of(Connection& conn) {
  // Records names, types and column order. Keys, defaults and constraints are not part of the
  // text, so two tables that differ in a default still compare equal here.
  std::map<std::string, std::string> out;
  // The pattern 'search_%' needs at least one character after "search", so the table search itself
  // is kept while search_files and other names that start that way are dropped.
  auto tables = conn.query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
      "'search_%' "
      "ORDER BY name",
      {}, [](const Row& r) { return r.text(0); });
  // EXPECT is used because ASSERT can't stand in a function that returns a value.
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    std::string cols;
    auto done = conn.for_each_row("PRAGMA table_info(\"" + t + "\")", {},
                                  [&](const Row& r) -> expected<bool, StoreError> {
                                    // Fields 1 and 2 of a table_info row are the column's name and
                                    // declared type; field 0 is its position.
                                    NV_TRY(std::string name, r.text(1));
                                    NV_TRY(std::string type, r.text(2));
                                    if (!cols.empty()) cols += ", ";
                                    // A column declared without a type is written as its bare
                                    // name, which is how the columns of search appear.
                                    cols += type.empty() ? name : name + " " + type;
                                    return true;
                                  });
    EXPECT_TRUE(done);
    out[t] = cols;
  }
  return out;
}

TEST(StoreSchema, NewStoreHasEveryTableAndColumnInOrder) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(store) << store.error().message();
  // A new table or column must be entered here as well as in the store. The position of a column
  // counts, because each table's text is compared as a whole.
  const std::map<std::string, std::string> expected_schema = {
      {"account_key", "id INTEGER, key_pair BLOB, public BLOB"},
      {"agent_providers", "room TEXT, identity TEXT, provider TEXT, model TEXT, outside INTEGER, at INTEGER"},
      {"agents_ready", "room TEXT, agents TEXT, at INTEGER"},
      {"answered_requests", "request TEXT, at INTEGER"},
      {"arrived_counter", "id INTEGER, next INTEGER"},
      {"attachments", "message_id TEXT, name TEXT, text TEXT"},
      {"deleted_rooms", "room TEXT, at INTEGER"},
      {"draft_links", "draft TEXT, post TEXT, at INTEGER, own INTEGER"},
      {"drafts", "room TEXT, text TEXT"},
      {"file_asks", "room TEXT, file_ref TEXT, asked_at INTEGER"},
      {"gaps", "room TEXT, from_seq INTEGER, to_seq INTEGER, noticed_at INTEGER"},
      {"kept_drafts", "draft TEXT, post TEXT, body TEXT, edited INTEGER, at INTEGER"},
      {"key_changes",
       "id INTEGER, person TEXT, old_key BLOB, new_key BLOB, first_seen INTEGER, accepted_at INTEGER, "
       "taken_back_at INTEGER"},
      {"key_reset_check", "id INTEGER, at INTEGER"},
      {"last_resort_packages", "hash_ref BLOB, made_at INTEGER, replaced_at INTEGER, bytes_sha256 BLOB"},
      {"left_rooms", "room TEXT, at INTEGER"},
      {"local_settings", "name TEXT, value TEXT"},
      {"member_gen", "room TEXT, person TEXT, gen INTEGER"},
      {"mentions", "message_id TEXT, idx INTEGER, person TEXT, agent_id TEXT"},
      {"message_files",
       "message_id TEXT, name TEXT, size INTEGER, mime TEXT, file_ref TEXT, key TEXT, sha256 TEXT, kept_at "
       "INTEGER, "
       "gone INTEGER, keep_failed_reason TEXT, keep_next_at INTEGER, keep_fail_count INTEGER"},
      {"messages",
       "id TEXT, room TEXT, author TEXT, author_kind TEXT, sent_at INTEGER, text TEXT, review TEXT, delivery "
       "TEXT, "
       "reply_to TEXT, first_text TEXT, deleted INTEGER, needs_newer INTEGER, arrived INTEGER, "
       "hidden_suspicious INTEGER"},
      {"mls_migrations", "version INTEGER, applied_at INTEGER"},
      {"mls_storage", "kind INTEGER, key BLOB, value BLOB"},
      {"outbox",
       "local_id TEXT, room TEXT, kind TEXT, bytes BLOB, welcome BLOB, created_at INTEGER, accepted_seq "
       "INTEGER, "
       "content BLOB, failed_reason TEXT, failed_at INTEGER, added TEXT, waiting_until INTEGER, "
       "sent_unanswered INTEGER"},
      {"outbox_uploads", "local_id TEXT, room TEXT, ref TEXT, sealed_size INTEGER, sealed_sha256 TEXT"},
      {"own_entries", "room TEXT, seq INTEGER, post TEXT"},
      {"own_identity", "id INTEGER, identity TEXT, signature_key BLOB"},
      {"pending_repairs", "room TEXT, group_id BLOB, at INTEGER, welcome BLOB, added TEXT"},
      {"person_keys", "person TEXT, account_key BLOB, first_seen INTEGER, nickname TEXT"},
      {"private_starts", "room TEXT, person TEXT, at INTEGER"},
      {"profile_notes", "id INTEGER, room TEXT, person TEXT, reason TEXT, at INTEGER"},
      {"profiles", "room TEXT, person TEXT, name TEXT, at INTEGER, record TEXT, sig TEXT"},
      {"reactions", "message_id TEXT, person TEXT, emoji TEXT"},
      {"repair_secrets", "room TEXT, seq INTEGER, secret BLOB, members TEXT, sender TEXT"},
      {"repairs", "room TEXT, seq INTEGER, at INTEGER, left_out TEXT, by_identity TEXT, at_ms INTEGER"},
      {"resumes", "room TEXT, id TEXT, at INTEGER, author TEXT"},
      {"role_confirm", "room TEXT, n INTEGER, hash TEXT, at INTEGER, owner TEXT, admins TEXT, keys TEXT"},
      {"role_failed", "room TEXT, n INTEGER, at INTEGER"},
      {"role_good", "room TEXT, n INTEGER, hash TEXT, member_gen INTEGER"},
      {"role_holders_failed", "room TEXT, at INTEGER"},
      {"role_records", "room TEXT, n INTEGER, record TEXT, sig TEXT"},
      {"role_trusted", "room TEXT"},
      {"room_groups", "room TEXT, group_id BLOB"},
      {"room_member_gen", "room TEXT, gen INTEGER"},
      {"room_names", "room TEXT, name TEXT, description TEXT"},
      {"room_removals", "room TEXT, identity TEXT"},
      {"room_roles",
       "room TEXT, owner TEXT, admins TEXT, at_seq INTEGER, private TEXT, no_agents TEXT, agent_ceiling "
       "INTEGER, "
       "suspicious_off INTEGER, agent_files TEXT, member_gen INTEGER"},
      {"room_sync", "room TEXT, next_seq INTEGER, must_rejoin INTEGER"},
      {"room_trust", "room TEXT, confirmed INTEGER, added_by TEXT"},
      {"rooms", "id TEXT, name TEXT"},
      {"search", "body, message_id, room, author, sent_at, file"},
      {"search_files", "file_ref TEXT, message_id TEXT, search_rowid INTEGER"},
      {"seen", "room TEXT, person TEXT, message_id TEXT"},
      {"settings", "name TEXT, counter INTEGER, value TEXT, at INTEGER"},
      {"settings_sync", "id INTEGER, after INTEGER"},
      {"start_over", "id INTEGER, at INTEGER"},
      {"take_back_rooms", "person TEXT, room TEXT"},
      {"unaccepted_devices", "identity TEXT, person TEXT, account_key BLOB"},
      {"unreadable", "room TEXT, seq INTEGER, reason TEXT, at INTEGER"},
      {"waiting_repairs",
       "room TEXT, seq INTEGER, at INTEGER, group_id BLOB, epoch INTEGER, confirmation_tag BLOB, by_identity "
       "TEXT"},
      {"welcomes", "id INTEGER, room TEXT, seq INTEGER, to_identity TEXT, bytes BLOB"},
  };
  auto actual = schema_of(store->connection());
  actual.erase("search_files");  // filtered by the LIKE above; checked below
  auto with_files = expected_schema;
  with_files.erase("search_files");
  EXPECT_EQ(actual, with_files);
  EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM pragma_table_info('search_files')"), 3);
  // Indexes don't show in schema_of, so they are counted by name: if one of the three were
  // missing, the count would be 2.
  EXPECT_EQ(count(store->connection(),
                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('messages_room_time', 'messages_arrived', 'key_changes_waiting')"),
            3);
}

TEST(StoreSchema, ConstraintsAndDefaults) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(store);
  Connection& c = store->connection();
  // Single-row tables refuse any id but 1.
  for (const char* sql : {"INSERT INTO own_identity (id, identity, signature_key) VALUES (2, 'a/b', x'00')",
                          "INSERT INTO start_over (id, at) VALUES (2, 0)",
                          "INSERT INTO settings_sync (id, after) VALUES (2, 0)"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(c.execute(sql));
  }
  // One waiting key change per person.
  exec(c, "INSERT INTO key_changes (person, old_key, new_key, first_seen) VALUES ('p', x'01', x'02', 1)");
  // The new key and the time differ from the first row, but the person is the same and neither row
  // has been accepted or taken back, so the second is refused.
  EXPECT_FALSE(c.execute(
      "INSERT INTO key_changes (person, old_key, new_key, first_seen) VALUES ('p', x'01', x'03', 2)"));
  // Names just six columns, leaving the four checked below to their defaults.
  exec(c,
       "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES ('m', 'r', 'p/d', "
       "'person', 1, 'x')");
  EXPECT_EQ(
      count(c,
            "SELECT count(*) FROM messages WHERE delivery = 'sent' AND deleted = 0 AND needs_newer = 0 AND "
            "hidden_suspicious = 0"),
      1);
}

// Rows written by an old program survive the steps and gain the defaults.
TEST(StoreMigrate, EveryOldVersionKeepsItsRows) {
  // Starting at 1 runs nearly the whole chain of steps, starting at 53 just the last few. The same
  // inserts are used for each start, so they may name only columns that version 1 already had.
  for (std::int64_t version : {1, 2, 13, 14, 28, 29, 36, 44, 50, 51, 52, 53}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto path = dir.path() / "old.db";
    // Shared by the fake that builds the old file and the one the store gets on opening, in place
    // of group data that would otherwise live in the file.
    auto state = std::make_shared<FakeMlsState>();
    {
      // The inner block closes the old connection before Store opens the same file.
      FakeMls mls(state);
      auto conn = testing::old_store(path, test_key(), version, mls);
      exec(*conn, "INSERT INTO rooms (id, name) VALUES ('r1', 'Garden')");
      exec(*conn,
           "INSERT INTO messages (id, room, author, author_kind, sent_at, text, review) "
           "VALUES ('m1', 'r1', 'p/d', 'agent', 5, 'hello', 'edited')");
      exec(*conn, "INSERT INTO attachments (message_id, name, text) VALUES ('m1', 'a.txt', 'body')");
    }
    auto store = Store::open_with(path, test_key(), true, fake_factory(state));
    ASSERT_TRUE(store) << store.error().message();
    Connection& c = store->connection();
    // The version a fully migrated store carries. It has to be raised here whenever a step is
    // added.
    EXPECT_EQ(count(c, "PRAGMA user_version"), 56);
    // The first five conditions are values written above. The others belong to columns added
    // later: old messages count as sent, not deleted and not hidden, and get no arrival number.
    EXPECT_EQ(
        count(c,
              "SELECT count(*) FROM messages WHERE id = 'm1' AND room = 'r1' AND author_kind = 'agent' AND "
              "text = 'hello' AND review = 'edited' AND delivery = 'sent' AND deleted = 0 AND "
              "hidden_suspicious = 0 AND arrived IS NULL"),
        1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM attachments WHERE name = 'a.txt'"), 1);
    // Two tables of older layouts, which must be gone from the finished store.
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('backup', 'add_again')"), 0);

    TempDir fresh_dir;
    auto fresh = Store::open_with(fresh_dir.path() / "new.db", test_key(), false, fake_factory(state));
    ASSERT_TRUE(fresh);
    // A migrated file and a new one must end with the same columns in the same order. This catches
    // a step that adds a column in another place than the statement that creates the table.
    EXPECT_EQ(schema_of(c), schema_of(fresh->connection()));
  }
}

TEST(StoreMigrate, Version13RecordsTheOwnPersonOnlyForPersonSlashDevice) {
  struct Case {
    const char* name;
    const char* identity;
    std::int64_t rows;
  };
  // The person is the part before the slash: 0123abcd/laptop gives a row for 0123abcd. An identity
  // without a slash names no device, and no row is written for it.
  const Case cases[] = {{"person/device", "0123abcd/laptop", 1}, {"no slash", "0123abcd", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto state = std::make_shared<FakeMlsState>();
    {
      FakeMls mls(state);
      auto conn = testing::old_store(dir.path() / "s.db", test_key(), 13, mls);
      exec(*conn, "INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, x'aa')",
           {c.identity});
      // The public half, x'5151', is the value that must turn up as the person's account key.
      exec(*conn, "INSERT INTO account_key (id, key_pair, public) VALUES (1, x'00', x'5151')");
    }
    auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
    ASSERT_TRUE(store) << store.error().message();
    // first_seen is checked only for being set, because its value comes from the migration and not
    // from the rows planted above.
    EXPECT_EQ(
        count(store->connection(),
              "SELECT count(*) FROM person_keys WHERE person = '0123abcd' AND account_key = x'5151' AND "
              "first_seen > 0 AND nickname IS NULL"),
        c.rows);
  }
}

// Messages left waiting in a room already gone would wait for ever: they
// fail with the room's reason, moved to the end for the next snapshot.
TEST(StoreMigrate, Version52FailsMessagesWaitingInARoomThatIsGone) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 52, mls);
    exec(*conn, "INSERT INTO rooms (id, name) VALUES ('gone', 'g'), ('left', 'l'), ('here', 'h')");
    exec(*conn, "INSERT INTO deleted_rooms (room, at) VALUES ('gone', 1)");
    // The room gone carries both marks, which tests that deletion wins over leaving when the
    // reason is chosen.
    exec(*conn, "INSERT INTO left_rooms (room, at) VALUES ('left', 1), ('gone', 1)");
    for (const char* room : {"gone", "left", "here"}) {
      // The message and its outbox entry share this id, which is how the step can fail both sides
      // of one post.
      const std::string id = std::string("p-") + room;
      exec(*conn,
           "INSERT INTO messages (id, room, author, author_kind, sent_at, text, delivery) VALUES (?1, ?2, "
           "'p/d', 'person', 1, 'x', 'waiting')",
           {id, room});
      exec(
          *conn,
          "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES (?1, ?2, 'message', x'00', 1)",
          {id, room});
    }
    // Not a message but a change, so it must stay as it is even though its room is gone.
    exec(*conn,
         "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('k', 'gone', 'change', x'00', "
         "1)");
    // Already accepted at place 4, so it is no longer waiting and must not be failed although its
    // room was left.
    exec(*conn,
         "INSERT INTO outbox (local_id, room, kind, bytes, created_at, accepted_seq) VALUES ('e', 'left', "
         "'message', x'00', 1, 4)");
    // Inserted after the three waiting messages and so given a higher rowid than theirs. It marks
    // the end that failed messages have to be moved behind.
    exec(*conn,
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES ('last', 'here', "
         "'p/d', 'person', 2, 'y')");
  }
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_TRUE(store) << store.error().message();
  Connection& c = store->connection();
  // Read after the migration, so that it is compared with rowids from the same state of the table.
  const std::int64_t last = count(c, "SELECT rowid FROM messages WHERE id = 'last'");
  struct Row {
    const char* id;
    const char* reason;  // none: still waiting
  };
  const Row rows[] = {{"p-gone", "this room was deleted by its owner"},
                      {"p-left", "removed from this room"},
                      {"p-here", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // The post in the room that is still here must keep both halves untouched: no reason in the
    // outbox and delivery still waiting.
    if (row.reason == nullptr) {
      EXPECT_EQ(
          count(c, "SELECT count(*) FROM outbox WHERE local_id = ?1 AND failed_reason IS NULL", {row.id}), 1);
      EXPECT_EQ(count(c, "SELECT count(*) FROM messages WHERE id = ?1 AND delivery = 'waiting'", {row.id}),
                1);
      continue;
    }
    EXPECT_EQ(
        count(c, "SELECT count(*) FROM outbox WHERE local_id = ?1 AND failed_reason = ?2 AND failed_at > 0",
              {row.id, row.reason}),
        1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM messages WHERE id = ?1 AND delivery = 'failed'", {row.id}), 1);
    // Before the step p-gone and p-left had lower rowids than the message called last; a higher
    // one now shows that they were moved.
    EXPECT_GT(count(c, "SELECT rowid FROM messages WHERE id = ?1", {row.id}), last);
  }
  // The change and the accepted entry are both left without a reason, hence 2.
  EXPECT_EQ(count(c, "SELECT count(*) FROM outbox WHERE failed_reason IS NULL AND local_id IN ('k', 'e')"),
            2);
  // Five entries were written, three posts plus k and e, and each has to gain the new column's
  // default.
  EXPECT_EQ(count(c, "SELECT count(*) FROM outbox WHERE sent_unanswered = 0"), 5);
}

TEST(StoreMigrate, Version14CopiesOnlyNamesOtherThanTheId) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 14, mls);
    // r1 is named after its own id, which says nothing a reader would want kept as a name, so just
    // r2 gets a row in room_names.
    exec(*conn, "INSERT INTO rooms (id, name) VALUES ('r1', 'r1'), ('r2', 'Kitchen')");
  }
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_TRUE(store);
  EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM room_names"), 1);
  EXPECT_EQ(count(store->connection(),
                  "SELECT count(*) FROM room_names WHERE room = 'r2' AND name = 'Kitchen' AND "
                  "description IS NULL"),
            1);
}

TEST(StoreMigrate, Version20AcceptedKeyChangesCountAsTakenBack) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 20, mls);
    // One change accepted at 77 and one never accepted. The step copies the time of acceptance
    // into taken_back_at, so a reads 77 and b stays null.
    exec(*conn,
         "INSERT INTO key_changes (person, old_key, new_key, first_seen, accepted_at) VALUES "
         "('a', x'01', x'02', 1, 77), ('b', x'01', x'02', 1, NULL)");
  }
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_TRUE(store);
  EXPECT_EQ(count(store->connection(), "SELECT taken_back_at FROM key_changes WHERE person = 'a'"), 77);
  EXPECT_EQ(count(store->connection(),
                  "SELECT count(*) FROM key_changes WHERE person = 'b' AND taken_back_at IS NULL"),
            1);
}

TEST(StoreMigrate, Version28WithAColumnOfStep29AlreadyThere) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 28, mls);
    // SQLite refuses to add a column that is already there, so the step has to look before it
    // adds. Otherwise a file in this state could not be opened.
    ASSERT_TRUE(conn->execute_batch("ALTER TABLE room_roles ADD COLUMN agent_ceiling INTEGER;"));
  }
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_TRUE(store) << store.error().message();
  // Finding the first column present must not make the step skip the second, nor the one it adds
  // to messages, checked after the loop.
  for (const char* col : {"agent_ceiling", "suspicious_off"}) {
    auto there = column_exists(store->connection(), "room_roles", col);
    ASSERT_TRUE(there);
    EXPECT_TRUE(*there) << col;
  }
  auto hidden = column_exists(store->connection(), "messages", "hidden_suspicious");
  EXPECT_TRUE(hidden && *hidden);
}

TEST(StoreMigrate, Version36ProvidersBecomeOneRowPerRoomOfTheAgent) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  // The agent sits in three groups, the other identity in none. The old table has one row per
  // identity, the new one a row for each room that holds it.
  const std::string agent = "0123456789abcdef0123456789abcdef/agent.0123456789ab.laptop";
  const std::string lonely = "0123456789abcdef0123456789abcdef/agent.ba9876543210.laptop";
  state->groups[to_bytes("gA")] = MlsGroupView{{"p/dev", agent}, true};
  state->groups[to_bytes("gB")] = MlsGroupView{{agent}, true};
  // D was made on this device: no room_groups row, its group under its own id.
  state->groups[to_bytes("D")] = MlsGroupView{{agent}, true};
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 36, mls);
    // C has neither a group of its own nor a row in room_groups, so it can't receive a provider
    // row and must not stop the step.
    exec(*conn, "INSERT INTO rooms (id, name) VALUES ('A', 'A'), ('B', 'B'), ('C', 'C'), ('D', 'D')");
    exec(*conn, "INSERT INTO room_groups (room, group_id) VALUES ('A', x'6741'), ('B', x'6742')");
    exec(*conn,
         "INSERT INTO agent_providers (identity, provider, model, at, outside) VALUES "
         "(?1, 'ollama', 'small', 9, 1), (?2, 'claude', NULL, 3, 0)",
         {agent, lonely});
  }
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_TRUE(store) << store.error().message();
  Connection& c = store->connection();
  // The agent is found in A, B and D, which makes 3. The row of the identity that is in no group
  // disappears, because there is no room to file it under.
  EXPECT_EQ(count(c, "SELECT count(*) FROM agent_providers"), 3);
  // Each of the three rows must carry the provider, model, outside flag and time of the one row it
  // came from.
  EXPECT_EQ(count(c,
                  "SELECT count(*) FROM agent_providers WHERE identity = ?1 AND room IN ('A', 'B', 'D') AND "
                  "provider = 'ollama' AND model = 'small' AND outside = 1 AND at = 9",
                  {agent}),
            3);
}

// Step 37 over the real MLS tables of an older store: the agent's row goes
// to the room whose stored group holds it; a group that cannot be read stops
// the rebuild rather than drop the provider rows.
TEST(StoreMigrate, Version36ReadsGroupsFromTheMlsTables) {
  const std::string agent = "0123456789abcdef0123456789abcdef/agent.0123456789ab.laptop";
  struct Row {
    const char* name;
    bool damaged;
  };
  for (const Row row : {Row{"a stored group", false}, Row{"a damaged group", true}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    {
      auto state = std::make_shared<FakeMlsState>();
      FakeMls fake(state);
      // The fake serves just to build the old tables; the group is then written through a real
      // port on the same connection.
      auto conn = testing::old_store(dir.path() / "s.db", test_key(), 36, fake);
      auto port = make_mls_port(*conn);
      // Has to come before create_group, which needs the MLS tables to store into.
      ASSERT_TRUE(port->migrate_storage());
      auto signer = crypto::ed25519_generate();
      ASSERT_TRUE(signer);
      ASSERT_TRUE(port->create_group(to_bytes("gA"), agent, *signer, 1'700'000'000'000));
      // Replaces the stored value with a single byte that can't be loaded as a group, while the
      // row itself stays. The group is therefore found and fails to load, which differs from
      // having no group at all.
      if (row.damaged) exec(*conn, "UPDATE mls_storage SET value = x'00' WHERE kind = 1");
      exec(*conn, "INSERT INTO rooms (id, name) VALUES ('A', 'A'), ('B', 'B')");
      // B points to a group that was never stored. In the undamaged case this must simply give no
      // row for B.
      exec(*conn, "INSERT INTO room_groups (room, group_id) VALUES ('A', x'6741'), ('B', x'6742')");
      exec(*conn, "INSERT INTO agent_providers (identity, provider, model, at) VALUES (?1, 'x', NULL, 1)",
           {agent});
    }
    // Opened without a fake factory, so the step reads the group through the real port.
    auto store = Store::open(dir.path() / "s.db", test_key(), true);
    if (row.damaged) {
      ASSERT_FALSE(store);
      EXPECT_TRUE(store.error().message().starts_with("store: load room: ")) << store.error().message();
      // The store refuses to open, so the file is inspected over a plain connection. Version 36
      // and the one provider row show that the failed rebuild was undone.
      auto conn = testing::raw_connection(dir.path() / "s.db", test_key(), false);
      EXPECT_EQ(count(*conn, "PRAGMA user_version"), 36);
      EXPECT_EQ(count(*conn, "SELECT count(*) FROM agent_providers"), 1);
      continue;
    }
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(count(store->connection(),
                    "SELECT count(*) FROM agent_providers WHERE room = 'A' AND identity = ?1", {agent}),
              1);
    // One row in total: A holds the agent, and B added nothing.
    EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM agent_providers"), 1);
  }
}

TEST(StoreMigrate, Version44DatesUndatedDraftLinks) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 44, mls);
    // A time of 0 stands for an undated link. The second link already has a date, 12, which the
    // step must keep.
    exec(*conn, "INSERT INTO draft_links (draft, post, at) VALUES ('d1', 'p1', 0), ('d2', NULL, 12)");
  }
  // Taken before the store opens, so the date that opening gives to d1 can't be earlier than this.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_TRUE(store);
  EXPECT_GE(count(store->connection(), "SELECT at FROM draft_links WHERE draft = 'd1'"), before);
  EXPECT_EQ(count(store->connection(), "SELECT at FROM draft_links WHERE draft = 'd2'"), 12);
}

TEST(StoreMigrate, AFailingStepLeavesTheOldVersion) {
  TempDir dir;
  auto state = std::make_shared<FakeMlsState>();
  {
    FakeMls mls(state);
    auto conn = testing::old_store(dir.path() / "s.db", test_key(), 30, mls);
    // An index holding a name step 40 needs for a table.
    ASSERT_TRUE(conn->execute_batch("CREATE INDEX role_failed ON rooms (name);"));
  }
  auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "store: there is already an index named role_failed");
  auto conn = testing::raw_connection(dir.path() / "s.db", test_key(), false);
  // The steps from 31 on come before the failing one, yet the file is still at 30, so the whole
  // run is undone and not just step 40. The missing author column and the surviving backup table
  // below confirm it for steps 31 and 38.
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 30);
  auto author = column_exists(*conn, "resumes", "author");  // step 31
  ASSERT_TRUE(author);
  EXPECT_FALSE(*author);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 'backup'"),
            1);  // dropped by step 38
}

TEST(StoreSchema, ColumnExistsIsExactAndRefusesOddNames) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(store);
  struct Case {
    const char* table;
    const char* column;
    bool ok;
    bool present;
  };
  // `ok` says whether the question is accepted at all and `present` what it answers. An unknown
  // table is a valid question with the answer no, whereas a name with quotes in it is an error.
  const Case cases[] = {
      {"messages", "sent_at", true, true},
      {"messages", "SENT_AT", true, false},  // case counts
      {"no_such_table", "x", true, false},
      {"messages\"); DROP TABLE rooms; --", "x", false, false},  // never reaches the statement
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto r = column_exists(store->connection(), c.table, c.column);
    // Comparing has_value with `ok` covers both outcomes, and the assertion keeps the dereference
    // below to results that hold a value.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.present);
    }
  }
}

// An undated link of an older store is dated by the store's clock when it
// opens, and a week by that clock later the next link write prunes it.
TEST(StoreMigrate, UndatedDraftLinkLastsAWeekByTheStoresClock) {
  const std::int64_t t = 1'800'000'000'000;
  const std::int64_t week = kDraftLinkKeepMs;
  struct Row {
    const char* name;
    std::int64_t clock_at;
    bool kept;
  };
  // The link is dated t. At t + week its age equals the keeping time exactly and it stays; one
  // millisecond more and it is pruned.
  const Row rows[] = {
      {"just before the cut-off", t + week, true},
      {"just after it", t + week + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto state = std::make_shared<FakeMlsState>();
    // Stands still until it is set, so the date written on opening can be compared exactly with t.
    ManualClock clock(t);
    {
      FakeMls mls(state);
      auto conn = testing::old_store(dir.path() / "s.db", test_key(), 44, mls, clock);
      exec(*conn, "INSERT INTO draft_links (draft, post, at) VALUES ('d1', 'p1', 0)");
    }
    // The store gets the same clock as the old file, or the link would be dated by the system's
    // time.
    auto store = Store::open_with(dir.path() / "s.db", test_key(), true, fake_factory(state), clock);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(count(store->connection(), "SELECT at FROM draft_links WHERE draft = 'd1'"), t);

    clock.set_ms(row.clock_at);
    // Claims another draft, d2, because pruning happens when a link is written. Moving the clock
    // alone would leave d1 in the table.
    ASSERT_TRUE(claim_draft(*store, "d2", true, *read_clock_ms(clock)));
    auto link = post_of_draft(*store, "d1");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->has_value(), row.kept);
  }
}

}  // namespace
}  // namespace nolvane::core::store
