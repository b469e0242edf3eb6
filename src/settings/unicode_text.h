// Small UTF-8 text rules shared by the settings reader and the page commands: validity,
// Unicode white space, counting by scalar values. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::settings {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text without Unicode White_Space at either end. The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);

// The first `max_scalars` Unicode scalar values of valid UTF-8 text (the whole text when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t max_scalars);

// The number of scalar values in bytes [0, end) of valid UTF-8 text.
std::size_t utf8_scalar_count(std::string_view text);

}  // namespace agent::settings
