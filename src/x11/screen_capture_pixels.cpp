#include "x11/screen_capture_pixels.h"

#include <string>

namespace agent::x11 {
namespace {

[[noreturn]] void unsupported(const PixelFormat& f) {
  throw UnsupportedPixelFormat("unsupported pixel format: depth " + std::to_string(f.depth) + ", " +
                               std::to_string(f.bits_per_pixel) + " bits per pixel");
}

// A channel's mask must be one run of at most 16 bits inside the pixel; its table maps each
// value to 0..255 rounded, so 31 of 5 bits and 1023 of 10 bits both become 255.
bool make_channel(std::uint32_t mask, int bits_per_pixel, PixelConverter::Channel& out) {
  if (mask == 0) return false;
  if (bits_per_pixel < 32 && (mask >> bits_per_pixel) != 0) return false;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t run = mask >> shift;
  if ((run & (run + 1)) != 0) return false;  // not contiguous
  const int width = __builtin_popcount(run);
  if (width > 16) return false;
  out.mask = mask;
  out.shift = shift;
  out.to_8bit.resize(std::size_t{run} + 1);
  for (std::uint32_t v = 0; v <= run; ++v) {
    out.to_8bit[v] = static_cast<std::uint8_t>((v * 255u + run / 2) / run);
  }
  return true;
}

template <int Bytes, bool Msb>
inline std::uint32_t load_pixel(const std::uint8_t* s) {
  std::uint32_t p = 0;
  for (int i = 0; i < Bytes; ++i) {
    if constexpr (Msb) {
      p = (p << 8) | s[i];
    } else {
      p |= std::uint32_t{s[i]} << (8 * i);
    }
  }
  return p;
}

template <int Bytes, bool Msb>
void convert_masked(const std::uint8_t* src, std::size_t stride, std::uint32_t width,
                    std::uint32_t height, const PixelConverter::Channel& r,
                    const PixelConverter::Channel& g, const PixelConverter::Channel& b,
                    std::uint8_t* dst) {
  const std::uint8_t* rt = r.to_8bit.data();
  const std::uint8_t* gt = g.to_8bit.data();
  const std::uint8_t* bt = b.to_8bit.data();
  const std::uint32_t rm = r.mask, gm = g.mask, bm = b.mask;
  const int rs = r.shift, gs = g.shift, bs = b.shift;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = src + stride * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = load_pixel<Bytes, Msb>(row + std::size_t{x} * Bytes);
      dst[0] = rt[(p & rm) >> rs];
      dst[1] = gt[(p & gm) >> gs];
      dst[2] = bt[(p & bm) >> bs];
      dst[3] = 255;
      dst += 4;
    }
  }
}

template <bool Msb>
void convert_for_order(int bytes, const std::uint8_t* src, std::size_t stride, std::uint32_t width,
                       std::uint32_t height, const PixelConverter::Channel& r,
                       const PixelConverter::Channel& g, const PixelConverter::Channel& b,
                       std::uint8_t* dst) {
  switch (bytes) {
    case 1:
      return convert_masked<1, Msb>(src, stride, width, height, r, g, b, dst);
    case 2:
      return convert_masked<2, Msb>(src, stride, width, height, r, g, b, dst);
    case 3:
      return convert_masked<3, Msb>(src, stride, width, height, r, g, b, dst);
    default:
      return convert_masked<4, Msb>(src, stride, width, height, r, g, b, dst);
  }
}

}  // namespace

PixelConverter::PixelConverter(const PixelFormat& format) : format_(format) {
  const int bpp = format.bits_per_pixel;
  const bool known_size = bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
  const bool known_pad =
      format.scanline_pad == 8 || format.scanline_pad == 16 || format.scanline_pad == 32;
  if (!format.true_colour || !known_size || !known_pad || format.depth > bpp ||
      (format.red_mask & format.green_mask) != 0 || (format.red_mask & format.blue_mask) != 0 ||
      (format.green_mask & format.blue_mask) != 0 || !make_channel(format.red_mask, bpp, red_) ||
      !make_channel(format.green_mask, bpp, green_) ||
      !make_channel(format.blue_mask, bpp, blue_)) {
    unsupported(format);
  }
  xrgb8888_ = bpp == 32 && !format.msb_first && format.red_mask == 0xFF0000 &&
              format.green_mask == 0x00FF00 && format.blue_mask == 0x0000FF;
}

std::size_t PixelConverter::row_stride(std::uint32_t width) const {
  const std::size_t pad = format_.scanline_pad;
  const std::size_t bits = std::size_t{width} * format_.bits_per_pixel;
  return (bits + pad - 1) / pad * pad / 8;
}

void PixelConverter::to_rgba(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                             std::uint8_t* dst) const {
  if (xrgb8888_) {
    // Bytes B, G, R, X become R, G, B, 255 in one pass the compiler can vectorise (rows of
    // 32-bit pixels are never padded).
    const std::size_t pixels = std::size_t{width} * height;
    for (std::size_t i = 0; i < pixels; ++i) {
      dst[i * 4 + 0] = src[i * 4 + 2];
      dst[i * 4 + 1] = src[i * 4 + 1];
      dst[i * 4 + 2] = src[i * 4 + 0];
      dst[i * 4 + 3] = 255;
    }
    return;
  }
  const int bytes = format_.bits_per_pixel / 8;
  const std::size_t stride = row_stride(width);
  if (format_.msb_first) {
    convert_for_order<true>(bytes, src, stride, width, height, red_, green_, blue_, dst);
  } else {
    convert_for_order<false>(bytes, src, stride, width, height, red_, green_, blue_, dst);
  }
}

}  // namespace agent::x11
