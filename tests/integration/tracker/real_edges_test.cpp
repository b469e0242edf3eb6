// The loop with its real edges except the clock: the policy from the fake service over HTTP,
// the monitors and pixels from the harness's Xvfb and from private screens of other depths.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <array>
#include <cstdlib>

#include "app/tracking_wiring.h"
#include "fake_service/fake_service.h"
#include "loop_fixture.h"
#include "support/x_fixture.h"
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

// The pixel at (x, y) of a JPEG file, decoded.
std::array<int, 3> jpeg_pixel(const std::string& file, std::uint32_t x, std::uint32_t y) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<unsigned char> row(std::size_t{d.output_width} * 3);
  for (std::uint32_t i = 0; i <= y; ++i) {
    unsigned char* rp = row.data();
    jpeg_read_scanlines(&d, &rp, 1);
  }
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
}

// The agent's own capture on 16-bit and 30-bit screens: each tick queues the screen, in its
// colours, and nothing is logged as failed.
TEST_F(LoopFixture, ScreensOfDepth16And30AreQueuedInTheirColours) {
  for (int depth : {16, 30}) {
    agent::test::PrivateXServer server(depth);
    agent::test::FakeWindowManager wm;
    wm.paint_root(0xFF8000);
    ScreenshotParts s = parts();
    s.capture = app::agent_screenshot_parts().capture;
    for (bool all_monitors : {true, false}) {
      clear_log();
      reads = {config(true, 60, all_monitors)};
      stop = rt::StopSignal::create(false);
      ticks = 1;
      screenshot_loop(args(), s);
      EXPECT_EQ(log_count("captured 1 monitor(s)"), 1) << depth << "\n" << log_text();
      EXPECT_EQ(log_count("WARN"), 0) << depth << "\n" << log_text();
    }
    auto lock = buffer->lock();
    auto st =
        lock->connection.prepare("SELECT file_path, width_px, height_px FROM pending_screenshots");
    int rows = 0;
    while (st.step()) {
      ++rows;
      EXPECT_EQ(st.column_int64(1), 640);
      EXPECT_EQ(st.column_int64(2), 480);
      const auto rgb = jpeg_pixel(agent::test::read_file(st.column_text(0)), 320, 240);
      // Full intensity stays full; 0x80 within a 6-bit step plus the JPEG's rounding.
      EXPECT_NEAR(rgb[0], 255, 3) << depth;
      EXPECT_NEAR(rgb[1], 128, 8) << depth;
      EXPECT_NEAR(rgb[2], 0, 3) << depth;
    }
    EXPECT_EQ(rows, 2) << depth;
    lock->connection.exec("DELETE FROM pending_screenshots");
  }
}

// A palette screen: the warnings name its pixel format, and no permission problem is guessed,
// since the server refused nothing.
TEST_F(LoopFixture, APaletteScreenIsNamedAndNotTakenForAPermissionProblem) {
  agent::test::PrivateXServer server(8);
  ScreenshotParts s = parts();
  s.capture = app::agent_screenshot_parts().capture;
  const std::string format = "unsupported pixel format: depth 8, 8 bits per pixel\n";
  reads = {config(true, 60, true)};
  ticks = 1;
  screenshot_loop(args(), s);
  EXPECT_EQ(log_count("WARN  pelmitrax_desktop_agent_lib::screenshot] screenshot: failed to "
                      "capture monitor #0 ("),
            1)
      << log_text();
  EXPECT_EQ(log_count("): failed to capture monitor: " + format), 1) << log_text();
  EXPECT_EQ(log_count("WARN  pelmitrax_desktop_agent_lib::tracker] screenshot loop: capture "
                      "failed: all monitor captures failed\n"),
            1)
      << log_text();
  EXPECT_EQ(log_count("likely permission denied"), 0) << log_text();

  clear_log();
  reads = {config(true, 60, false)};
  stop = rt::StopSignal::create(false);
  ticks = 1;
  screenshot_loop(args(), s);
  EXPECT_EQ(log_count("WARN  pelmitrax_desktop_agent_lib::tracker] screenshot loop: capture "
                      "failed: failed to capture monitor: " +
                      format),
            1)
      << log_text();
  EXPECT_EQ(log_count("likely permission denied"), 0) << log_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);
}

}  // namespace
}  // namespace agent::tracker::testing
