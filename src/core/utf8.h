// UTF-8 text rules used across the agent: well-formedness, lossy decoding, Unicode white space,
// counting and cutting by scalar values, and Unicode lower case. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::utf8 {

// Whether a NUL byte counts as text. glib's Unicode functions stop at one, so the texts they
// compare refuse it.
enum class Nul { allowed, refused };

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates, values past
// U+10FFFF or cut sequences (noncharacters are well-formed).
bool is_valid(std::string_view bytes, Nul nul = Nul::allowed);

// How much ill-formed input one U+FFFD stands for.
enum class Replace {
  maximal_subpart,  // each maximal ill-formed subsequence, as Unicode recommends
  each_byte,        // every byte that does not begin a well-formed sequence
};

// The bytes with every ill-formed part replaced by U+FFFD: always well-formed UTF-8.
std::string decode_lossy(std::string_view bytes, Replace unit = Replace::maximal_subpart);

// The text without Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Only well-formed
// sequences count: an ill-formed byte is not white space and ends the trim. U+FEFF is not
// white space.
std::string_view trim(std::string_view text);

// Empty after trim.
bool is_blank(std::string_view text);

// The first `n` scalar values of the text (all of it when shorter). A scalar begins at the
// first byte and at every byte that does not continue a sequence, so ill-formed text is cut
// at the same places as well-formed text and never before a continuation byte.
std::string_view prefix(std::string_view text, std::size_t n);

// The number of bytes that do not continue a sequence: the scalar values of well-formed text.
std::size_t scalar_count(std::string_view text);

// Unicode lower case by glib's rules (g_utf8_strdown, whose Turkish and Lithuanian cases follow
// the user's locale). Meant for well-formed text; stops at a NUL.
std::string lower(std::string_view text);

}  // namespace agent::utf8
