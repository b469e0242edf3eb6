// A damaged agent.db: rows that break the reading rules are set aside and the good ones still
// drain; a damaged page is reported in words that say what is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "core/error.h"
#include "queue/segment_rows.h"
#include "sync/app_usage.h"
#include "sync/screenshot_upload.h"
#include "sync/segment_upload.h"
#include "sync_fixture.h"

namespace agent::sync {
namespace {

class DamagedQueueTest : public test::SyncFixture {
 protected:
  std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(DamagedQueueTest, UnreadableSegmentsAreSetAsideAndTheGoodOnesDrain) {
  // Older than every good row, and more of them than a batch holds.
  const std::pair<const char*, const char*> bad_rows[] = {
      {"'bad-time'", "started_at: expected INTEGER, found TEXT"},
      {"'bad-billable'", "billable: expected INTEGER, found REAL"},
      {"'bad-title'", "window_title: expected TEXT, found BLOB"},
      {"NULL", "id: expected TEXT, found NULL"},
  };
  const char* values[] = {
      "'bad-time', 'yesterday', 2, 1, NULL, 0, 1",
      "'bad-billable', 1, 2, 1, NULL, 0.5, 2",
      "'bad-title', 1, 2, 1, X'00', 0, 3",
      "NULL, 1, 2, 1, NULL, 0, 4",
  };
  for (const char* v : values) {
    db.exec(std::string("INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, "
                        "window_title,"
                        " billable, created_at, workspace_id) VALUES (") +
            v + ", 'ws-1')");
  }
  for (int i = 0; i < 3; ++i) {
    db.prepare(
          "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id, "
          "created_at)"
          " VALUES (?1, 1767258000, 1767258060, 60, 'ws-1', ?2)")
        .bind(1, "good-" + std::to_string(i))
        .bind(2, std::int64_t{100 + i})
        .run();
  }
  context.batch_size = 2;

  auto first = drain_pending_segments(db, context);
  EXPECT_EQ(first.uploaded, 2u);
  EXPECT_EQ(first.pending, 5u);
  auto second = drain_pending_segments(db, context);
  EXPECT_EQ(second.uploaded, 1u);
  EXPECT_EQ(second.failed, 0u);
  // The set-aside rows are still queued and still counted.
  EXPECT_EQ(second.pending, 4u);
  EXPECT_EQ(queue::count_pending_segments(db, "ws-1"), 4u);
  // Nothing readable is left: the next drain sends nothing and warns no more.
  auto third = drain_pending_segments(db, context);
  EXPECT_EQ(third.uploaded, 0u);
  EXPECT_EQ(third.pending, 4u);

  auto sent = service.requests_to("POST /time-entries");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sent[i].json().at("sourceRef"), "good-" + std::to_string(i));
  const std::string log = log_text();
  EXPECT_EQ(occurrences(log, "setting aside unreadable pending_segments row "), 4u) << log;
  for (const auto& [id, reason] : bad_rows) {
    std::string name = id[0] == '\'' ? std::string(id + 1, std::strlen(id) - 2) : "(NULL)";
    EXPECT_NE(log.find("WARN  pelmitrax_desktop_agent_lib::sync] setting aside unreadable "
                       "pending_segments row " +
                       name + ": column " + reason + "\n"),
              std::string::npos)
        << name;
  }
}

// Random bytes over the first page of one queue table's rows, as a failing disk or a stray
// write would leave them; start-up still opens the file.
TEST_F(DamagedQueueTest, ADamagedPageIsNamedInTheStagesError) {
  const std::string title(200, 'x');
  struct Case {
    const char* table;
    const char* context;
    const char* insert;  // ?1 = a row number, ?2 = a long text
    std::function<void(queue::LocalBuffer&)> stage;
  };
  const Case cases[] = {
      {"pending_segments", "reading pending segments",
       "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, window_title, "
       "workspace_id,"
       " created_at) VALUES ('s' || ?1, 1767258000, 1767258060, 60, ?2, 'ws-1', ?1)",
       [&](queue::LocalBuffer& b) { drain_pending_segments(b.connection, context); }},
      {"pending_app_usage", "reading pending app usage",
       "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
       "app_name,"
       " window_title, created_at) VALUES ('u' || ?1, 'ws-1', 'k' || ?1, 1767258000, 1767258060, "
       "'Editor', ?2, ?1)",
       [&](queue::LocalBuffer& b) { drain_pending_app_usage(b.connection, context); }},
      {"pending_screenshots", "reading pending screenshots",
       "INSERT INTO pending_screenshots (id, workspace_id, captured_at, monitor_index, width_px, "
       "height_px,"
       " file_format, file_path, file_size_bytes, created_at) VALUES ('p' || ?1, 'ws-1', "
       "1767258000, 0, 24, 16,"
       " 'jpeg', ?2, 10, ?1)",
       [&](queue::LocalBuffer& b) { drain_pending_screenshots(b, context); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    agent::test::TempDir damaged;
    std::int64_t root = 0, page_size = 0;
    {
      auto writer = queue::open_local_buffer(damaged.path());
      queue::Transaction tx(writer);
      for (int i = 0; i < 300; ++i) writer.prepare(c.insert).bind(1, i).bind(2, title).run();
      tx.commit();
      auto st = writer.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
      st.bind(1, c.table);
      ASSERT_TRUE(st.step());
      root = st.column_int64(0);
      auto ps = writer.prepare("PRAGMA page_size");
      ps.step();
      page_size = ps.column_int64(0);
    }
    {
      std::mt19937 random(15);
      std::string noise(static_cast<std::size_t>(page_size), '\0');
      for (auto& ch : noise) ch = static_cast<char>(random());
      std::fstream file(damaged / "agent.db", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp((root - 1) * page_size);
      file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
      ASSERT_TRUE(file.good());
    }
    queue::LocalBuffer buffer{queue::open_local_buffer(damaged.path()), damaged / "screenshots"};
    try {
      c.stage(buffer);
      FAIL() << "the damaged page was read";
    } catch (const std::exception& e) {
      EXPECT_EQ(outermost_message(e),
                std::string(c.context) +
                    ": the queue database agent.db is damaged (database disk image is malformed)");
    }
  }
  EXPECT_EQ(service.connections(), 0u);
}

}  // namespace
}  // namespace agent::sync
