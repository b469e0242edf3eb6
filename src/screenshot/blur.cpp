#include "screenshot/blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

// Every output sample is the sum of its 77 products taken in tap order, exactly as a plain
// scalar loop would compute it: the vector code only runs many samples side by side. The file
// is built without floating-point contraction so no multiply-add is fused.

namespace agent::screenshot {
namespace {

// Columns of one band: the ring of horizontally filtered rows of a band stays in L2.
constexpr std::size_t kBandPixels = 256;

#define AGENT_BLUR_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))

// The convolution kernels once per instruction set, each compiled for that set with vectors
// of its own width and as many sums as its registers hold (32 registers with AVX-512, 16
// otherwise). Everything stays in this file's anonymous namespace, so no code built for a
// wider set can be shared with the others.
namespace sse2 {
#define AGENT_BLUR_VECTOR_BYTES 16
#define AGENT_BLUR_PAIR_SUMS 6
#include "screenshot/blur_kernels.inc"
#undef AGENT_BLUR_VECTOR_BYTES
#undef AGENT_BLUR_PAIR_SUMS
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define AGENT_BLUR_VECTOR_BYTES 32
#define AGENT_BLUR_PAIR_SUMS 6
#include "screenshot/blur_kernels.inc"
#undef AGENT_BLUR_VECTOR_BYTES
#undef AGENT_BLUR_PAIR_SUMS
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
#define AGENT_BLUR_VECTOR_BYTES 64
#define AGENT_BLUR_PAIR_SUMS 8
#include "screenshot/blur_kernels.inc"
#undef AGENT_BLUR_VECTOR_BYTES
#undef AGENT_BLUR_PAIR_SUMS
}  // namespace avx512
#pragma GCC pop_options

using ConvolveFn = void (*)(const float* const*, const float*, float*, std::size_t);
using ConvolvePairFn = void (*)(const float* const*, const float*, float*, float*, std::size_t);

struct Kernels {
  ConvolveFn convolve;
  ConvolvePairFn convolve_pair;
};

Kernels kernels_for(BlurIsa isa) {
  if (isa == BlurIsa::Auto) {
    if (__builtin_cpu_supports("avx512f"))
      isa = BlurIsa::Avx512;
    else if (__builtin_cpu_supports("avx2"))
      isa = BlurIsa::Avx2;
    else
      isa = BlurIsa::Sse2;
  }
  switch (isa) {
    case BlurIsa::Avx512:
      return {avx512::convolve, avx512::convolve_pair};
    case BlurIsa::Avx2:
      return {avx2::convolve, avx2::convolve_pair};
    default:
      return {sse2::convolve, sse2::convolve_pair};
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
  for (std::size_t j = 0; j < n; ++j) out[j] = round_sample(in[j]);
}

// A float buffer starting on a 64-byte boundary.
class AlignedFloats {
 public:
  explicit AlignedFloats(std::size_t n) : storage_(n + kAlign / sizeof(float)) {
    void* p = storage_.data();
    std::size_t space = storage_.size() * sizeof(float);
    data_ = static_cast<float*>(std::align(kAlign, n * sizeof(float), p, space));
  }
  float* data() { return data_; }

 private:
  static constexpr std::size_t kAlign = 64;
  std::vector<float> storage_;
  float* data_;
};

AGENT_BLUR_CLONES
void widen_bytes(const std::uint8_t* in, float* out, std::size_t n) {
  // Left to the auto-vectoriser: it widens bytes with one instruction per 16 samples.
  for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(in[j]);
}

std::array<float, kBlurTaps> make_kernel() {
  std::array<float, kBlurTaps> k{};
  const float norm = std::sqrt(2.0f * std::numbers::pi_v<float>) * SCREENSHOT_BLUR_SIGMA;
  float sum = 0.0f;
  for (std::size_t i = 0; i < kBlurTaps; ++i) {
    const float x =
        (static_cast<float>(i) - static_cast<float>(kBlurRadius)) / SCREENSHOT_BLUR_SIGMA;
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
  return gaussian_blur_rgba(rgba, width, height, BlurIsa::Auto);
}

bool blur_isa_supported(BlurIsa isa) {
  switch (isa) {
    case BlurIsa::Avx512:
      return __builtin_cpu_supports("avx512f");
    case BlurIsa::Avx2:
      return __builtin_cpu_supports("avx2");
    default:
      return true;
  }
}

std::vector<std::uint8_t> gaussian_blur_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                             std::uint32_t height, BlurIsa isa) {
  if (width == 0 || height == 0) return {};
  const Kernels kernels = kernels_for(isa);
  const float* k = blur_kernel().data();
  const std::size_t w = width, h = height;
  const std::size_t row_bytes = w * 4;
  const std::size_t band_floats = kBandPixels * 4;
  const auto r = static_cast<std::ptrdiff_t>(kBlurRadius);

  std::vector<std::uint8_t> out(w * h * 4);
  // Working memory is a few hundred KiB whatever the image size: one padded source row of a
  // band, a ring of the filtered rows the vertical pass needs, and two output rows. All start
  // on a cache line, so the vertical pass's loads never straddle two lines.
  const std::size_t padded_floats = (kBandPixels + kBlurTaps - 1) * 4;
  AlignedFloats padded(padded_floats);
  // One slot more than the taps: a pair of output rows reads 78 filtered rows.
  constexpr std::size_t kRing = kBlurTaps + 1;
  AlignedFloats ring(kRing * band_floats);
  AlignedFloats row_out(band_floats), row_out2(band_floats);
  const float* src[kRing];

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
      const std::uint8_t* run =
          row + static_cast<std::size_t>(first + static_cast<std::ptrdiff_t>(inside_begin)) * 4;
      float* run_dst = dst + inside_begin * 4;
      const std::size_t run_len = (inside_end - inside_begin) * 4;
      // The band's part of the next source row is 7 KiB away from this one: fetch it early so
      // the next row's conversion does not wait on memory.
      if (y + 1 < h) {
        for (std::size_t b = 0; b < run_len; b += 64) __builtin_prefetch(run + row_bytes + b);
      }
      widen_bytes(run, run_dst, run_len);
      const std::uint8_t* last_px = row + (w - 1) * 4;
      for (std::size_t p = inside_end; p < span; ++p)
        for (std::size_t c = 0; c < 4; ++c) dst[p * 4 + c] = last_px[c];
      for (std::size_t i = 0; i < kBlurTaps; ++i) src[i] = padded.data() + 4 * i;
      kernels.convolve(src, k, ring.data() + (y % kRing) * band_floats, n);
    };

    std::size_t next_row = 0;
    for (std::size_t y = 0; y < h; y += 2) {
      const bool pair = y + 1 < h;
      const std::size_t last = std::min(h - 1, y + (pair ? 1 : 0) + kBlurRadius);
      while (next_row <= last) horizontal(next_row++);
      for (std::size_t i = 0; i < kRing; ++i) {
        const auto sy = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y + i) - r, 0,
                                                   static_cast<std::ptrdiff_t>(h) - 1);
        src[i] = ring.data() + (static_cast<std::size_t>(sy) % kRing) * band_floats;
      }
      std::uint8_t* dst = out.data() + y * row_bytes + x0 * 4;
      if (pair) {
        kernels.convolve_pair(src, k, row_out.data(), row_out2.data(), n);
        round_to_bytes(row_out.data(), dst, n);
        round_to_bytes(row_out2.data(), dst + row_bytes, n);
      } else {
        kernels.convolve(src, k, row_out.data(), n);
        round_to_bytes(row_out.data(), dst, n);
      }
    }
  }
  return out;
}

}  // namespace agent::screenshot
