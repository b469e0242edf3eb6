#include <gtest/gtest.h>

#include "api/api_client.h"

namespace agent::api {
namespace {

TEST(StatusText, CodeBlankAndRegisteredPhrase) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {304, "304 Not Modified"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {499, "499 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(JsonBody, CompactWithKeysInByteOrderAtEveryDepth) {
  nlohmann::ordered_json body = {{"startTime", "x"}, {"Zeta", 1}, {"billable", true},
                                 {"nested", {{"b", nullptr}, {"B", 2}, {"a", "é"}}}};
  EXPECT_EQ(json_body_text(body),
            R"({"Zeta":1,"billable":true,"nested":{"B":2,"a":"é","b":null},"startTime":"x"})");
  nlohmann::json invalid = {{"t", std::string("a\xff")}};
  EXPECT_EQ(json_body_text(invalid), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(TextBody, InvalidUtf8IsReplacedAndAnUnreadBodyIsEmpty) {
  ApiResponse r;
  r.body = "ok \xC3\xA9 \xff \xE2\x82 end";
  r.body_read = true;
  EXPECT_EQ(read_text_body(r), "ok \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD end");
  r.body_read = false;
  EXPECT_EQ(read_text_body(r), "");
}

TEST(FirstChars, CountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 300), "abc");
  EXPECT_EQ(first_chars("", 3), "");
}

TEST(RedactSecret, ReplacesEveryOccurrenceAndLeavesOtherTextAlone) {
  struct Case {
    const char *text, *secret, *expected;
  } cases[] = {
      {"Bearer tok", "tok", "Bearer [redacted]"},
      {"tok tok-tok", "tok", "[redacted] [redacted]-[redacted]"},
      {"tokto", "tok", "[redacted]to"},
      {"nothing here", "tok", "nothing here"},
      {"any text", "", "any text"},
      {"red", "red", "[redacted]"},  // the replacement holding the secret does not loop
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.text, c.secret), c.expected) << c.text;
}

TEST(JsonRecord, RejectsADuplicateKeyAtAnyDepth) {
  EXPECT_NO_THROW(parse_json_record(R"( {"a":1,"b":{"a":2}} )"));
  EXPECT_THROW(parse_json_record(R"({"a":1,"a":2})"), Error);
  EXPECT_THROW(parse_json_record(R"({"s":[{"x":1,"x":1}]})"), Error);
  EXPECT_THROW(parse_json_record(R"({"a":1} x)"), Error);
}

TEST(JsonRecord, DuplicatesAreReportedWithTheirObjectsPointer) {
  std::vector<std::string> seen;
  auto value = parse_json_noting_duplicates(
      R"({"a":1,"a":2,"s":{"x":[0,{"k":1,"k":2}],"x":3},"l":[{"q":1,"q":1}]})",
      [&](const std::string& object, const std::string& key) { seen.push_back(object + "#" + key); });
  EXPECT_EQ(seen, (std::vector<std::string>{"#a", "/s/x/1#k", "/s#x", "/l/0#q"}));
  EXPECT_EQ(value.at("a"), 2);
  EXPECT_EQ(value.at("s").at("x"), 3);
}

}  // namespace
}  // namespace agent::api

#include "api/ca_bundle.h"

namespace agent::api {
namespace {

TEST(BuiltinRoots, TheProgramCarriesAPublicRootSet) {
  std::string_view pem = builtin_root_certificates();
  std::size_t count = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace agent::api
