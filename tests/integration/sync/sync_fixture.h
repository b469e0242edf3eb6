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
  std::FILE* log_file = std::tmpfile();

  SyncFixture() { log::init("debug", false, fileno(log_file)); }
  ~SyncFixture() override {
    log::init("off", false, 2);
    std::fclose(log_file);
  }

  std::string log_text() {
    std::fflush(log_file);
    std::string out;
    std::rewind(log_file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_file)) > 0) out.append(buf, n);
    std::fseek(log_file, 0, SEEK_END);
    return out;
  }

  std::int64_t scalar(const std::string& sql) { return agent::test::scalar(db, sql); }
  std::string text(const std::string& sql) { return agent::test::text(db, sql); }
};

}  // namespace agent::sync::test
