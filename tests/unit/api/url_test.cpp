#include "api/url.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace agent::api {
namespace {

TEST(ApiUrl, TrailingSlashesOfTheBaseAreAllRemoved) {
  for (const char* base :
       {"https://svc.example/api", "https://svc.example/api/", "https://svc.example/api///"}) {
    EXPECT_EQ(api_url(base, "/time-entries"), "https://svc.example/api/time-entries") << base;
  }
  EXPECT_EQ(api_url("///", "/me"), "/me");
  EXPECT_EQ(api_url("", "/me"), "/me");
}

TEST(PathSegment, EncodesEverythingOutsideTheUnreservedCharacters) {
  EXPECT_EQ(path_segment("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
            "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(path_segment("a b"), "a%20b");
  EXPECT_EQ(path_segment("../../me?x=1#f"), "..%2F..%2Fme%3Fx%3D1%23f");
  EXPECT_EQ(path_segment("50%"), "50%25");
  EXPECT_EQ(path_segment("é"), "%C3%A9");
  EXPECT_EQ(path_segment("a.b_c~d"), "a.b_c~d");
}

TEST(PathSegment, RefusesDotSegments) {
  EXPECT_THROW(path_segment("."), Error);
  EXPECT_THROW(path_segment(".."), Error);
  EXPECT_EQ(path_segment("..."), "...");
}

struct UrlCase {
  const char* input;
  const char* serialized;  // nullptr: does not parse
  bool has_host;
};

TEST(ParseUrl, FollowsTheUrlStandardForTheAgentsUrls) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/api/time-entries", "http://127.0.0.1:8080/api/time-entries", true},
      {"HTTPS://Svc.EXAMPLE:443/api", "https://svc.example/api", true},
      {"http://svc.example:80", "http://svc.example/", true},
      {"  http://svc.example/a\tb\n  ", "http://svc.example/ab", true},
      {"http://svc.example/api/time-entries/a b", "http://svc.example/api/time-entries/a%20b",
       true},
      {"http://svc.example/api/./x/../y", "http://svc.example/api/y", true},
      {"http://svc.example/api/%2e%2E/me", "http://svc.example/me", true},
      {"http://svc.example/api/..", "http://svc.example/", true},
      {"http://svc.example\\api\\x", "http://svc.example/api/x", true},
      {"http:svc.example/api", "http://svc.example/api", true},
      {"http://svc.example/q?from=a b&x=\"'", "http://svc.example/q?from=a%20b&x=%22%27", true},
      {"http://svc.example/p#frag", "http://svc.example/p#frag", true},
      {"http://user:pa ss@svc.example/", "http://user:pa%20ss@svc.example/", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"http://[0:0::1]:9/", "http://[::1]:9/", true},
      {"http://svc.example/é", "http://svc.example/%C3%A9", true},
      // Parsed, but no host or another scheme: usable only as text.
      {"localhost:8080/api/me", "localhost:8080/api/me", false},
      {"ftp://svc.example/api", "ftp://svc.example/api", false},
      {"mailto:a@b", "mailto:a@b", false},
      // Does not parse.
      {"", nullptr, false},
      {"/api/me", nullptr, false},
      {"svc.example/api", nullptr, false},
      {"http://", nullptr, false},
      {"http:///", nullptr, false},
      {"http://svc.example:99999/", nullptr, false},
      {"http://svc.example:8o/", nullptr, false},
      {"http://sv c.example/", nullptr, false},
      {"http://256.0.0.1/", nullptr, false},
      {"http://[::1/", nullptr, false},
      {"1http://svc.example/", nullptr, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.input);
    if (!c.serialized) {
      EXPECT_FALSE(parsed.has_value()) << c.input << " -> " << parsed->serialized;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->serialized, c.serialized) << c.input;
    EXPECT_EQ(parsed->has_host, c.has_host) << c.input;
  }
}

TEST(ParseUrl, DropsTheFragmentFromWhatIsSent) {
  auto parsed = parse_url("http://svc.example/p?q=1#frag");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->without_fragment, "http://svc.example/p?q=1");
  EXPECT_EQ(parsed->path_and_query, "/p?q=1");
}

}  // namespace
}  // namespace agent::api
