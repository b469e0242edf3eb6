#include "shell/page_table.h"

#include <brotli/decode.h>

#include <memory>

namespace agent::shell {
namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::vector<std::uint8_t>> decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::uint8_t buf[kChunk];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    std::size_t in_len = std::min(kChunk, stream.size() - offset);
    const std::uint8_t* in = stream.data() + offset;
    std::size_t avail_in = in_len;
    do {
      std::uint8_t* next_out = buf;
      std::size_t avail_out = kChunk;
      result =
          BrotliDecoderDecompressStream(dec.get(), &avail_in, &in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += in_len - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that ends before its last block is truncated.
    if (offset >= stream.size()) return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> asset_lookup(const PageTable& table,
                                                      std::string_view key) {
  for (const PageEntry& e : table.entries) {
    if (e.key == key) return decompress(e.stream);
  }
  return std::nullopt;
}

std::vector<PageHash> script_hashes_for_page(const PageTable& table, std::string_view key) {
  std::vector<PageHash> out(table.global_script_hashes.begin(), table.global_script_hashes.end());
  for (const PageHashes& p : table.page_script_hashes) {
    if (p.key == key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

}  // namespace agent::shell
