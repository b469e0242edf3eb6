// The transaction guard on a real agent.db: whatever happens, the connection ends up outside a
// transaction, and only commit() keeps the changes.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/error.h"
#include "queue/local_buffer.h"
#include "support/sqlite_read.h"
#include "support/temp_dir.h"

namespace agent::queue {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Connection setup = open_local_buffer(dir.path());
  // Short busy timeout, so a blocked COMMIT gives up quickly.
  Connection db = Connection::open(dir / "agent.db", 50);

  std::int64_t rows(Connection& c) {
    return test::scalar(c, "SELECT COUNT(*) FROM pending_segments");
  }
  void insert(const std::string& id) {
    db.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id) "
        "VALUES ('" +
        id + "', 1, 2, 1, 'w')");
  }
  bool in_transaction() { return sqlite3_get_autocommit(db.handle()) == 0; }
};

TEST_F(TransactionTest, ACommitBlockedByAReaderRollsBackAndLeavesTheConnectionUsable) {
  // Another program reading agent.db (an open sqlite3 shell) keeps its shared lock until it ends
  // its own transaction; in rollback-journal mode that refuses our COMMIT.
  setup.exec("BEGIN");
  rows(setup);
  {
    Transaction tx(db);
    insert("a");
    try {
      tx.commit();
      FAIL() << "the COMMIT went through a read lock";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
      EXPECT_STREQ(e.what(), "database is locked");
    }
    EXPECT_FALSE(in_transaction());
  }
  setup.exec("COMMIT");
  EXPECT_EQ(rows(setup), 0);
  // The next transaction starts and commits normally.
  Transaction next(db);
  insert("b");
  next.commit();
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(rows(setup), 1);
}

TEST_F(TransactionTest, LeavingWithoutCommitRollsBack) {
  const std::function<void()> leave_early[] = {
      [] { throw std::runtime_error("stage failed"); }, [] {},  // returned without commit()
  };
  for (const auto& leave : leave_early) {
    try {
      Transaction tx(db);
      insert("a");
      leave();
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(rows(db), 0);
  }
}

}  // namespace
}  // namespace agent::queue
