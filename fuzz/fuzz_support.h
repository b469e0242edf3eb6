// Shared by the fuzz targets: the input as text or as a received answer, and a check that
// stops the run with a message (libFuzzer then keeps the input that broke it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/api_client.h"

namespace agent::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A 200 answer whose body arrived whole, as the service readers receive it.
inline api::ApiResponse answer_of(std::string_view body) {
  api::ApiResponse response;
  response.status = 200;
  response.body = std::string(body);
  response.body_read = true;
  return response;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace agent::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::agent::fuzz::fail(#cond, __FILE__, __LINE__))
