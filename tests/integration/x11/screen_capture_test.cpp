// The xcb capture component against the harness's Xvfb screen, with a coloured window drawn on
// it so the channel order and the monitor's geometry can be checked.
#include "x11/screen_capture.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "core/error.h"
#include "screenshot/capture_encode.h"

namespace agent::x11 {
namespace {

// An override-redirect window filled by the server with one colour (0xRRGGBB).
class ColouredWindow {
 public:
  ColouredWindow(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                 std::uint32_t rgb) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
  }
  ~ColouredWindow() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

class ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-env)";
  }
};

TEST_F(ScreenCaptureTest, ListsTheXvfbScreenAsOneMonitor) {
  const auto monitors = make_xcb_screen_capture()->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_GT(monitors[0].width, 0u);
  EXPECT_GT(monitors[0].height, 0u);
  // Xvfb marks no output primary; the only monitor stands in as the primary one.
  EXPECT_TRUE(monitors[0].primary);
  // The order and content are stable between reads.
  const auto again = make_xcb_screen_capture()->monitors();
  EXPECT_EQ(again[0].name, monitors[0].name);
  EXPECT_EQ(again[0].primary, monitors[0].primary);
}

TEST_F(ScreenCaptureTest, CapturesTheScreenAsOpaqueRgbaInBothTransports) {
  ColouredWindow window(100, 50, 40, 30, 0xFF8010);
  ASSERT_TRUE(window.ok());
  for (bool shm : {true, false}) {
    auto capture = make_xcb_screen_capture(shm);
    const Monitor m = capture->monitors().at(0);
    const RgbaImage img = capture->capture(m);
    ASSERT_EQ(img.width, m.width);
    ASSERT_EQ(img.height, m.height);
    ASSERT_EQ(img.rgba.size(), std::size_t{img.width} * img.height * 4);
    auto px = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = &img.rgba[(std::size_t{y} * img.width + x) * 4];
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(100, 50), (std::array<int, 4>{0xFF, 0x80, 0x10, 255})) << shm;
    EXPECT_EQ(px(139, 79), (std::array<int, 4>{0xFF, 0x80, 0x10, 255})) << shm;
    EXPECT_NE(px(140, 80), px(139, 79)) << shm;
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) ASSERT_EQ(img.rgba[i], 255);
  }
}

TEST_F(ScreenCaptureTest, CapturesOnlyTheMonitorsArea) {
  ColouredWindow window(300, 200, 10, 10, 0x00FF00);
  ASSERT_TRUE(window.ok());
  // A monitor at (295, 195) of 20 x 20: the window sits at (5, 5) in its picture.
  const RgbaImage img = make_xcb_screen_capture()->capture({"part", false, 295, 195, 20, 20});
  ASSERT_EQ(img.width, 20u);
  ASSERT_EQ(img.height, 20u);
  const std::uint8_t* inside = &img.rgba[(5 * 20 + 5) * 4];
  EXPECT_EQ(inside[0], 0);
  EXPECT_EQ(inside[1], 255);
  EXPECT_EQ(inside[2], 0);
}

TEST_F(ScreenCaptureTest, AMonitorOutsideTheScreenFails) {
  EXPECT_THROW(make_xcb_screen_capture()->capture({"gone", false, 100000, 0, 10, 10}), Error);
}

TEST_F(ScreenCaptureTest, EncodesARealCaptureAsJpeg) {
  auto capture = make_xcb_screen_capture();
  const Monitor m = capture->monitors().at(0);
  const auto shot = screenshot::encode_capture_jpeg(*capture, m, 0, 70, true, {});
  EXPECT_EQ(shot.width_px, m.width);
  EXPECT_EQ(shot.height_px, m.height);
  ASSERT_GT(shot.jpeg.size(), 4u);
  EXPECT_EQ(shot.jpeg[0], 0xFF);
  EXPECT_EQ(shot.jpeg[1], 0xD8);
}

}  // namespace
}  // namespace agent::x11
