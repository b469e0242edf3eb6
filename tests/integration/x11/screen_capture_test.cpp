// The xcb capture component against the harness's Xvfb screen and private screens of other
// depths, with coloured windows drawn on them so the channel order, the colour precision and
// the monitor's geometry can be checked; and the pixel conversion on layouts no Xvfb here offers.
#include "x11/screen_capture.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "screenshot/capture_encode.h"
#include "support/x_fixture.h"
#include "x11/screen_capture_pixels.h"

namespace agent::x11 {
namespace {

// An override-redirect window filled by the server with one colour (0xRRGGBB), its pixel
// value asked of the server so that it holds on a screen of any depth.
class ColouredWindow {
 public:
  ColouredWindow(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                 std::uint32_t rgb) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto wide = [&](int shift) {
      return static_cast<std::uint16_t>(((rgb >> shift) & 0xFF) * 257);
    };
    xcb_alloc_color_reply_t* colour = xcb_alloc_color_reply(
        c_, xcb_alloc_color(c_, s->default_colormap, wide(16), wide(8), wide(0)), nullptr);
    if (!colour) {
      xcb_disconnect(c_);
      c_ = nullptr;
      return;
    }
    const std::uint32_t pixel = colour->pixel;
    std::free(colour);
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
  }
  ~ColouredWindow() {
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }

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

// Screens of other depths: 16-bit RGB565 and 15-bit pixels, 10 bits per channel, and the usual
// 24-bit screen, each captured through both transports. Each channel must come back within the
// precision of its bits, and full intensity as 255 whatever the bits.
TEST(ScreenCaptureDepths, EveryTrueColourDepthComesBackAsEightBitRgb) {
  struct Case {
    int depth;
    std::array<int, 3> tolerance;  // one step of the channel's bits, in 8-bit units
  };
  const Case cases[] = {{16, {9, 5, 9}}, {15, {9, 9, 9}}, {24, {0, 0, 0}}, {30, {1, 1, 1}}};
  const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF,
                                   0x000000, 0x8040C0, 0x123456};
  for (const Case& c : cases) {
    test::PrivateXServer server(c.depth);
    std::vector<std::unique_ptr<ColouredWindow>> windows;
    for (std::size_t i = 0; i < std::size(colours); ++i) {
      windows.push_back(std::make_unique<ColouredWindow>(static_cast<std::int16_t>(10 + 40 * i), 20,
                                                         30, 30, colours[i]));
      ASSERT_TRUE(windows.back()->ok()) << c.depth;
    }
    for (bool shm : {true, false}) {
      auto capture = make_xcb_screen_capture(shm);
      const Monitor m = capture->monitors().at(0);
      const RgbaImage img = capture->capture(m);
      ASSERT_EQ(img.width, 640u);
      ASSERT_EQ(img.height, 480u);
      ASSERT_EQ(img.rgba.size(), std::size_t{640} * 480 * 4);
      for (std::size_t i = 0; i < std::size(colours); ++i) {
        const std::uint8_t* p = &img.rgba[(std::size_t{35} * 640 + 25 + 40 * i) * 4];
        for (int ch = 0; ch < 3; ++ch) {
          const int want = static_cast<int>((colours[i] >> (16 - 8 * ch)) & 0xFF);
          if (want == 0 || want == 255) {
            EXPECT_EQ(p[ch], want)
                << "depth " << c.depth << " shm " << shm << " colour " << i << " channel " << ch;
          } else {
            EXPECT_NEAR(p[ch], want, c.tolerance[ch])
                << "depth " << c.depth << " shm " << shm << " colour " << i << " channel " << ch;
          }
        }
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

// A palette screen cannot be turned into RGB from the pixels alone: the capture says which
// format it met, and that it is not a refusal by the server.
TEST(ScreenCaptureDepths, APaletteScreenNamesItsFormat) {
  test::PrivateXServer server(8);
  for (bool shm : {true, false}) {
    auto capture = make_xcb_screen_capture(shm);
    const Monitor m = capture->monitors().at(0);
    try {
      capture->capture(m);
      ADD_FAILURE() << "a depth 8 palette screen was captured";
    } catch (const CaptureRefused& e) {
      ADD_FAILURE() << "reported as a refusal: " << e.what();
    } catch (const UnsupportedPixelFormat& e) {
      EXPECT_STREQ(e.what(), "unsupported pixel format: depth 8, 8 bits per pixel");
    }
    try {
      screenshot::encode_capture_jpeg(*capture, m, 0, 70, false, {});
      ADD_FAILURE() << "encoded";
    } catch (const Error& e) {
      EXPECT_EQ(error_chain(e),
                "failed to capture monitor: unsupported pixel format: depth 8, 8 bits per pixel");
    }
  }
}

// Layouts no Xvfb here offers (the other byte order, 24 bits per pixel, padded rows), built by
// hand: every pixel of a 3 x 2 image, so rows, padding and channel order all show.
TEST(PixelConverter, ConvertsEachLayoutRowByRow) {
  using Rgb = std::array<int, 3>;
  struct Case {
    const char* name;
    PixelFormat format;
    std::vector<std::uint8_t> bytes;  // two rows as the server sends them
    std::array<Rgb, 6> want;
  };
  const PixelFormat xrgb{24, 32, 32, true, 0xFF0000, 0x00FF00, 0x0000FF, false};
  const PixelFormat rgb565{16, 16, 32, true, 0xF800, 0x07E0, 0x001F, false};
  PixelFormat rgb565_msb = rgb565;
  rgb565_msb.msb_first = true;
  const PixelFormat rgb30{30, 32, 32, true, 0x3FF00000, 0x000FFC00, 0x000003FF, false};
  PixelFormat xrgb_msb = xrgb;
  xrgb_msb.msb_first = true;
  const PixelFormat packed24{24, 24, 32, true, 0xFF0000, 0x00FF00, 0x0000FF, false};
  const PixelFormat bgr8{8, 8, 8, true, 0x07, 0x38, 0xC0, false};  // 3-3-2, blue on top
  const Case cases[] = {
      {"xrgb8888",
       xrgb,
       {0x00, 0x00, 0xFF, 0, 0x00, 0xFF, 0x00, 0, 0xFF, 0x00, 0x00, 0,  //
        0x56, 0x34, 0x12, 0, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x00, 0x00, 0},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0x12, 0x34, 0x56}, {255, 255, 255}, {0, 0, 0}}},
      // 3 pixels of 2 bytes, each row padded to 8 bytes (junk in the padding).
      {"rgb565 lsb",
       rgb565,
       {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xAA, 0xBB,  //
        0x10, 0x84, 0xFF, 0xFF, 0x00, 0x00, 0xCC, 0xDD},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {132, 130, 132}, {255, 255, 255}, {0, 0, 0}}},
      {"rgb565 msb",
       rgb565_msb,
       {0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F, 0xAA, 0xBB,  //
        0x84, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0xCC, 0xDD},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {132, 130, 132}, {255, 255, 255}, {0, 0, 0}}},
      // 10 bits per channel: 1023 is 255, 512 rounds to 128, 3 to 1 and 1 to 0.
      {"rgb30",
       rgb30,
       {0x00, 0x00, 0xF0, 0x3F, 0x00, 0xFC, 0x0F, 0x00, 0xFF, 0x03, 0x00, 0x00,  //
        0x01, 0x0C, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0x00},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 1, 0}, {255, 255, 255}, {0, 0, 0}}},
      {"xrgb8888 msb",
       xrgb_msb,
       {0, 0xFF, 0x00, 0x00, 0, 0x00, 0xFF, 0x00, 0, 0x00, 0x00, 0xFF,  //
        0, 0x12, 0x34, 0x56, 0, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x00, 0x00},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0x12, 0x34, 0x56}, {255, 255, 255}, {0, 0, 0}}},
      // 3 pixels of 3 bytes: 9 bytes, padded to 12.
      {"packed 24 bits",
       packed24,
       {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xEE, 0xEE, 0xEE,  //
        0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0x12, 0x34, 0x56}, {255, 255, 255}, {0, 0, 0}}},
      {"8-bit true colour",
       bgr8,
       {0x07, 0x38, 0xC0,  //
        0x40, 0xFF, 0x00},
       {Rgb{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 85}, {255, 255, 255}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    const PixelConverter converter(c.format);
    ASSERT_EQ(converter.image_bytes(3, 2), c.bytes.size()) << c.name;
    std::vector<std::uint8_t> out(3 * 2 * 4, 7);
    converter.to_rgba(c.bytes.data(), 3, 2, out.data());
    for (std::size_t i = 0; i < 6; ++i) {
      const Rgb got{out[i * 4], out[i * 4 + 1], out[i * 4 + 2]};
      EXPECT_EQ(got, c.want[i]) << c.name << " pixel " << i;
      EXPECT_EQ(out[i * 4 + 3], 255) << c.name;
    }
  }
}

TEST(PixelConverter, NamesTheFormatsItCannotConvert) {
  struct Case {
    PixelFormat format;
    const char* message;
  };
  const PixelFormat palette{8, 8, 32, false, 0, 0, 0, false};
  PixelFormat nibbles{4, 4, 32, true, 0x1, 0x2, 0xC, false};
  PixelFormat overlapping{24, 32, 32, true, 0xFF0000, 0x01FF00, 0x0000FF, false};
  PixelFormat gapped{24, 32, 32, true, 0xF0F000, 0x000F00, 0x0000FF, false};
  PixelFormat wide{32, 32, 32, true, 0xFFFFF000, 0x00000F00, 0x000000FF, false};
  PixelFormat outside{16, 16, 32, true, 0x1F0000, 0x07E0, 0x001F, false};
  PixelFormat no_format{24, 0, 32, true, 0xFF0000, 0x00FF00, 0x0000FF, false};
  const Case cases[] = {
      {palette, "unsupported pixel format: depth 8, 8 bits per pixel"},
      {nibbles, "unsupported pixel format: depth 4, 4 bits per pixel"},
      {overlapping, "unsupported pixel format: depth 24, 32 bits per pixel"},
      {gapped, "unsupported pixel format: depth 24, 32 bits per pixel"},
      {wide, "unsupported pixel format: depth 32, 32 bits per pixel"},
      {outside, "unsupported pixel format: depth 16, 16 bits per pixel"},
      {no_format, "unsupported pixel format: depth 24, 0 bits per pixel"},
  };
  for (const Case& c : cases) {
    try {
      PixelConverter converter(c.format);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UnsupportedPixelFormat& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace agent::x11
