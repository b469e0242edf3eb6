// The JPEG files: their header fields, tables and failures, read back from the bytes.
#include "screenshot/jpeg_encode.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "screenshot/capture_encode.h"

namespace agent::screenshot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// T.81 (JPEG) Annex K.1 example tables in natural (row by row) order.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th coefficient in zig-zag order.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Segment {
  std::uint8_t marker;
  Bytes body;  // without the length field
};

// The marker segments before the entropy-coded data, and whether the file ends with EOI.
std::vector<Segment> header_segments(const Bytes& f, bool* ends_with_eoi) {
  std::vector<Segment> out;
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) throw std::runtime_error("no SOI");
  std::size_t p = 2;
  while (p + 4 <= f.size()) {
    if (f[p] != 0xFF) throw std::runtime_error("marker expected");
    const std::uint8_t m = f[p + 1];
    const std::size_t len = (f[p + 2] << 8) | f[p + 3];
    out.push_back({m, Bytes(f.begin() + p + 4, f.begin() + p + 2 + len)});
    p += 2 + len;
    if (m == 0xDA) break;
  }
  *ends_with_eoi = f.size() >= 2 && f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9;
  return out;
}

x11::RgbaImage gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  x11::RgbaImage img{w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7), p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x + y), p[3] = alpha;
    }
  return img;
}

std::vector<int> expected_table(const int* base, int quality) {
  const int q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  std::vector<int> zz(64);
  for (int k = 0; k < 64; ++k) {
    int v = (base[kZigzag[k]] * scale + 50) / 100;
    zz[k] = v < 1 ? 1 : (v > 255 ? 255 : v);
  }
  return zz;
}

TEST(JpegEncode, WritesJfif102HeaderWithUnitlessDensityAndNoOtherMarkers) {
  const auto img = gradient(33, 17);
  bool eoi = false;
  const auto segs = header_segments(encode_jpeg_rgba(img.rgba.data(), 33, 17, 70), &eoi);
  EXPECT_TRUE(eoi);
  ASSERT_FALSE(segs.empty());
  ASSERT_EQ(segs[0].marker, 0xE0);
  EXPECT_EQ(segs[0].body, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  std::vector<std::uint8_t> order;
  for (const auto& s : segs) order.push_back(s.marker);
  // APP0, two quantisation tables, baseline frame, four Huffman tables, scan: no restart
  // interval (DRI), no Adobe or other application marker.
  EXPECT_EQ(order,
            (std::vector<std::uint8_t>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
}

TEST(JpegEncode, FrameIsThreeComponentsWithoutSubsampling) {
  const auto img = gradient(300, 2);
  bool eoi = false;
  const auto segs = header_segments(encode_jpeg_rgba(img.rgba.data(), 300, 2, 70), &eoi);
  for (const auto& s : segs) {
    if (s.marker == 0xC0) {
      EXPECT_EQ(s.body, (Bytes{8, 0, 2, 1, 44, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
    }
    if (s.marker == 0xDA) {
      EXPECT_EQ(s.body, (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    }
  }
}

TEST(JpegEncode, QuantisationTablesFollowTheQualityScale) {
  const auto img = gradient(8, 8);
  for (int quality : {0, 1, 25, 50, 70, 100, 255}) {
    bool eoi = false;
    const auto segs = header_segments(
        encode_jpeg_rgba(img.rgba.data(), 8, 8, static_cast<std::uint8_t>(quality)), &eoi);
    std::map<int, std::vector<int>> tables;
    for (const auto& s : segs) {
      if (s.marker != 0xDB) continue;
      ASSERT_EQ(s.body.size(), 65u);
      ASSERT_EQ(s.body[0] >> 4, 0) << "8-bit precision";
      tables[s.body[0] & 15] = std::vector<int>(s.body.begin() + 1, s.body.end());
    }
    EXPECT_EQ(tables[0], expected_table(kLuma, quality)) << quality;
    EXPECT_EQ(tables[1], expected_table(kChroma, quality)) << quality;
  }
  // The documented corner values: 70 turns the base 16 into 10; 0 is quality 1; 255 is 100.
  EXPECT_EQ(expected_table(kLuma, 70)[0], 10);
  EXPECT_EQ(expected_table(kLuma, 0), std::vector<int>(64, 255));
  EXPECT_EQ(expected_table(kLuma, 255), std::vector<int>(64, 1));
}

TEST(JpegEncode, UsesTheAnnexKHuffmanTables) {
  const auto img = gradient(16, 16);
  bool eoi = false;
  const auto segs = header_segments(encode_jpeg_rgba(img.rgba.data(), 16, 16, 70), &eoi);
  // Class/id byte, then the 16 code-length counts of each standard table.
  const std::map<int, Bytes> counts = {{0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
                                       {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
                                       {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
                                       {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}}};
  int seen = 0;
  for (const auto& s : segs) {
    if (s.marker != 0xC4) continue;
    ASSERT_TRUE(counts.count(s.body[0])) << int(s.body[0]);
    EXPECT_EQ(Bytes(s.body.begin() + 1, s.body.begin() + 17), counts.at(s.body[0]));
    ++seen;
  }
  EXPECT_EQ(seen, 4);
}

TEST(JpegEncode, DecodesBackToTheSameSizeAndColour) {
  x11::RgbaImage img{9, 11, Bytes(9 * 11 * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = 250, img.rgba[i + 1] = 20, img.rgba[i + 2] = 30, img.rgba[i + 3] = 0;
  }
  Bytes file = encode_jpeg_rgba(img.rgba.data(), 9, 11, 90);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  EXPECT_EQ(d.output_width, 9u);
  EXPECT_EQ(d.output_height, 11u);
  Bytes row(9 * 3);
  JSAMPROW rp = row.data();
  jpeg_read_scanlines(&d, &rp, 1);
  EXPECT_NEAR(row[0], 250, 3);
  EXPECT_NEAR(row[1], 20, 3);
  EXPECT_NEAR(row[2], 30, 3);
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// The same settings through libjpeg's plain RGB input, fed a copy without alpha.
Bytes encode_rgb_copy(const x11::RgbaImage& img, int quality) {
  Bytes rgb;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4)
    rgb.insert(rgb.end(), &img.rgba[i], &img.rgba[i] + 3);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.JFIF_minor_version = 2;
  for (int k = 0; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + std::size_t{c.next_scanline} * img.width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes file(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return file;
}

TEST(JpegEncode, SkippingAlphaInTheConverterEqualsEncodingAnRgbCopy) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{37u, 23u}, std::pair{200u, 9u}}) {
    const auto img = gradient(w, h, 17);
    EXPECT_EQ(encode_jpeg_rgba(img.rgba.data(), w, h, 70), encode_rgb_copy(img, 70))
        << w << "x" << h;
  }
}

TEST(BlurAndEncode, AlphaNeverReachesTheFile) {
  for (bool blur : {false, true}) {
    const auto opaque = gradient(40, 30, 255);
    auto varied = gradient(40, 30, 0);
    for (std::size_t i = 3; i < varied.rgba.size(); i += 4)
      varied.rgba[i] = static_cast<std::uint8_t>(i * 31);
    EXPECT_EQ(blur_and_encode(opaque, 70, blur), blur_and_encode(varied, 70, blur)) << blur;
  }
}

TEST(BlurAndEncode, BlurChangesTheFile) {
  const auto img = gradient(64, 64);
  EXPECT_NE(blur_and_encode(img, 70, false), blur_and_encode(img, 70, true));
}

TEST(BlurAndEncode, OnePixelEncodes) {
  for (bool blur : {false, true}) EXPECT_FALSE(blur_and_encode(gradient(1, 1), 70, blur).empty());
}

std::string failure_of(const x11::RgbaImage& img, bool blur) {
  try {
    blur_and_encode(img, 70, blur);
  } catch (const std::exception& e) {
    return outermost_message(e);
  }
  return "no failure";
}

TEST(BlurAndEncode, FailuresNameTheirCause) {
  struct Case {
    x11::RgbaImage img;
    bool blur;
    std::string message;
  };
  const Case cases[] = {
      {{0, 5, {}}, false, "JPEG encode failed"},
      {{0, 5, {}}, true, "JPEG encode failed"},
      {{7, 0, {}}, true, "JPEG encode failed"},
      {{70000, 1, Bytes(70000 * 4)}, false, "JPEG encode failed"},
      {{4, 4, Bytes(60)}, true, "RGBA buffer does not match 4x4"},
      {{4, 4, Bytes(60)}, false, "RGBA buffer size mismatch (expected 64, got 60)"},
      {{4, 4, Bytes(68)}, false, "RGBA buffer size mismatch (expected 64, got 68)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.img, c.blur), c.message) << c.img.width;
  // With blur a longer buffer is cut to the image: the blurred copy has the exact size.
  EXPECT_EQ(failure_of({4, 4, Bytes(68)}, true), "no failure");
}

class ScriptedCapture : public x11::ScreenCapture {
 public:
  std::vector<x11::Monitor> monitors() override { return {}; }
  x11::RgbaImage capture(const x11::Monitor& m) override {
    if (m.name == "broken") throw Error("BadMatch");
    return gradient(m.width, m.height);
  }
};

TEST(EncodeCaptureJpeg, FillsTheScreenshotFromMonitorAndArguments) {
  ScriptedCapture capture;
  const auto when = time_text::TimePoint(std::chrono::seconds(1700000000));
  const auto shot = encode_capture_jpeg(capture, {"DP-1", true, 0, 0, 20, 10}, 3, 70, true, when);
  EXPECT_EQ(shot.monitor_name, "DP-1");
  EXPECT_EQ(shot.monitor_index, 3u);
  EXPECT_EQ(shot.width_px, 20u);
  EXPECT_EQ(shot.height_px, 10u);
  EXPECT_TRUE(shot.blurred);
  EXPECT_EQ(shot.captured_at, when);
  EXPECT_EQ(shot.jpeg, blur_and_encode(gradient(20, 10), 70, true));
}

TEST(EncodeCaptureJpeg, CaptureFailureCarriesTheComponentErrorBeneath) {
  ScriptedCapture capture;
  try {
    encode_capture_jpeg(capture, {"broken", false, 0, 0, 5, 5}, 0, 70, false, {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(outermost_message(e), "failed to capture monitor");
    EXPECT_EQ(error_chain(e), "failed to capture monitor: BadMatch");
  }
}

}  // namespace
}  // namespace agent::screenshot
