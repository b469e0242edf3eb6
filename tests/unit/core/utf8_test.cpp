#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::utf8 {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Validity, WellFormedOnlyAndNulAsAsked) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBE\xF4\x8F\xBF\xBF", true},  // noncharacters are well-formed
      {"\xC3", false},
      {"\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"a\x80", false},
      {"\xE2\x82", false},  // cut
      {"a\0b"s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << c.bytes;
    // A NUL is refused when asked, and nothing else changes.
    bool has_nul = c.bytes.find('\0') != std::string::npos;
    EXPECT_EQ(is_valid(c.bytes, Nul::refused), c.valid && !has_nul) << c.bytes;
  }
}

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"ab\xFF"
       "cd",
       "ab" + kFffd + "cd"},
      // A truncated three-byte sequence is one unit; the byte after it starts afresh.
      {"x\xE2\x82y", "x" + kFffd + "y"},
      // Overlong forms, surrogates and values past U+10FFFF are ill-formed byte by byte.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xF0\x9F", "end" + kFffd},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Lossy, ByteWiseReplacementGivesACutSequenceOneMarkPerByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF"
       "a",
       kFffd + "a"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"x\xE2\x82y", "x" + kFffd + kFffd + "y"},
      {"end\xF0\x9F\x98", "end" + kFffd + kFffd + kFffd},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_lossy(c.in, Replace::each_byte), c.out) << c.in;
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xE2\x80\x83 a b\n\xC2\x85", "a b"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // a BOM is not white space
      {"  KeePassXC \t", "KeePassXC"},
      {"\xC2\xA0\xE2\x80\x83"
       "Bitwarden\xE3\x80\x80\n",
       "Bitwarden"},
      {"\xC2\x85", ""},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"
       "x\v\f\r",
       "x"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // ZERO WIDTH SPACE is not White_Space
      {"", ""},
      // Ill-formed bytes are never white space, even those that would decode as such: a lone
      // NEL or NBSP continuation byte, an overlong space, a cut sequence.
      {"\x85 a \xA0", "\x85 a \xA0"},
      {" \xC0\xA0x\xC0\xA0 ", "\xC0\xA0x\xC0\xA0"},
      {" x \xE2\x80", "x \xE2\x80"},
      {"\xE3\x80 x", "\xE3\x80 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \t\r\n\xE3\x80\x80"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Utf8Prefix, CountsScalarValuesNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", 1, "\xF0\x9F\x98\x80"},
      {"ab", 5, "ab"},
      {"abc", 300, "abc"},
      {"", 3, ""},
      {"abc", 0, ""},
      // A cut sequence is one scalar; the bytes after it are not taken with it.
      {"\xE2"
       "ab",
       1, "\xE2"},
      {"\x80\x80"
       "a",
       1, "\x80\x80"},  // a leading stray byte counts as a character
  };
  for (const Case& c : cases) EXPECT_EQ(prefix(c.text, c.n), c.out) << c.text << " " << c.n;
}

TEST(Utf8ScalarCount, CountsBytesThatBeginAScalar) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("h\xC3\xA9\xF0\x9F\x98\x80!"), 4u);
}

TEST(Utf8Lower, FollowsUnicodeAndStopsAtANul) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"KeePassXC", "keepassxc"},
      {"\xE2\x84\xAA"
       "eePass",
       "keepass"},  // KELVIN SIGN
      {"CAF\xC3\x89", "caf\xC3\xA9"},
      {"", ""},
      {"AB\0CD"s, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace agent::utf8
