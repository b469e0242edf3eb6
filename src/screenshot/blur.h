// The screenshot blur: a separable 77-tap Gaussian (sigma 12) over all four RGBA channels in
// single precision, horizontal pass then vertical, edge pixels repeated, results rounded half
// away from zero. Pure and thread-safe; the caller's thread does all the work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace agent::screenshot {

inline constexpr float SCREENSHOT_BLUR_SIGMA = 12.0f;
inline constexpr std::size_t kBlurTaps = 77;
inline constexpr std::size_t kBlurRadius = kBlurTaps / 2;

// The normalised kernel weights, centre at index 38.
const std::array<float, kBlurTaps>& blur_kernel();

// Blurs width x height packed RGBA pixels (the first width*height*4 bytes of `rgba`) and
// returns exactly width*height*4 bytes. The caller checks the buffer length; an empty image
// comes back empty.
std::vector<std::uint8_t> gaussian_blur_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                             std::uint32_t height);

// The same with the instruction set chosen by the caller (tests compare them); Auto picks
// the best the processor offers. All give identical bytes.
enum class BlurIsa { Auto, Sse2, Avx2, Avx512 };
bool blur_isa_supported(BlurIsa isa);
std::vector<std::uint8_t> gaussian_blur_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                             std::uint32_t height, BlurIsa isa);

}  // namespace agent::screenshot
