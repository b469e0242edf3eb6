// The blur against a plain scalar implementation of the same rules, and its visible effects.
#include "screenshot/blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace agent::screenshot {
namespace {

// Written the obvious way: a whole floating-point intermediate image, std::round at the end.
std::vector<std::uint8_t> reference_blur(const std::vector<std::uint8_t>& in, int w, int h) {
  const auto& k = blur_kernel();
  const int r = static_cast<int>(kBlurRadius);
  std::vector<float> mid(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (int i = 0; i < static_cast<int>(kBlurTaps); ++i) {
          const int sx = std::clamp(x + i - r, 0, w - 1);
          acc += k[i] * static_cast<float>(in[(static_cast<std::size_t>(y) * w + sx) * 4 + c]);
        }
        mid[(static_cast<std::size_t>(y) * w + x) * 4 + c] = acc;
      }
  std::vector<std::uint8_t> out(mid.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (int i = 0; i < static_cast<int>(kBlurTaps); ++i) {
          const int sy = std::clamp(y + i - r, 0, h - 1);
          acc += k[i] * mid[(static_cast<std::size_t>(sy) * w + x) * 4 + c];
        }
        out[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0f, 255.0f));
      }
  return out;
}

std::vector<std::uint8_t> random_image(int w, int h, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : img) b = static_cast<std::uint8_t>(byte(gen));
  return img;
}

TEST(BlurKernel, HasSeventySevenSymmetricWeightsSummingToOne) {
  const auto& k = blur_kernel();
  double sum = 0;
  for (std::size_t i = 0; i < kBlurTaps; ++i) {
    sum += k[i];
    EXPECT_EQ(k[i], k[kBlurTaps - 1 - i]) << i;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_GT(k[38], k[37]);
  // exp(-0.5) / (sqrt(2 pi) * 12) before normalisation, at one sigma from the centre.
  EXPECT_NEAR(k[50] / k[38], std::exp(-0.5), 1e-6);
}

TEST(Blur, MatchesTheScalarReferenceByteForByte) {
  // Sizes cover a single pixel, thin rows and columns shorter than the kernel, images wider
  // than one internal band, and widths that leave vector tails.
  const std::pair<int, int> sizes[] = {{1, 1},  {3, 5},   {1, 90},   {90, 1},
                                       {77, 2}, {300, 7}, {257, 41}, {17, 80}};
  unsigned seed = 1;
  for (auto [w, h] : sizes) {
    const auto img = random_image(w, h, seed++);
    EXPECT_EQ(gaussian_blur_rgba(img.data(), w, h), reference_blur(img, w, h)) << w << "x" << h;
  }
}

TEST(Blur, EveryInstructionSetGivesTheSameBytes) {
  const auto img = random_image(301, 9, 42);
  const auto expected = reference_blur(img, 301, 9);
  for (BlurIsa isa : {BlurIsa::Sse2, BlurIsa::Avx2, BlurIsa::Avx512}) {
    if (!blur_isa_supported(isa)) continue;
    EXPECT_EQ(gaussian_blur_rgba(img.data(), 301, 9, isa), expected) << static_cast<int>(isa);
  }
}

TEST(Blur, LeavesAUniformImageUnchanged) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(300) * 50 * 4);
  for (std::size_t i = 0; i < img.size(); i += 4) {
    img[i] = 200, img[i + 1] = 13, img[i + 2] = 0, img[i + 3] = 255;
  }
  EXPECT_EQ(gaussian_blur_rgba(img.data(), 300, 50), img);
}

TEST(Blur, TurnsABlackWhiteBorderIntoASymmetricRamp) {
  const int w = 200, h = 3, border = 100;
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * 4, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < border; ++x)
      for (int c = 0; c < 3; ++c) img[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 0;
  const auto out = gaussian_blur_rgba(img.data(), w, h);
  auto red = [&](int x) { return static_cast<int>(out[(static_cast<std::size_t>(w) + x) * 4]); };
  for (int x = 1; x < w; ++x) EXPECT_LE(red(x - 1), red(x)) << x;
  for (int d = 0; d < border; ++d) EXPECT_EQ(red(border - 1 - d) + red(border + d), 255) << d;
  EXPECT_EQ(red(border - 1 - 38), 0);
  EXPECT_EQ(red(border + 38), 255);
  EXPECT_GT(red(border - 1), 100);
  EXPECT_LT(red(border - 1), 128);
  for (std::size_t i = 3; i < out.size(); i += 4) EXPECT_EQ(out[i], 255);
}

TEST(Blur, TreatsTheLeftEdgeAsCopiesOfTheFirstPixel) {
  // Prepending 38 copies of each row's first pixel must not change any original pixel's result.
  const int w = 60, h = 4, pad = static_cast<int>(kBlurRadius);
  const auto img = random_image(w, h, 99);
  std::vector<std::uint8_t> wide(static_cast<std::size_t>(w + pad) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w + pad; ++x)
      for (int c = 0; c < 4; ++c)
        wide[(static_cast<std::size_t>(y) * (w + pad) + x) * 4 + c] =
            img[(static_cast<std::size_t>(y) * w + std::max(0, x - pad)) * 4 + c];
  const auto out = gaussian_blur_rgba(img.data(), w, h);
  const auto wide_out = gaussian_blur_rgba(wide.data(), w + pad, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(out[(static_cast<std::size_t>(y) * w + x) * 4 + c],
                  wide_out[(static_cast<std::size_t>(y) * (w + pad) + x + pad) * 4 + c])
            << x << "," << y << " channel " << c;
}

TEST(Blur, EmptyImageGivesNoBytes) {
  const std::uint8_t none[4] = {};
  EXPECT_TRUE(gaussian_blur_rgba(none, 0, 5).empty());
  EXPECT_TRUE(gaussian_blur_rgba(none, 5, 0).empty());
}

}  // namespace
}  // namespace agent::screenshot
