// Baseline JPEG encoding of RGBA pixels (alpha dropped) into a JFIF file image in memory:
// JFIF 1.02 with density units 0 at 1 x 1, 4:4:4 YCbCr, the T.81 Annex K quantisation and Huffman
// tables scaled by quality, no restart markers. Thread-safe; no shared state.
#pragma once

#include <cstdint>
#include <vector>

namespace agent::screenshot {

// `rgba` holds width*height*4 bytes. Throws agent::Error (the encoder's message) when the
// encoder refuses, including a width or height outside 1..65535.
std::vector<std::uint8_t> encode_jpeg_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                           std::uint32_t height, std::uint8_t quality);

// 0 becomes 1, above 100 becomes 100.
int clamp_jpeg_quality(int quality);

}  // namespace agent::screenshot
