// The loop with its real edges except the clock: the policy from the fake service over HTTP,
// the monitors and pixels from the harness's Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/tracking_wiring.h"
#include "fake_service/fake_service.h"
#include "loop_fixture.h"
#include "sync/screenshot_upload.h"

namespace agent::tracker::testing {
namespace {

TEST_F(LoopFixture, ServicePolicyAndXvfbCaptureQueueABlurredJpegThatTheUploadStageSends) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-env)";
  agent::test::NoProxyEnv no_proxy;
  fake::FakeService service;
  service.set_reply("GET /screenshots/agent-config",
                    fake::Reply::json(200, {{"enabled", true},
                                            {"intervalSeconds", 90},
                                            {"jpegQuality", 60},
                                            {"captureAllMonitors", false},
                                            {"onlyWhileTimerRunning", true},
                                            {"blur", true}}));
  ScreenshotParts s = app::agent_screenshot_parts();
  s.make_timer = parts().make_timer;
  auto a = args();
  a.sync = tracker::SyncContext{
      service.base_url() + "/", "pmx_secret", "ws-1", std::nullopt, std::chrono::seconds(15), 50};
  ticks = 1;
  screenshot_loop(a, s);

  ASSERT_EQ(service.requests_to("GET /screenshots/agent-config").size(), 1u);
  const auto request = service.requests_to("GET /screenshots/agent-config")[0];
  EXPECT_EQ(request.header("authorization"), "Bearer pmx_secret");
  EXPECT_EQ(request.header("x-workspace-id"), "ws-1");
  EXPECT_EQ(timer_periods, std::vector<std::uint64_t>{90});
  EXPECT_EQ(log_count("captured 1 monitor(s)"), 1) << log_text();
  auto lock = buffer->lock();
  auto st = lock->connection.prepare(
      "SELECT file_path, width_px, height_px, blurred, monitor_index FROM pending_screenshots");
  ASSERT_TRUE(st.step());
  const std::string jpeg = agent::test::read_file(st.column_text(0));
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_GT(st.column_int64(1), 0);
  EXPECT_GT(st.column_int64(2), 0);
  EXPECT_EQ(st.column_int64(3), 1);
  EXPECT_EQ(st.column_int64(4), 0);
  const std::string path = st.column_text(0);
  st = lock->connection.prepare("SELECT id FROM pending_screenshots");
  st.step();
  const std::string id = st.column_text(0);

  // The upload stage takes the queued file from here: sent whole, then row and file gone.
  const tracker::DrainCounts stats = sync::drain_pending_screenshots(*lock, a.sync);
  EXPECT_EQ(stats.uploaded, 1u);
  EXPECT_EQ(stats.pending, 0u);
  const auto uploads = service.requests_to("POST /screenshots/upload");
  ASSERT_EQ(uploads.size(), 1u);
  const auto body = uploads[0].json();
  EXPECT_EQ(body["dataBase64"], sync::base64_encode(jpeg));
  EXPECT_EQ(body["idempotencyKey"], id);
  EXPECT_EQ(body["blurred"], true);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace agent::tracker::testing
