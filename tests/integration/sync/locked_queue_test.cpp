// The upload stages while another program holds a read lock on agent.db (a database browser or
// the sqlite3 shell left open): the stage fails, the connection stays usable, nothing the agent
// writes afterwards is lost and no accepted row is sent a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/error.h"
#include "sync/app_usage.h"
#include "sync/segment_upload.h"
#include "sync_fixture.h"

namespace agent::sync {
namespace {

struct StageCase {
  const char* name;
  const char* table;
  const char* endpoint;
  std::function<void(queue::Connection&, const std::string& id)> insert;
  std::function<tracker::DrainCounts(queue::Connection&, const tracker::SyncContext&)> drain;
  // The row ids one recorded request carried.
  std::function<std::vector<std::string>(const nlohmann::json& body)> ids;
};

const StageCase kStages[] = {
    {"segments", "pending_segments", "POST /time-entries",
     [](queue::Connection& db, const std::string& id) {
       db.prepare(
             "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, "
             "workspace_id)"
             " VALUES (?1, 1767258000, 1767258060, 60, 'ws-1')")
           .bind(1, id)
           .run();
     },
     drain_pending_segments,
     [](const nlohmann::json& body) { return std::vector<std::string>{body.at("sourceRef")}; }},
    {"app usage", "pending_app_usage", "POST /app-usage",
     [](queue::Connection& db, const std::string& id) {
       db.prepare(
             "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, "
             "ended_at,"
             " app_name) VALUES (?1, 'ws-1', ?1, 1767258000, 1767258060, 'Editor')")
           .bind(1, id)
           .run();
     },
     drain_pending_app_usage,
     [](const nlohmann::json& body) {
       std::vector<std::string> out;
       for (const auto& item : body.at("items")) out.push_back(item.at("idempotencyKey"));
       return out;
     }},
};

class LockedQueueTest : public test::SyncFixture {
 protected:
  // The agent's connection, with a short busy timeout so a blocked write gives up quickly.
  queue::Connection agent_db = queue::Connection::open(dir / "agent.db", 50);

  std::int64_t rows_seen_by_a_fresh_connection(const std::string& table) {
    auto fresh = queue::Connection::open(dir / "agent.db", 5000);
    auto st = fresh.prepare("SELECT COUNT(*) FROM " + table);
    st.step();
    return st.column_int64(0);
  }
};

TEST_F(LockedQueueTest, AStageBlockedByAReaderLosesNothingAndSendsNothingTwice) {
  for (const auto& stage : kStages) {
    SCOPED_TRACE(stage.name);
    stage.insert(agent_db, "a");
    stage.insert(agent_db, "b");

    // Another program reads agent.db and keeps its transaction open across the stage.
    db.exec("BEGIN");
    scalar(std::string("SELECT COUNT(*) FROM ") + stage.table);
    try {
      stage.drain(agent_db, context);
      FAIL() << "the stage wrote through a read lock";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "database is locked");
    }
    EXPECT_NE(sqlite3_get_autocommit(agent_db.handle()), 0) << "a transaction was left open";
    db.exec("COMMIT");

    // What the agent writes after the failure reaches the file.
    stage.insert(agent_db, "c");
    EXPECT_EQ(rows_seen_by_a_fresh_connection(stage.table), 3);

    stage.drain(agent_db, context);
    std::vector<std::string> sent;
    for (const auto& request : service.requests_to(stage.endpoint)) {
      for (auto& id : stage.ids(request.json())) sent.push_back(id);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(rows_seen_by_a_fresh_connection(stage.table), 0);
  }
}

}  // namespace
}  // namespace agent::sync
