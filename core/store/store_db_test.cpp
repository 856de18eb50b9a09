/*
 * Checks the store's database layer: the texts of its errors, the kinds that failures of the
 * SQLite wrapper turn into, and what the ready-made queries give for present, absent and damaged
 * rows. StoreDbTest opens a store through the shared fixture and adds a small temporary table with
 * awkward values, and its tests then work directly on the connection. The error text test builds
 * its errors by hand, and the last test opens a plain in-memory database, so neither needs a
 * store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/queries.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

// Covers every kind of error through its factory. The kinds from Db onwards share the "store: "
// prefix, so their text alone does not tell them apart; the tests below compare whole errors for
// that reason. The MLS case shows the nesting: the step "load room" goes in front of the layer's
// own "decode: cut".
TEST(StoreError, Texts) {
  struct Case {
    StoreError error;
    const char* text;
  };
  const Case cases[] = {
      {StoreError::not_found("/p/s.db"), "no store at /p/s.db"},
      {StoreError::already_exists("/p/s.db"),
       "a file already exists at /p/s.db; not creating a store over it"},
      {StoreError::wrong_key(),
       "the key does not open this store (or the file is not a nolvane store); nothing was changed"},
      {StoreError::refused("no"), "refused: no"},
      {StoreError::stuck("r1", 42, "bad commit"),
       "room r1 is stuck at place 42: a key change this device cannot follow (bad commit)"},
      {StoreError::db("disk I/O error"), "store: disk I/O error"},
      {StoreError::corrupt("the stored account key is damaged: x"),
       "store: the stored account key is damaged: x"},
      {StoreError::from_mls("load room", mls::mls_error(mls::MlsErrorKind::kMalformed, "decode", "cut")),
       "store: load room: decode: cut"},
      {StoreError::invalid("not a Welcome"), "store: not a Welcome"},
      {StoreError::system("the clock is before 1970: 5 ms"), "store: the clock is before 1970: 5 ms"},
      {StoreError::internal("Multiple statements provided"), "store: Multiple statements provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

class StoreDbTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The columns have no declared type, so SQLite keeps each value in the class it was written
    // with. Being temporary, the table belongs to this connection alone and stays out of the
    // store's own schema.
    exec(conn(), "CREATE TEMP TABLE t (a, b)");
    // The cases pick these rows by rowid: 1 has NULL in a, and 3 has a text in b made of the
    // single byte ff. The CAST relabels the blob as text without checking it, which is how text
    // that is not UTF-8 gets into a column.
    exec(conn(), "INSERT INTO t (a, b) VALUES (NULL, 1), ('text', x'00ff'), (2.5, CAST(x'ff' AS TEXT))");
  }
};

// The shared wrapper's failures reach store callers as StoreErrors of the kind
// that says what happened, with the wrapper's text unchanged; a reader's own
// error passes through as it is.
TEST_F(StoreDbTest, WrapperFailuresArriveAsStoreErrors) {
  using Step = std::function<expected<void, StoreError>(Connection&)>;
  // Wraps one execute call as a step to be run later. The values are copied into the step because
  // it is called from the case table, long after run has returned.
  auto run = [](const char* sql, std::vector<Param> params = {}) -> Step {
    return [sql, params](Connection& c) -> expected<void, StoreError> {
      // The step's result carries a StoreError, so a failure of the wrapper has to be converted on
      // its way out of here; that conversion is what the cases compare.
      NV_TRY_VOID(c.execute(sql, params));
      return {};
    };
  };
  // Reads column 0 of a single row as text, so it can fail in two ways: the value is no valid
  // text, or there is no row.
  auto read_text = [](const char* sql) -> Step {
    return [sql](Connection& c) -> expected<void, StoreError> {
      NV_TRY_VOID(c.query_one<std::string>(sql, {}, [](const Row& r) { return r.text(0); }));
      return {};
    };
  };
  struct Case {
    const char* name;
    Step step;
    StoreError want;
  };
  const Case cases[] = {
      // Misuse of the wrapper by the store's own code.
      {"two statements", run("INSERT INTO t (a) VALUES (1); DELETE FROM t"),
       StoreError::internal("Multiple statements provided")},
      {"too few values", run("INSERT INTO t (a, b) VALUES (?1, ?2)", {Param(1)}),
       StoreError::internal("Wrong number of parameters passed to query. Got 1, needed 2")},
      {"an effect that gives a row", run("SELECT 1"),
       StoreError::internal("Execute returned results - did you mean to call query?")},
      {"a savepoint name that is not an identifier",
       [](Connection& c) -> expected<void, StoreError> {
         // SQL takes no bound value for a savepoint name, so the name must be judged before it
         // becomes part of a statement. This one would bring a DROP along with it.
         NV_TRY_VOID(Savepoint::begin(c, "a; DROP TABLE t"));
         return {};
       },
       StoreError::internal("not a savepoint name: a; DROP TABLE t")},
      // SQLite fails the statement: Db, with its extended code.
      {"a missing table", run("DELETE FROM nowhere"), StoreError::from_sqlite(1, "no such table: nowhere")},
      {"a unique row written twice", run("INSERT INTO rooms (id, name) VALUES ('r', 'r'), ('r', 'r')"),
       StoreError::from_sqlite(1555 /* SQLITE_CONSTRAINT_PRIMARYKEY */,
                               "UNIQUE constraint failed: rooms.id")},
      // A stored value of the wrong class fails the row's own check.
      {"NULL as text", read_text("SELECT a FROM t WHERE rowid = 1"),
       StoreError::corrupt("column 0 (a) holds NULL, not text")},
      {"text that is not UTF-8", read_text("SELECT b FROM t WHERE rowid = 3"),
       StoreError::corrupt("column 0 (b) holds text that is not UTF-8")},
      {"no row where one is needed", read_text("SELECT a FROM t WHERE 0"),
       StoreError::corrupt("Query returned no rows")},
      {"a visitor's own error",
       [](Connection& c) {
         return c.for_each_row("SELECT a FROM t", {}, [](const Row&) -> expected<bool, StoreError> {
           return unexpected(StoreError::refused("stop"));
         });
       },
       StoreError::refused("stop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.step(conn());
    ASSERT_FALSE(done);
    // Equality covers the kind, the detail and the SQLite code, so a right text under a wrong kind
    // or code still fails.
    EXPECT_EQ(done.error(), c.want) << done.error().message();
    // A step that fails must not leave a transaction open, or later statements on the connection
    // would silently join it.
    EXPECT_FALSE(conn().in_transaction());
    // The three rows from SetUp are still there. For the two statements case this shows that
    // neither ran: the INSERT alone would give 4, and the DELETE after it 0.
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM t"), 3);
  }
}

TEST_F(StoreDbTest, SingleRowQueriesOfOtherSubsystems) {
  exec(conn(), "INSERT INTO room_sync (room, next_seq) VALUES ('r', 7)");
  // The accepted places are 5, none, 8 and 6, out of order on purpose. The range [5, 8) must give
  // a and then d, while c sits on the excluded end and b is a message with no place.
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at, accepted_seq, content) VALUES "
       "('a', 'r', 'change', x'01', 1, 5, NULL), ('b', 'r', 'message', x'02', 1, NULL, x'7b7d'), "
       "('c', 'r', 'change', x'03', 1, 8, NULL), ('d', 'r', 'change', x'04', 1, 6, NULL)");
  exec(conn(), "INSERT INTO settings (name, counter, value, at) VALUES ('s', 3, 'v', 1)");
  exec(conn(),
       "INSERT INTO key_changes (person, old_key, new_key, first_seen, accepted_at) VALUES ('p', x'01', "
       "x'02', 1, 2)");

  auto next = query_room_next_seq(conn(), "r");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 7);
  // An unknown room is a failure, not a next place of zero.
  EXPECT_FALSE(query_room_next_seq(conn(), "other"));
  auto content = query_outbox_content(conn(), "b");
  // The result has two layers: the outer one says whether the row was read, the inner one whether
  // its content is NULL. Row b has both, row a only the outer one, and zz neither.
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, to_bytes("{}"));
  auto null_content = query_outbox_content(conn(), "a");
  ASSERT_TRUE(null_content);
  EXPECT_FALSE(*null_content);
  EXPECT_FALSE(query_outbox_content(conn(), "zz"));  // no row is a failure
  // Every change in [from, to), in place order; the end is excluded.
  auto changes = query_outbox_changes_between(conn(), "r", 5, 8);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].local_id, "a");
  // The insert names no welcome column, so the field reads back as absent.
  EXPECT_FALSE((*changes)[0].welcome);
  EXPECT_EQ((*changes)[1].local_id, "d");
  auto outside = query_outbox_changes_between(conn(), "r", 9, 20);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
  auto setting = query_setting_row(conn(), "s");
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ((*setting)->counter, 3);
  EXPECT_EQ((*setting)->value, "v");
  // The row is found by the new key, 02, and counts as accepted because accepted_at is set. A key
  // without a row, 03 below, gives a plain false and no error.
  auto accepted = query_key_change_accepted(conn(), "p", Bytes{2});
  EXPECT_TRUE(accepted && *accepted);
  auto other_key = query_key_change_accepted(conn(), "p", Bytes{3});
  EXPECT_TRUE(other_key && !*other_key);
}

// The column must hold a JSON array whose elements are all texts. An empty array passes, while [1]
// and {} parse as JSON and are still turned down, with the same message as text that is not JSON.
TEST_F(StoreDbTest, RepairRowsNeedAJsonListOfLeftOutIdentities) {
  struct Case {
    const char* left_out;
    bool ok;
  };
  const Case cases[] = {
      {"[\"a/b\",\"c/d\"]", true}, {"[]", true}, {"[1]", false}, {"{}", false}, {"not json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_out);
    // Clears the row of the case before, so that a good case finds exactly one row.
    exec(conn(), "DELETE FROM repairs");
    exec(conn(),
         "INSERT INTO repairs (room, seq, at, left_out, by_identity, at_ms) VALUES ('r', 4, 3, ?1, 'p/d', 9)",
         {c.left_out});
    // A row that its reader turns down fails the whole query; it is not skipped.
    auto rows = conn().query_all<RepairRow>(
        "SELECT seq, at, left_out, by_identity, at_ms FROM repairs WHERE room = ?1 ORDER BY seq", {"r"},
        read_repair_row);
    ASSERT_EQ(rows.has_value(), c.ok);
    if (c.ok) {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].seq, 4);
      EXPECT_EQ((*rows)[0].by_identity, "p/d");
    } else {
      // Columns are counted from zero in the order of the SELECT: seq is 0, at is 1, left_out is
      // 2.
      EXPECT_EQ(rows.error().message(), "store: column 2 (left_out) is not a JSON array of texts");
    }
  }
}

// A room with an empty draft and a room with no draft must stay distinguishable, so only the
// second one is an error.
TEST(TextRowQuery, NoRowIsAnErrorNotAnEmptyText) {
  auto conn = Connection::open(":memory:", true);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)
                  ->execute_batch("CREATE TABLE drafts (room TEXT PRIMARY KEY, text TEXT NOT NULL);"
                                  "INSERT INTO drafts VALUES ('r1', '');")
                  .has_value());
  EXPECT_EQ(query_text_row(**conn, "SELECT text FROM drafts WHERE room = ?1", {"r1"}).value(), "");
  EXPECT_FALSE(query_text_row(**conn, "SELECT text FROM drafts WHERE room = ?1", {"r2"}).has_value());
}

}  // namespace
}  // namespace nolvane::core::store
