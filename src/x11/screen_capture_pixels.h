// Turning the pixels of an X image (ZPixmap of the root window) into packed RGBA, whatever the
// screen's depth: 24 and 32 bits as most desktops run, 16-bit RGB565, 15-bit, 10 bits per
// channel. The layout comes from the connection setup (the root visual's colour masks, the
// pixmap format of the depth, the image byte order), never from assumptions about the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"

namespace agent::x11 {

// The screen holds its pixels in a form the capture cannot turn into RGB (a palette screen,
// for one). Message: "unsupported pixel format: depth {}, {} bits per pixel".
class UnsupportedPixelFormat : public Error {
 public:
  using Error::Error;
};

// How the server lays out the images of the root window.
struct PixelFormat {
  std::uint8_t depth = 24;
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;  // each row is padded to a multiple of this many bits
  bool true_colour = true;         // a TrueColor or DirectColor visual: the masks hold the colour
  std::uint32_t red_mask = 0xFF0000;
  std::uint32_t green_mask = 0x00FF00;
  std::uint32_t blue_mask = 0x0000FF;
  bool msb_first = false;  // the image byte order of the server
};

// A checked format, ready to convert whole images. Checking happens once per capture; the
// per-pixel work is a loop specialised for the pixel size and byte order, with a small table
// per channel that widens (or narrows) its bits to 8, full intensity giving 255.
class PixelConverter {
 public:
  // Throws UnsupportedPixelFormat.
  explicit PixelConverter(const PixelFormat& format);

  // Bytes from the start of one row of the server's image to the next.
  std::size_t row_stride(std::uint32_t width) const;
  std::size_t image_bytes(std::uint32_t width, std::uint32_t height) const {
    return row_stride(width) * height;
  }
  // src holds image_bytes(width, height) bytes; dst receives width * height * 4 (alpha 255).
  void to_rgba(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
               std::uint8_t* dst) const;

  struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::vector<std::uint8_t> to_8bit;  // indexed by the channel's value
  };

 private:
  PixelFormat format_;
  Channel red_, green_, blue_;
  bool xrgb8888_ = false;  // the common 32-bit layout, converted by a plain byte shuffle
};

}  // namespace agent::x11
