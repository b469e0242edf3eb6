// A real agent.db in a throwaway folder, the fake service on loopback, and a SyncContext
// pointing at it; plus a captured diagnostic log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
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

// The fixture's agent.db as the queue an upload loop runs on (screenshots under "shots"), with
// the tracker state and the stop signal the loop is given.
class UploadLoopFixture : public SyncFixture {
 protected:
  std::shared_ptr<rt::Guarded<queue::LocalBuffer>> buffer =
      std::make_shared<rt::Guarded<queue::LocalBuffer>>(
          queue::LocalBuffer{std::move(db), dir.path() / "shots"});
  std::shared_ptr<rt::Guarded<tracker::TrackerState>> state =
      std::make_shared<rt::Guarded<tracker::TrackerState>>();
  std::shared_ptr<rt::StopSignal> stop = rt::StopSignal::create(false);
};

}  // namespace agent::sync::test
