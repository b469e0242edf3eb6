// A real agent.db in a throwaway folder, the fake service on loopback, and a SyncContext
// pointing at it; plus a captured diagnostic log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/uuid.h"
#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
#include "support/captured_log.h"
#include "support/sqlite_read.h"
#include "support/temp_dir.h"
#include "tracker/tracker_state.h"

namespace agent::sync::test {

class SyncFixture : public ::testing::Test {
 protected:
  agent::test::NoProxyEnv proxies;
  agent::test::TempDir dir;
  queue::Connection db = queue::open_local_buffer(dir.path());
  fake::FakeService service;
  tracker::SyncContext context{service.base_url() + "/", "pmx_token", "ws-1", std::nullopt,
                               std::chrono::seconds(15), 50};
  agent::test::CapturedLog captured_log;

  std::string log_text() { return captured_log.text(); }

  std::int64_t scalar(const std::string& sql) { return agent::test::scalar(db, sql); }
  std::string text(const std::string& sql) { return agent::test::text(db, sql); }
};

}  // namespace agent::sync::test
