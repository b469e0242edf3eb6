#include "screenshot/blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

// Every output sample is the sum of its 77 products taken in tap order, exactly as a plain
// scalar loop would compute it: the vector code only runs many samples side by side. The file
// is built without floating-point contraction so no multiply-add is fused.

namespace agent::screenshot {
namespace {

using V16f = float __attribute__((vector_size(64)));
using V16i = std::int32_t __attribute__((vector_size(64)));
using V16u8 = std::uint8_t __attribute__((vector_size(16)));

constexpr std::size_t kLanes = 16;
// Columns of one band: the ring of 77 horizontally filtered rows of a band stays in L2.
constexpr std::size_t kBandPixels = 256;

#define AGENT_BLUR_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))

inline V16f load16(const float* p) {
  V16f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(float* p, V16f v) { std::memcpy(p, &v, sizeof v); }

// out[j] = sum over i in tap order of k[i] * src[i][j], for j in [0, n).
AGENT_BLUR_CLONES
void convolve(const float* const* src, const float* k, float* out, std::size_t n) {
  std::size_t j = 0;
  // Eight independent sums per step hide the latency of the additions.
  for (; j + 8 * kLanes <= n; j += 8 * kLanes) {
    V16f a[8] = {};
    for (std::size_t i = 0; i < kBlurTaps; ++i) {
      const float* p = src[i] + j;
      const V16f w = V16f{} + k[i];
      for (std::size_t m = 0; m < 8; ++m) a[m] += w * load16(p + m * kLanes);
    }
    for (std::size_t m = 0; m < 8; ++m) store16(out + j + m * kLanes, a[m]);
  }
  for (; j + kLanes <= n; j += kLanes) {
    V16f a = {};
    for (std::size_t i = 0; i < kBlurTaps; ++i) a += (V16f{} + k[i]) * load16(src[i] + j);
    store16(out + j, a);
  }
  for (; j < n; ++j) {
    float a = 0.0f;
    for (std::size_t i = 0; i < kBlurTaps; ++i) a += k[i] * src[i][j];
    out[j] = a;
  }
}

// Round half away from zero into 0..255. For v >= 0, v - trunc(v) is exact, so comparing it
// with 0.5 gives the same result as std::round; negative values clamp to 0 either way.
inline std::uint8_t round_sample(float v) {
  const std::int32_t t = static_cast<std::int32_t>(v);
  const std::int32_t r = t + ((v - static_cast<float>(t)) >= 0.5f ? 1 : 0);
  return static_cast<std::uint8_t>(std::clamp(r, 0, 255));
}

AGENT_BLUR_CLONES
void round_to_bytes(const float* in, std::uint8_t* out, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const V16f v = load16(in + j);
    V16i t = __builtin_convertvector(v, V16i);
    const V16f frac = v - __builtin_convertvector(t, V16f);
    t -= (frac >= 0.5f);  // a true comparison is -1 in every bit
    const V16i zero = {}, top = V16i{} + 255;
    t = t < zero ? zero : t;
    t = t > top ? top : t;
    const V16u8 bytes = __builtin_convertvector(t, V16u8);
    std::memcpy(out + j, &bytes, sizeof bytes);
  }
  for (; j < n; ++j) out[j] = round_sample(in[j]);
}

std::array<float, kBlurTaps> make_kernel() {
  std::array<float, kBlurTaps> k{};
  const float norm = std::sqrt(2.0f * std::numbers::pi_v<float>) * SCREENSHOT_BLUR_SIGMA;
  float sum = 0.0f;
  for (std::size_t i = 0; i < kBlurTaps; ++i) {
    const float x = (static_cast<float>(i) - static_cast<float>(kBlurRadius)) / SCREENSHOT_BLUR_SIGMA;
    k[i] = std::exp(-0.5f * x * x) / norm;
    sum += k[i];
  }
  const float scale = 1.0f / sum;
  for (float& w : k) w *= scale;
  return k;
}

}  // namespace

const std::array<float, kBlurTaps>& blur_kernel() {
  static const std::array<float, kBlurTaps> kernel = make_kernel();
  return kernel;
}

std::vector<std::uint8_t> gaussian_blur_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                             std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const float* k = blur_kernel().data();
  const std::size_t w = width, h = height;
  const std::size_t row_bytes = w * 4;
  const std::size_t band_floats = kBandPixels * 4;
  const auto r = static_cast<std::ptrdiff_t>(kBlurRadius);

  std::vector<std::uint8_t> out(w * h * 4);
  // Working memory is a few hundred KiB whatever the image size: one padded source row of a
  // band, a ring of the 77 filtered rows the vertical pass needs, and one output row.
  std::vector<float> padded((kBandPixels + kBlurTaps - 1) * 4);
  std::vector<float> ring(kBlurTaps * band_floats);
  std::vector<float> row_out(band_floats);
  const float* src[kBlurTaps];

  for (std::size_t x0 = 0; x0 < w; x0 += kBandPixels) {
    const std::size_t bw = std::min(kBandPixels, w - x0);
    const std::size_t n = bw * 4;

    // Source pixels [x0 - 38, x0 + bw + 38) of the band, clamped to the row: those inside the
    // row are converted in one run, the ones past either edge copy the edge pixel.
    const auto first = static_cast<std::ptrdiff_t>(x0) - r;
    const std::size_t span = bw + kBlurTaps - 1;
    const std::size_t inside_begin = first < 0 ? static_cast<std::size_t>(-first) : 0;
    const std::size_t inside_end =
        std::min(span, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(w) - first));

    auto horizontal = [&](std::size_t y) {
      const std::uint8_t* row = rgba + y * row_bytes;
      float* dst = padded.data();
      for (std::size_t p = 0; p < inside_begin; ++p)
        for (std::size_t c = 0; c < 4; ++c) dst[p * 4 + c] = row[c];
      const std::uint8_t* run = row + static_cast<std::size_t>(first + static_cast<std::ptrdiff_t>(inside_begin)) * 4;
      float* run_dst = dst + inside_begin * 4;
      const std::size_t run_len = (inside_end - inside_begin) * 4;
      for (std::size_t i = 0; i < run_len; ++i) run_dst[i] = run[i];
      const std::uint8_t* last_px = row + (w - 1) * 4;
      for (std::size_t p = inside_end; p < span; ++p)
        for (std::size_t c = 0; c < 4; ++c) dst[p * 4 + c] = last_px[c];
      for (std::size_t i = 0; i < kBlurTaps; ++i) src[i] = padded.data() + i * 4;
      convolve(src, k, ring.data() + (y % kBlurTaps) * band_floats, n);
    };

    std::size_t next_row = 0;
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t last = std::min(h - 1, y + kBlurRadius);
      while (next_row <= last) horizontal(next_row++);
      for (std::size_t i = 0; i < kBlurTaps; ++i) {
        const auto sy = std::clamp<std::ptrdiff_t>(
            static_cast<std::ptrdiff_t>(y + i) - r, 0, static_cast<std::ptrdiff_t>(h) - 1);
        src[i] = ring.data() + (static_cast<std::size_t>(sy) % kBlurTaps) * band_floats;
      }
      convolve(src, k, row_out.data(), n);
      round_to_bytes(row_out.data(), out.data() + y * row_bytes + x0 * 4, n);
    }
  }
  return out;
}

}  // namespace agent::screenshot
