#include "platform/sqlite/statement_text.h"

#include <gtest/gtest.h>

namespace sqlite {
namespace {

TEST(StatementTextTest, HoldsStatementSeesPastBlanksAndComments) {
  struct Case {
    const char* text;
    bool holds;
  } cases[] = {
      {"", false},
      {" ;\n\t; ", false},
      {"-- a note", false},
      {"-- a note\n", false},
      {"/* one */ ; /* two", false},
      {"-- a note\nSELECT 1", true},
      {"/* x */ DELETE FROM t", true},
      {"SELEC", true},  // what does not parse counts: running it reports the error
      {"- 1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoldsStatement(c.text), c.holds) << c.text;
  }
}

// A statement counted as read-only when it can write would let a write run where it must not
// (on a read-only reader, or uncounted by the data version): every doubtful text is a write.
TEST(StatementTextTest, KindOfTellsReadsFromWritesAndTransactionBounds) {
  struct Case {
    const char* text;
    bool read_only, begins, commits, rolls_back, gives_rows;
  } cases[] = {
      {"SELECT * FROM t", true, false, false, false, true},
      {"  select 1", true, false, false, false, true},
      {"/* c */ -- d\nVALUES (1)", true, false, false, false, true},
      {"EXPLAIN QUERY PLAN SELECT 1", true, false, false, false, true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true, false, false, false, true},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false, false, false, false, false},
      {"with x as (select 1) delete from t", false, false, false, false, false},
      {"WITH x AS (SELECT 'insert') SELECT * FROM x", true, false, false, false, true},
      {"WITH \"update\" AS (SELECT 1) SELECT * FROM \"update\"", true, false, false, false, true},
      {"WITH x AS (SELECT 1) SELECT 1; DELETE FROM t", true, false, false, false, true},
      {"INSERT INTO t VALUES (1)", false, false, false, false, false},
      {"DELETE FROM t RETURNING id", false, false, false, false, false},
      {"PRAGMA foreign_keys", false, false, false, false, true},
      {"PRAGMA table_info(t)", false, false, false, false, true},
      {"PRAGMA foreign_keys = ON", false, false, false, false, false},
      {"PRAGMA user_version; PRAGMA a = 1", false, false, false, false, true},
      {"CREATE TABLE t (id)", false, false, false, false, false},
      {"BEGIN IMMEDIATE", true, true, false, false, false},
      {"SAVEPOINT a", false, true, false, false, false},
      {"COMMIT", false, false, true, false, false},
      {"END TRANSACTION", false, false, true, false, false},
      {"ROLLBACK", true, false, false, true, false},
      {"ROLLBACK TO a", true, false, false, false, false},
      {"ROLLBACK TRANSACTION TO SAVEPOINT a", true, false, false, false, false},
      {"ROLLBACK; SELECT 'to'", true, false, false, true, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StatementKind k = KindOf(c.text);
    EXPECT_EQ(k.read_only, c.read_only);
    EXPECT_EQ(k.begins, c.begins);
    EXPECT_EQ(k.commits, c.commits);
    EXPECT_EQ(k.rolls_back, c.rolls_back);
    EXPECT_EQ(k.gives_rows, c.gives_rows);
  }
}

TEST(StatementTextTest, HasReturningFindsTheClauseOfTheFirstStatementOnly) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"INSERT INTO t (a) VALUES (1) RETURNING id", true},
      {"update t set a = 1 returning *", true},
      {"DELETE FROM t WHERE id IN (SELECT id FROM u) RETURNING id", true},
      {"INSERT INTO t (a) VALUES ('returning')", false},
      {"INSERT INTO \"returning\" (a) VALUES (1)", false},
      {"INSERT INTO t (a) VALUES (1); DELETE FROM t RETURNING id", false},
      {"SELECT 1 -- RETURNING", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasReturning(c.text), c.want) << c.text;
}

// The two halves must take the same parameters in the same order and name the same rows; a
// text they could not say the same of is left whole.
TEST(StatementTextTest, SplitDeleteReturningGivesAReadAndTheDelete) {
  struct Case {
    const char* text;
    const char* select;  // null: not split
    const char* del;
  } cases[] = {
      {"DELETE FROM t WHERE id = ? AND o = ? RETURNING id, note",
       "SELECT id, note FROM t WHERE id = ? AND o = ? ", "DELETE FROM t WHERE id = ? AND o = ? "},
      {"delete from t where id in (select id from u where x = 'returning') returning *;",
       "SELECT * FROM t where id in (select id from u where x = 'returning') ",
       "DELETE FROM t where id in (select id from u where x = 'returning') "},
      {"DELETE FROM t WHERE a = 1 -- why\nRETURNING a", "SELECT a FROM t WHERE a = 1 -- why\n",
       "DELETE FROM t WHERE a = 1 -- why\n"},
      {"DELETE FROM t WHERE id = ?", nullptr, nullptr},
      {"DELETE FROM t RETURNING ?", nullptr, nullptr},
      {"DELETE FROM t RETURNING id -- the id", nullptr, nullptr},
      {"DELETE FROM t RETURNING id; SELECT 1", nullptr, nullptr},
      {"INSERT INTO t VALUES (1) RETURNING id", nullptr, nullptr},
      {"WITH x AS (SELECT 1) DELETE FROM t RETURNING id", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = SplitDeleteReturning(c.text);
    if (c.select == nullptr) {
      EXPECT_FALSE(split.has_value());
      continue;
    }
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->select, c.select);
    EXPECT_EQ(split->del, c.del);
  }
}

}  // namespace
}  // namespace sqlite
