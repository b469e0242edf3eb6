#include <gtest/gtest.h>

#include <chrono>

#include "api/api_client.h"
#include "core/utf8.h"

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

// Every upload sorts an answer the same way: accepted, refused for now, or refused for good.
TEST(UploadAnswer, AcceptedRetryableOrFinal) {
  enum Verdict { kAccepted, kRetryable, kFinal };
  const std::pair<int, Verdict> cases[] = {
      {200, kAccepted},  {201, kAccepted},  {204, kAccepted},  {299, kAccepted},  {409, kAccepted},
      {300, kRetryable}, {303, kRetryable}, {308, kRetryable}, {399, kRetryable}, {401, kRetryable},
      {429, kRetryable}, {500, kRetryable}, {503, kRetryable}, {599, kRetryable}, {100, kFinal},
      {199, kFinal},     {400, kFinal},     {403, kFinal},     {404, kFinal},     {410, kFinal},
      {413, kFinal},     {422, kFinal},     {600, kFinal},
  };
  for (const auto& [status, verdict] : cases) {
    EXPECT_EQ(is_upload_accepted(status), verdict == kAccepted) << status;
    EXPECT_EQ(is_retryable_refusal(status), verdict == kRetryable) << status;
  }
}

TEST(JsonBody, CompactWithKeysInByteOrderAtEveryDepth) {
  nlohmann::ordered_json body = {{"startTime", "x"},
                                 {"Zeta", 1},
                                 {"billable", true},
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

TEST(RedactSecret, NearMatchesAndOverlapsAreReadOnce) {
  struct Case {
    const char *text, *secret, *expected;
  } cases[] = {
      {"aaab", "aab", "a[redacted]"},      // a failed partial match gives its bytes back
      {"ababab", "abab", "[redacted]ab"},  // occurrences never overlap, the first wins
      {"toktoktok", "toktok", "[redacted]tok"},
      {"tototok", "tok", "toto[redacted]"},
      {"tok", "tokens", "tok"},  // a text ending inside a partial match
      {"x\xC3\xA9tok\xC3\xA9", "tok", "x\xC3\xA9[redacted]\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.text, c.secret), c.expected) << c.text;
}

TEST(RedactSecret, AWholeKeptBodyOfTokensTakesOnePass) {
  // Each replacement used to shift the rest of the body: a whole kept body took minutes.
  const std::string token = "pmx_0123456789abcdef";
  std::string body;
  while (body.size() < kBodyKeepLimit) body += token + " ";
  auto started = std::chrono::steady_clock::now();
  std::string redacted = redact_secret(body, token);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(redacted.find("pmx_"), std::string::npos);
  EXPECT_EQ(redacted.substr(0, 22), "[redacted] [redacted] ");
}

// refusal_excerpt must give exactly what redacting the whole body and then cutting gives.
TEST(RefusalExcerpt, EqualsRedactingTheWholeTextThenCutting) {
  const std::string tok = "pmx_secret";
  const std::string x298(298, 'x');
  struct Case {
    std::string text, secret;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"HTTP said no: " + tok, tok, 300, "HTTP said no: [redacted]"},
      // The token straddles the cut: its redaction is cut, no fragment of it is.
      {x298 + tok + "tail", tok, 300, x298 + "[r"},
      {x298 + "pmx_secre", tok, 300, x298 + "pm"},  // a partial token at the very end
      {std::string(295, 'x') + tok, tok, 300, std::string(295, 'x') + "[reda"},
      {tok + tok + tok, tok, 25, "[redacted][redacted][reda"},
      {"\xC3\xA9\xC3\xA9" + tok + "\xE2\x82\xAC", tok, 13,
       "\xC3\xA9\xC3\xA9[redacted]\xE2\x82\xAC"},
      {"\xC3\xA9\xC3\xA9" + tok + "\xE2\x82\xACz", tok, 13,
       "\xC3\xA9\xC3\xA9[redacted]\xE2\x82\xAC"},
      {"short", tok, 300, "short"},
      {"no secret given " + tok, "", 20, "no secret given pmx_"},
      {"anything", tok, 0, ""},
      {"", tok, 300, ""},
      {"\x80\x80" + tok, tok, 1, "\x80\x80"},  // a leading stray byte counts as a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_excerpt(c.text, c.secret, c.n), c.expected) << c.text;
    EXPECT_EQ(refusal_excerpt(c.text, c.secret, c.n),
              utf8::prefix(redact_secret(c.text, c.secret), c.n))
        << c.text;
  }
}

TEST(RefusalExcerpt, AHugeBodyCostsNoMoreThanItsExcerpt) {
  const std::string token = "pmx_0123456789abcdef";
  std::string body;
  while (body.size() < (16u << 20)) body += token;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(refusal_excerpt(body, token, 200).size(), 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

ApiResponse answer(std::string body) {
  ApiResponse r;
  r.status = 200;
  r.body = std::move(body);
  r.body_read = true;
  return r;
}

// Every answer reader refuses the same nesting, with its own decode failure.
TEST(AnswerNesting, DeeperThanTheLimitIsEachReadersDecodeFailure) {
  const std::string deep_texts[] = {nested_arrays(100'000), nested_objects(100'000),
                                    nested_arrays(kAnswerNestingLimit + 1),
                                    nested_objects(kAnswerNestingLimit + 1)};
  for (const auto& text : deep_texts) {
    SCOPED_TRACE(text.substr(0, 12) + "... " + std::to_string(text.size()) + " bytes");
    EXPECT_THROW(read_json_body(answer(text)), DecodeError);
    EXPECT_THROW(read_json_record(answer(text)), DecodeError);
    auto refused = [&](auto read) {
      try {
        read();
      } catch (const Error& e) {
        return std::string(e.what());
      }
      return std::string("(read)");
    };
    EXPECT_EQ(refused([&] { parse_json_record(text); }), kNestingTooDeep);
    EXPECT_EQ(refused([&] { parse_json_noting_duplicates(text, [](auto&, auto&) {}); }),
              kNestingTooDeep);
    EXPECT_EQ(refused([&] { parse_answer_json(text, [](int, auto, auto&) { return true; }); }),
              kNestingTooDeep);
  }
}

TEST(AnswerNesting, TheLimitItselfIsReadAndDuplicatesAtItAreNamed) {
  EXPECT_NO_THROW(read_json_body(answer(nested_arrays(kAnswerNestingLimit))));
  EXPECT_NO_THROW(read_json_record(answer(nested_objects(kAnswerNestingLimit))));
  std::string text;
  for (int i = 1; i < kAnswerNestingLimit; ++i) text += R"({"k":)";
  text += R"({"d":1,"d":2})" + std::string(kAnswerNestingLimit - 1, '}');
  std::vector<std::string> seen;
  parse_json_noting_duplicates(text, [&](const std::string& object, const std::string& key) {
    seen.push_back(object + "#" + key);
  });
  std::string pointer;
  for (int i = 1; i < kAnswerNestingLimit; ++i) pointer += "/k";
  EXPECT_EQ(seen, std::vector<std::string>{pointer + "#d"});
}

TEST(JsonRecord, RejectsADuplicateKeyAtAnyDepth) {
  EXPECT_NO_THROW(parse_json_record(R"( {"a":1,"b":{"a":2}} )"));
  EXPECT_THROW(parse_json_record(R"({"a":1,"a":2})"), Error);
  EXPECT_THROW(parse_json_record(R"({"s":[{"x":1,"x":1}]})"), Error);
  EXPECT_THROW(parse_json_record(R"({"a":1} x)"), Error);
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
