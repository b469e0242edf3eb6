// The real agent on X screens of other depths than 24. A 16-bit RGB565 screen (a real set-up
// on older and embedded hardware) must give screenshots in its colours, and a palette screen,
// which the agent cannot turn into RGB, must say so in its log instead of guessing at a
// permission problem. The agent is paired, started minimised and its run started from the tray.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/agent_launch.h"
#include "support/base64.h"
#include "support/dbus_fakes.h"
#include "support/pairing.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_fixture.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-000000000001";

// The pixel at the centre of a JPEG file, decoded.
std::array<int, 3> jpeg_centre(const std::string& file) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<unsigned char> row(std::size_t{d.output_width} * 3);
  const unsigned y = d.output_height / 2, x = d.output_width / 2;
  for (unsigned i = 0; i <= y; ++i) {
    unsigned char* rp = row.data();
    jpeg_read_scanlines(&d, &rp, 1);
  }
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
}

class OtherDepths : public ::testing::Test {
 protected:
  // A screen of that depth filled with orange, the service's policy asking for a screenshot a
  // minute, and the agent tracking; its diagnostic log goes to a file the test can read.
  void start(int depth) {
    x_ = std::make_unique<PrivateXServer>(depth);
    FakeWindowManager wm;
    wm.paint_root(0xFF8000);
    service_.set_reply("GET /screenshots/agent-config",
                       fake::Reply::json(200, {{"enabled", true},
                                               {"intervalSeconds", 60},
                                               {"jpegQuality", 90},
                                               {"captureAllMonitors", true},
                                               {"onlyWhileTimerRunning", true},
                                               {"blur", false}}));
    json settings = paired_settings(service_.base_url(), kWorkspace);
    settings["sync_interval_seconds"] = 10;
    settings["language"] = "en";
    ProcessResult r = pair_agent(home_, settings, env(), "pmx_depth_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    agent_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --minimised 2>\"$1\"", AGENT_BINARY,
                                 log_file().string()},
        env());
    ASSERT_TRUE(wait_until([&] { return menu_ready(); }, 30s)) << log();
    dbusmenu_click(bus_.address(), menu_bus_name_, menu_path_, menu_ids_.at("Start tracking"));
    ASSERT_TRUE(wait_until(
        [&] { return !service_.requests_to("GET /screenshots/agent-config").empty(); }, 30s))
        << log();
  }

  void TearDown() override {
    if (!agent_) return;
    if (menu_ids_.count("Quit Pelmitrax"))
      dbusmenu_click(bus_.address(), menu_bus_name_, menu_path_, menu_ids_.at("Quit Pelmitrax"));
    ProcessResult r = agent_->wait(30s);
    EXPECT_FALSE(r.timed_out) << log();
  }

  EnvChanges env() const {
    EnvChanges e = agent_home_env(bus_, home_, x_->display());
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);
    return e;
  }
  std::filesystem::path log_file() const { return home_ / "agent.log"; }
  std::string log() const {
    try {
      return read_file(log_file());
    } catch (const std::exception&) {
      return "";
    }
  }

  bool menu_ready() {
    for (const auto& item : host_.items()) {
      menu_bus_name_ = item.bus_name;
      menu_path_ = tray_menu_path(bus_.address(), item);
      menu_ids_.clear();
      for (const auto& e : dbusmenu_entries(bus_.address(), menu_bus_name_, menu_path_))
        menu_ids_[e.label] = e.id;
      if (menu_ids_.count("Start tracking") && menu_ids_.count("Quit Pelmitrax")) return true;
    }
    return false;
  }

  TempDir home_;
  PrivateBus bus_{true};
  FakeTrayHost host_{bus_.address()};
  std::unique_ptr<PrivateXServer> x_;
  fake::FakeService service_;
  std::unique_ptr<Process> agent_;
  std::string menu_bus_name_, menu_path_;
  std::map<std::string, int> menu_ids_;
};

TEST_F(OtherDepths, ASixteenBitScreensScreenshotReachesTheServiceInItsColours) {
  ASSERT_NO_FATAL_FAILURE(start(16));
  ASSERT_TRUE(service_.wait_for_requests(1, "POST /screenshots/upload", 150s)) << log();
  const json shot = service_.requests_to("POST /screenshots/upload").at(0).json();
  EXPECT_EQ(shot["widthPx"], 640);
  EXPECT_EQ(shot["heightPx"], 480);
  const std::array<int, 3> rgb = jpeg_centre(base64_decode(shot.value("dataBase64", "")));
  // Full red stays 255; 0x80 comes back within a 6-bit step and the JPEG's rounding.
  EXPECT_NEAR(rgb[0], 255, 3);
  EXPECT_NEAR(rgb[1], 128, 8);
  EXPECT_NEAR(rgb[2], 0, 3);
  EXPECT_EQ(log().find("failed to capture monitor"), std::string::npos) << log();
}

TEST_F(OtherDepths, APaletteScreenIsReportedByItsPixelFormat) {
  ASSERT_NO_FATAL_FAILURE(start(8));
  ASSERT_TRUE(wait_until(
      [&] {
        return log().find("screenshot loop: capture failed: all monitor captures failed\n") !=
               std::string::npos;
      },
      150s))
      << log();
  const std::string text = log();
  EXPECT_NE(text.find("screenshot: failed to capture monitor #0 ("), std::string::npos) << text;
  EXPECT_NE(text.find("): failed to capture monitor: unsupported pixel format: depth 8, 8 bits "
                      "per pixel\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("likely permission denied"), std::string::npos) << text;
  EXPECT_TRUE(service_.requests_to("POST /screenshots/upload").empty());
}

}  // namespace
}  // namespace agent::test
