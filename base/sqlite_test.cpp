/*
 * Exercises the SQLite wrapper on an in-memory database: statement checks, error kinds and codes,
 * typed column reads, parameter binding, the statement cache, transactions and savepoints. The
 * fixture gives each test a new connection with the same two tables, one filled with mixed storage
 * classes and one left empty under UNIQUE and NOT NULL. Several tests walk a list of cases and
 * compare exact message texts, so a changed wording makes them fail. Row counts then tell whether
 * a refused or undone write left anything behind.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nolvane::sqlite {
namespace {

// Drops the value and keeps the error, so that readers of text, bytes, integers and flags all fit
// the one RowReader<int> type that a list of cases can hold.
template <typename T>
expected<int, Error> done(expected<T, Error> v) {
  if (!v) return unexpected(v.error());
  return 0;
}

// Reads one integer from the first row. A failed query is recorded as a test failure and gives -1,
// which no count(*) can equal, so the caller's comparison fails as well instead of dereferencing
// an error.
std::int64_t count(Connection& conn, std::string_view sql) {
  auto n = conn.query_one<std::int64_t>(sql, {}, [](const Row& r) { return r.integer(0); });
  EXPECT_TRUE(n) << n.error().message();
  return n ? *n : -1;
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:", true);
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
    // The columns of t have no declared type, so SQLite stores each value in the storage class it
    // was given. A declared type could convert values and spoil the column checks.
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (a, b); CREATE TABLE u (x INTEGER NOT NULL UNIQUE);"));
    // By rowid: 1 holds NULL and an integer, 2 holds text and a two-byte blob, 3 holds a real
    // number and a text. The CAST makes that last text from the single byte 0xFF, which is not
    // valid UTF-8. Tests select cells by these rowids and rely on there being three rows.
    ASSERT_TRUE(conn_->execute_batch(
        "INSERT INTO t (a, b) VALUES (NULL, 1), ('text', x'00ff'), (2.5, CAST(x'ff' AS TEXT))"));
  }
  // Valid in a test body because a failed ASSERT in SetUp keeps the body from running, so conn_ is
  // set by then.
  Connection& conn() { return *conn_; }

  std::unique_ptr<Connection> conn_;
};

TEST_F(SqliteTest, StatementsAreCheckedBeforeTheyRun) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<Param> params;
    const char* text;
  };
  const Case cases[] = {
      {"two statements", "INSERT INTO t (a) VALUES (1); DELETE FROM t", {}, "Multiple statements provided"},
      {"too few values",
       "INSERT INTO t (a, b) VALUES (?1, ?2)",
       {Param(1)},
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"too many values",
       "DELETE FROM t",
       {Param(1)},
       "Wrong number of parameters passed to query. Got 1, needed 0"},
      {"an effect that gives a row",
       "SELECT 1",
       {},
       "Execute returned results - did you mean to call query?"},
      {"no statement at all", " -- nothing", {}, "the statement text holds no statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The local name hides the function template done() inside this loop.
    auto done = conn().execute(c.sql, c.params);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.text);
    EXPECT_EQ(done.error().kind(), Error::Kind::Statement);
    // These failures carry code 0, unlike those of kind Sqlite, whose code is SQLite's own.
    EXPECT_EQ(done.error().code(), 0);
    // The count must still be 3: the INSERT in front of the second statement would make it 4, and
    // the DELETE given a spare value would make it 0.
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM t"), 3);
  }
  // A trailing semicolon or comment is not a second statement.
  EXPECT_TRUE(conn().execute("UPDATE t SET b = b; -- done"));
}

TEST_F(SqliteTest, SqliteFailuresKeepTheirExtendedCodeAndMessage) {
  struct Case {
    const char* name;
    const char* sql;
    // An extended code holds the primary code in its low byte: 2067 is 8 * 256 + 19 and 1299 is 5
    // * 256 + 19, where 19 is SQLITE_CONSTRAINT. A wrapper that gave only primary codes would
    // report 19 for both.
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"a unique column taken twice", "INSERT INTO u (x) VALUES (1), (1)",
       2067 /* SQLITE_CONSTRAINT_UNIQUE */, "UNIQUE constraint failed: u.x"},
      {"a NOT NULL column left empty", "INSERT INTO u (x) VALUES (NULL)",
       1299 /* SQLITE_CONSTRAINT_NOTNULL */, "NOT NULL constraint failed: u.x"},
      {"a missing table", "DELETE FROM nowhere", 1 /* SQLITE_ERROR */, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = conn().execute(c.sql);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(done.error().code(), c.code);
    EXPECT_EQ(done.error().message(), c.text);
    EXPECT_FALSE(done.error().is_busy());
  }
  // The table is still empty here, because SQLite undoes the whole statement when a constraint
  // fails, including the first row of VALUES (1), (1). So it is the batch's second insert that
  // collides with its first, and a batch must report that in the same form as a single statement.
  auto batch = conn().execute_batch("INSERT INTO u (x) VALUES (7); INSERT INTO u (x) VALUES (7)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code(), 2067);
  EXPECT_EQ(batch.error().message(), "UNIQUE constraint failed: u.x");
}

TEST_F(SqliteTest, ColumnsMustHoldTheirStorageClass) {
  struct Case {
    const char* name;
    const char* sql;
    // Gives an int whatever the column type, as done() replaces the value by 0; only success or
    // the error is looked at.
    RowReader<int> read;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {"NULL as text", "SELECT a FROM t WHERE rowid = 1", [](const Row& r) { return done(r.text(0)); },
       "column 0 (a) holds NULL, not text"},
      {"NULL as optional text", "SELECT a FROM t WHERE rowid = 1",
       [](const Row& r) { return done(r.opt_text(0)); }, ""},
      {"NULL as integer", "SELECT a FROM t WHERE rowid = 1", [](const Row& r) { return done(r.integer(0)); },
       "column 0 (a) holds NULL, not an integer"},
      {"integer as bytes", "SELECT b FROM t WHERE rowid = 1", [](const Row& r) { return done(r.bytes(0)); },
       "column 0 (b) holds an integer, not a blob"},
      {"text as integer", "SELECT a FROM t WHERE rowid = 2", [](const Row& r) { return done(r.integer(0)); },
       "column 0 (a) holds text, not an integer"},
      {"real as integer", "SELECT a FROM t WHERE rowid = 3",
       [](const Row& r) { return done(r.opt_integer(0)); },
       "column 0 (a) holds a real number, not an integer"},
      {"text that is not UTF-8", "SELECT b FROM t WHERE rowid = 3",
       [](const Row& r) { return done(r.text(0)); }, "column 0 (b) holds text that is not UTF-8"},
      {"blob as blob", "SELECT b FROM t WHERE rowid = 2", [](const Row& r) { return done(r.bytes(0)); }, ""},
      {"integer as flag", "SELECT b FROM t WHERE rowid = 1", [](const Row& r) { return done(r.flag(0)); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = conn().query_one<int>(c.sql, {}, c.read);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(v) << v.error().message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), Error::Kind::Row);
    EXPECT_EQ(v.error().message(), c.error);
  }
  // WHERE 0 filters out all rows. For query_one that is an error of kind Row, not an empty result.
  auto none = conn().query_one<std::int64_t>("SELECT 1 FROM t WHERE 0", {},
                                             [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::Row);
  EXPECT_EQ(none.error().message(), "Query returned no rows");
}

// A caller's own error type, as the store's is: made from the wrapper's
// failures, and also what its readers give for rows they refuse.
struct CallerError {
  // Left implicit so that a plain Error turns into a CallerError wherever one is returned. The
  // prefix "wrapped: " shows in the message which way the error came.
  CallerError(const Error& e) : text("wrapped: " + e.message()) {}  // NOLINT(google-explicit-constructor)
  explicit CallerError(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST_F(SqliteTest, ReadersMayFailWithTheirOwnErrorType) {
  // Fails in two ways: a refused column read leaves through NV_TRY and is converted, gaining the
  // prefix, while the value 2 gives an error made here, without it.
  auto own = [](const Row& r) -> expected<std::int64_t, CallerError> {
    NV_TRY(std::int64_t v, r.integer(0));
    if (v == 2) return unexpected(CallerError("mine: 2"));
    return v;
  };
  // The call sits inside decltype and is not run. It pins that the result's error type follows
  // from the reader, with no template argument naming it.
  static_assert(std::is_same_v<decltype(conn().query_one<std::int64_t>("", {}, own)),
                               expected<std::int64_t, CallerError>>);
  // Brings results of different value types, such as one integer or a vector of them, to the one
  // type that Run returns.
  auto done = [](auto result) -> expected<void, CallerError> {
    if (!result) return unexpected(std::move(result).error());
    return {};
  };
  using Run = std::function<expected<void, CallerError>()>;
  struct Case {
    const char* name;
    Run run;
    const char* text;
  };
  // In the UNION ALL case the first row, 1, is read without trouble and the second is refused, so
  // one bad row makes the whole query_all fail. The SELECT from t fails at its first row, which
  // holds NULL.
  const Case cases[] = {
      {"no row for query_one",
       [&] { return done(conn().query_one<std::int64_t>("SELECT 1 WHERE 0", {}, own)); },
       "wrapped: Query returned no rows"},
      {"SQLite refuses the statement",
       [&] { return done(conn().query_optional<std::int64_t>("SELECT nope FROM t", {}, own)); },
       "wrapped: no such column: nope"},
      {"a row fails the wrapper's read",
       [&] { return done(conn().query_all<std::int64_t>("SELECT a FROM t ORDER BY rowid", {}, own)); },
       "wrapped: column 0 (a) holds NULL, not an integer"},
      {"a row the reader refuses",
       [&] { return done(conn().query_all<std::int64_t>("SELECT 1 UNION ALL SELECT 2", {}, own)); },
       "mine: 2"},
      {"a visitor's own error",
       [&] {
         return conn().for_each_row("SELECT a FROM t", {}, [](const Row&) -> expected<bool, CallerError> {
           return unexpected(CallerError("stop"));
         });
       },
       "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// A visitor may run more distinct statements than the cache holds: the
// statement whose rows it visits must not be the one evicted.
TEST_F(SqliteTest, AVisitedQuerySurvivesTheCacheFillingUnderIt) {
  int rows = 0;
  auto walked =
      conn().for_each_row("SELECT rowid FROM t ORDER BY rowid", {}, [&](const Row&) -> expected<bool, Error> {
        ++rows;
        // Twice the cache's size in distinct texts, so the cache is overrun while each outer row
        // is being visited, not just once at the end.
        for (std::size_t i = 0; i < 2 * Connection::kStatementCacheSize; ++i) {
          auto n = conn().query_one<std::int64_t>("SELECT " + std::to_string(i), {},
                                                  [](const Row& r) { return r.integer(0); });
          if (!n) return unexpected(n.error());
        }
        return true;
      });
  ASSERT_TRUE(walked) << walked.error().message();
  // All three rows must be seen: an evicted outer statement could end the walk early or fail it.
  EXPECT_EQ(rows, 3);
}

TEST_F(SqliteTest, ParametersBindEachKind) {
  const Bytes empty;
  const std::optional<std::string> nothing;
  // Bound in order: ?1 takes the empty blob and ?2 the optional without a value, which must arrive
  // as NULL.
  ASSERT_TRUE(conn().execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {empty, nothing}));
  auto kinds =
      conn().query_one<std::string>("SELECT typeof(a) || ',' || typeof(b) FROM t ORDER BY rowid DESC LIMIT 1",
                                    {}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(kinds);
  // An empty blob stays a blob, not NULL.
  EXPECT_EQ(*kinds, "blob,null");
}

TEST_F(SqliteTest, LeftTransactionsRollBackAndNoReadStaysOpen) {
  {
    // The block ends without a commit, so the destructor of tx has to roll the insert back.
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO u (x) VALUES (1)"));
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM u"), 0);

  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx);
  // Inserts the same value as the block above. The UNIQUE column accepts it only because that
  // first insert was rolled back.
  ASSERT_TRUE(conn().execute("INSERT INTO u (x) VALUES (1)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM u"), 1);
  auto again = tx->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the transaction was already finished");

  // A query stopped after its first row leaves no read transaction behind.
  auto first = conn().query_optional<std::int64_t>("SELECT rowid FROM t", {},
                                                   [](const Row& r) { return r.integer(0); });
  ASSERT_TRUE(first);
  EXPECT_FALSE(conn().in_transaction());

  // The same text queried again inside its own row visit runs separately.
  std::vector<std::int64_t> pairs;
  auto nested = conn().for_each_row(
      "SELECT rowid FROM t ORDER BY rowid", {}, [&](const Row& r) -> expected<bool, Error> {
        NV_TRY(std::int64_t outer, r.integer(0));
        NV_TRY(auto inner, conn().query_all<std::int64_t>("SELECT rowid FROM t ORDER BY rowid", {},
                                                          [](const Row& row) { return row.integer(0); }));
        // Packs both results into one number: outer rowid 2 with three inner rows gives 2 * 10 + 3
        // = 23. A visit disturbed by the inner query would change the tens or the units.
        pairs.push_back(outer * 10 + static_cast<std::int64_t>(inner.size()));
        return true;
      });
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{13, 23, 33}));

  // More distinct statements than the cache holds still run.
  for (int i = 0; i < 40; ++i) {
    // The number is part of the text, so each round is a new statement. Comparing the value with i
    // also catches a cached statement run in place of another.
    auto n = conn().query_one<std::int64_t>("SELECT " + std::to_string(i), {},
                                            [](const Row& r) { return r.integer(0); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, i);
  }
}

TEST_F(SqliteTest, SavepointsUndoOnlyTheirOwnStep) {
  // How the step ends. kDrop has no branch of its own below: the savepoint just goes out of scope
  // at the end of the try block.
  enum class End { kCommit, kDrop, kRollback, kThrow };
  struct Case {
    const char* name;
    End end;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"released: both writes stay", End::kCommit, {1, 2}},
      {"dropped: the outer write stays, the step's goes", End::kDrop, {1}},
      {"rolled back: the same as dropped", End::kRollback, {1}},
      // A step that throws leaves no savepoint open behind it.
      {"thrown through: the same as dropped", End::kThrow, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and each commits its outer transaction, so the rows of the case
    // before must go, or inserting 1 would break the UNIQUE constraint.
    ASSERT_TRUE(conn().execute("DELETE FROM u"));
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO u (x) VALUES (1)"));
    try {
      // Declared inside the try block, so that its destructor has run before the checks below, for
      // a normal exit as well as for a throw.
      auto step = Savepoint::begin(conn(), "step");
      ASSERT_TRUE(step) << step.error().message();
      ASSERT_TRUE(conn().execute("INSERT INTO u (x) VALUES (2)"));
      if (c.end == End::kCommit) {
        ASSERT_TRUE(step->commit());
      } else if (c.end == End::kRollback) {
        ASSERT_TRUE(step->rollback());
        EXPECT_TRUE(step->rollback()) << "a second rollback has nothing left to do";
      } else if (c.end == End::kThrow) {
        throw std::runtime_error("a step failed");
      }
    } catch (const std::runtime_error&) {
    }
    // The outer transaction goes on either way.
    EXPECT_TRUE(conn().in_transaction());
    ASSERT_TRUE(tx->commit());
    auto rows = conn().query_all<std::int64_t>("SELECT x FROM u ORDER BY x", {},
                                               [](const Row& r) { return r.integer(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.want);
  }
}

TEST_F(SqliteTest, SavepointsNestAndRefuseNamesThatAreNotIdentifiers) {
  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx);
  {
    auto outer = Savepoint::begin(conn(), "outer");
    ASSERT_TRUE(outer);
    ASSERT_TRUE(conn().execute("INSERT INTO u (x) VALUES (1)"));
    {
      // Dropped at the end of its block without a commit, which undoes the 2 and leaves the outer
      // savepoint's 1.
      auto inner = Savepoint::begin(conn(), "inner");
      ASSERT_TRUE(inner);
      ASSERT_TRUE(conn().execute("INSERT INTO u (x) VALUES (2)"));
    }
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM u"), 1);
    ASSERT_TRUE(outer->commit());
    auto again = outer->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the savepoint was already finished");
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM u"), 1);

  // The name is written into the statement text.
  for (const char* name : {"", "1st", "a b", "x; DROP TABLE u"}) {
    // Refused for, in turn, having no characters, starting with a digit, holding a blank, and
    // holding a semicolon with a second statement.
    SCOPED_TRACE(name);
    auto sp = Savepoint::begin(conn(), name);
    ASSERT_FALSE(sp);
    EXPECT_EQ(sp.error().kind(), Error::Kind::Statement);
    EXPECT_EQ(sp.error().message(), std::string("not a savepoint name: ") + name);
  }
  // Still one row, so the table was neither dropped nor changed by the refused names.
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM u"), 1);
}

}  // namespace
}  // namespace nolvane::sqlite
