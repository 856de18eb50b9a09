#include <gtest/gtest.h>

#include <stdexcept>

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

template <typename T>
expected<int, StoreError> done(expected<T, StoreError> v) {
  if (!v) return unexpected(v.error());
  return 0;
}

class StoreDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir_.path() / "s.db", test_key(), false);
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
    exec(conn(), "CREATE TEMP TABLE t (a, b)");
    exec(conn(), "INSERT INTO t (a, b) VALUES (NULL, 1), ('text', x'00ff'), (2.5, CAST(x'ff' AS TEXT))");
  }
  Connection& conn() { return store_->connection(); }

  TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(StoreDbTest, StatementsAreCheckedBeforeTheyRun) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<Param> params;
    const char* text;
  };
  const Case cases[] = {
      {"two statements",
       "INSERT INTO t (a) VALUES (1); DELETE FROM t",
       {},
       "store: Multiple statements provided"},
      {"too few values",
       "INSERT INTO t (a, b) VALUES (?1, ?2)",
       {Param(1)},
       "store: Wrong number of parameters passed to query. Got 1, needed 2"},
      {"too many values",
       "DELETE FROM t",
       {Param(1)},
       "store: Wrong number of parameters passed to query. Got 1, needed 0"},
      {"an effect that gives a row",
       "SELECT 1",
       {},
       "store: Execute returned results - did you mean to call query?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = conn().execute(c.sql, c.params);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.text);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM t"), 3);
  }
  // A trailing semicolon or comment is not a second statement.
  EXPECT_TRUE(conn().execute("UPDATE t SET b = b; -- done"));
}

TEST_F(StoreDbTest, ColumnsMustHoldTheirStorageClass) {
  struct Case {
    const char* name;
    const char* sql;
    RowReader<int> read;
    bool ok;
  };
  const Case cases[] = {
      {"NULL as text", "SELECT a FROM t WHERE rowid = 1", [](const Row& r) { return done(r.text(0)); },
       false},
      {"NULL as optional text", "SELECT a FROM t WHERE rowid = 1",
       [](const Row& r) { return done(r.opt_text(0)); }, true},
      {"integer as bytes", "SELECT b FROM t WHERE rowid = 1", [](const Row& r) { return done(r.bytes(0)); },
       false},
      {"text as integer", "SELECT a FROM t WHERE rowid = 2", [](const Row& r) { return done(r.integer(0)); },
       false},
      {"real as integer", "SELECT a FROM t WHERE rowid = 3",
       [](const Row& r) { return done(r.opt_integer(0)); }, false},
      {"text that is not UTF-8", "SELECT b FROM t WHERE rowid = 3",
       [](const Row& r) { return done(r.text(0)); }, false},
      {"blob as blob", "SELECT b FROM t WHERE rowid = 2", [](const Row& r) { return done(r.bytes(0)); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = conn().query_one<int>(c.sql, {}, c.read);
    EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().message());
    if (!v) {
      // A stored value of the wrong class fails the row's own check.
      EXPECT_EQ(v.error().kind(), StoreError::Kind::Corrupt);
    }
  }
  auto none = conn().query_one<std::int64_t>("SELECT 1 FROM t WHERE 0", {},
                                             [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: Query returned no rows");
}

TEST_F(StoreDbTest, LeftTransactionsRollBackAndNoReadStaysOpen) {
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    exec(conn(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM rooms"), 0);

  // A query stopped after its first row leaves no read transaction behind.
  auto first = conn().query_optional<std::int64_t>("SELECT rowid FROM t", {},
                                                   [](const Row& r) { return r.integer(0); });
  ASSERT_TRUE(first);
  EXPECT_FALSE(conn().in_transaction());

  // The same text queried again inside its own row visit runs separately.
  std::vector<std::int64_t> pairs;
  auto nested = conn().for_each_row(
      "SELECT rowid FROM t ORDER BY rowid", {}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::int64_t outer, r.integer(0));
        NV_TRY(auto inner, conn().query_all<std::int64_t>("SELECT rowid FROM t ORDER BY rowid", {},
                                                          [](const Row& row) { return row.integer(0); }));
        pairs.push_back(outer * 10 + static_cast<std::int64_t>(inner.size()));
        return true;
      });
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{13, 23, 33}));

  // More distinct statements than the cache holds still run.
  for (int i = 0; i < 40; ++i) {
    auto n = conn().query_one<std::int64_t>("SELECT " + std::to_string(i), {},
                                            [](const Row& r) { return r.integer(0); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, i);
  }
}

TEST_F(StoreDbTest, SingleRowQueriesOfOtherSubsystems) {
  exec(conn(), "INSERT INTO room_sync (room, next_seq) VALUES ('r', 7)");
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
  EXPECT_FALSE(query_room_next_seq(conn(), "other"));
  auto content = query_outbox_content(conn(), "b");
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
  EXPECT_FALSE((*changes)[0].welcome);
  EXPECT_EQ((*changes)[1].local_id, "d");
  auto outside = query_outbox_changes_between(conn(), "r", 9, 20);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
  auto setting = query_setting_row(conn(), "s");
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ((*setting)->counter, 3);
  EXPECT_EQ((*setting)->value, "v");
  auto accepted = query_key_change_accepted(conn(), "p", Bytes{2});
  EXPECT_TRUE(accepted && *accepted);
  auto other_key = query_key_change_accepted(conn(), "p", Bytes{3});
  EXPECT_TRUE(other_key && !*other_key);
}

TEST_F(StoreDbTest, RepairRowsNeedAJsonListOfLeftOutIdentities) {
  struct Case {
    const char* left_out;
    bool ok;
  };
  const Case cases[] = {
      {"[\"a/b\",\"c/d\"]", true}, {"[]", true}, {"[1]", false}, {"{}", false}, {"not json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_out);
    exec(conn(), "DELETE FROM repairs");
    exec(conn(),
         "INSERT INTO repairs (room, seq, at, left_out, by_identity, at_ms) VALUES ('r', 4, 3, ?1, 'p/d', 9)",
         {c.left_out});
    auto rows = conn().query_all<RepairRow>(
        "SELECT seq, at, left_out, by_identity, at_ms FROM repairs WHERE room = ?1 ORDER BY seq", {"r"},
        read_repair_row);
    ASSERT_EQ(rows.has_value(), c.ok);
    if (c.ok) {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].seq, 4);
      EXPECT_EQ((*rows)[0].by_identity, "p/d");
    } else {
      EXPECT_EQ(rows.error().message(), "store: column 2 (left_out) is not a JSON array of texts");
    }
  }
}

TEST(StoreSavepoint, KeptByCommitUndoneWhenDroppedOrThrownThrough) {
  auto conn = Connection::open(":memory:", true);
  ASSERT_TRUE(conn.has_value());
  Connection& c = **conn;
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER NOT NULL);"));
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(tx);
  {
    auto kept = Savepoint::begin(c, "kept");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (1)"));
    ASSERT_TRUE(kept->commit());
    EXPECT_EQ(kept->commit().error().message(), "store: the savepoint was already finished");
  }
  {
    auto dropped = Savepoint::begin(c, "dropped");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (2)"));
  }
  try {
    auto thrown = Savepoint::begin(c, "thrown");
    ASSERT_TRUE(thrown);
    ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (3)"));
    throw std::runtime_error("a step failed");
  } catch (const std::runtime_error&) {
  }
  // No savepoint is left open: the outer transaction commits what was kept.
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(count(c, "SELECT v FROM t"), 1);
  EXPECT_EQ(Savepoint::begin(c, "a; DROP TABLE t").error().kind(), StoreError::Kind::Internal);
}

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
