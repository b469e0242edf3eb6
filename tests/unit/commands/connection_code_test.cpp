#include "commands/connection_code.h"

#include <gtest/gtest.h>

#include "commands/token_commands.h"

namespace agent::commands {
namespace {

std::string problem(std::string_view code) {
  try {
    parse_connection_code(code);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(accepted)";
}

// A code with the given values spliced in as raw JSON.
std::string code_with(const std::string& url, const std::string& workspace,
                      const std::string& token) {
  return R"({"apiBaseUrl": )" + url + R"(, "workspaceId": )" + workspace + R"(, "token": )" +
         token + "}";
}

const std::string kUrl = R"("https://pelmitrax.example/api")";
const std::string kWs = R"("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")";
const std::string kToken = R"("pmxagent:abc")";

TEST(ConnectionCode, EveryMessageInItsOrder) {
  const std::string missing_url =
      "The code is missing `apiBaseUrl`. Copy the whole code from Pelmitrax Web.";
  const std::string bad_scheme = "`apiBaseUrl` must start with http:// or https://.";
  const std::string bad_end =
      "`apiBaseUrl` must end with /api — every agent route is mounted under it.";
  const std::string bad_uuid = "`workspaceId` is not a valid UUID.";
  const std::string bad_token = "`token` must be the full bearer, starting with pmxagent:";
  struct Case {
    std::string code, message;
  } cases[] = {
      {"", "Paste the connection code first."},
      {" \n\t \xE3\x80\x80", "Paste the connection code first."},
      {"{", "That is not valid JSON (line 1, column 1). Copy the whole code, braces included."},
      {"{\"apiBaseUrl\": \"x\",\n  \"token\" 5}",
       "That is not valid JSON (line 2, column 11). Copy the whole code, braces included."},
      {"{} {}", "That is not valid JSON (line 1, column 4). Copy the whole code, braces included."},
      {"{\"apiBaseUrl\": 1e309}",
       "That is not valid JSON (line 1, column 20). Copy the whole code, braces included."},
      {"apiBaseUrl: x",
       "That is not valid JSON (line 1, column 1). Copy the whole code, braces included."},
      {"{'a': 1}",
       "That is not valid JSON (line 1, column 2). Copy the whole code, braces included."},
      {"\xEF\xBB\xBF{}",
       "That is not valid JSON (line 1, column 1). Copy the whole code, braces included."},
      {"[" + code_with(kUrl, kWs, kToken) + "]",
       "The code must be a JSON object starting with `{`."},
      {"\"text\"", "The code must be a JSON object starting with `{`."},
      {"42", "The code must be a JSON object starting with `{`."},
      {"{}", missing_url},
      {R"({"apibaseurl": "https://h/api"})", missing_url},
      {code_with("null", kWs, kToken), missing_url},
      {code_with("5", kWs, kToken), "`apiBaseUrl` must be text in the code."},
      {code_with(R"({"u": 1})", kWs, kToken), "`apiBaseUrl` must be text in the code."},
      {code_with(R"("   ")", kWs, kToken), "`apiBaseUrl` is empty in the code."},
      {code_with(kUrl, "123", kToken), "`workspaceId` must be text in the code."},
      {code_with(kUrl, "null", kToken),
       "The code is missing `workspaceId`. Copy the whole code from Pelmitrax Web."},
      {code_with(kUrl, R"(" ")", kToken), "`workspaceId` is empty in the code."},
      {code_with(kUrl, kWs, "true"), "`token` must be text in the code."},
      {code_with(kUrl, kWs, "[]"), "`token` must be text in the code."},
      {code_with(R"("ftp://h/api")", kWs, kToken), bad_scheme},
      {code_with(R"("HTTPS://h/api")", kWs, kToken), bad_scheme},
      {code_with(R"(" http:/h/api")", kWs, kToken), bad_scheme},
      {code_with(R"("https://h/API")", kWs, kToken), bad_end},
      {code_with(R"("https://h/api/v1")", kWs, kToken), bad_end},
      {code_with(R"("https://h/apis")", kWs, kToken), bad_end},
      {code_with(R"("https://h")", kWs, kToken), bad_end},
      {code_with("\"https://h/" + std::string(2040, 'a') + "/api\"", kWs, kToken),
       "`apiBaseUrl` is longer than 2048 characters."},
      {code_with(kUrl, R"("{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}")", kToken), bad_uuid},
      {code_with(kUrl, R"("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b")", kToken), bad_uuid},
      {code_with(kUrl, kWs, R"("pmxagent:")"), bad_token},
      {code_with(kUrl, kWs, R"("  pmxagent:   ")"), bad_token},
      {code_with(kUrl, kWs, R"("PMXAGENT:abc")"), bad_token},
      {code_with(kUrl, kWs, R"("abc")"), bad_token},
      // No request header could carry these tokens.
      {code_with(kUrl, kWs, R"("pmxagent:ab\ncd")"), commands::kTokenNotHeaderSafe},
      {code_with(kUrl, kWs, R"("pmxagent:ab\r\ncd")"), commands::kTokenNotHeaderSafe},
      {code_with(kUrl, kWs, R"("pmxagent:ab\u0000cd")"), commands::kTokenNotHeaderSafe},
      {code_with(kUrl, kWs, R"("pmxagent:ab\u007fcd")"), commands::kTokenNotHeaderSafe},
      // Three problems at once: the URL is reported.
      {code_with(R"("ftp://h")", R"("x")", R"("y")"), bad_scheme},
      // A missing token is found before the URL is checked.
      {R"({"apiBaseUrl": "ftp://h", "workspaceId": "x"})",
       "The code is missing `token`. Copy the whole code from Pelmitrax Web."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(problem(c.code), c.message);
  }
}

TEST(ConnectionCode, AcceptedCodesAreTrimmed) {
  ConnectionCode c = parse_connection_code(
      "\n\n   {\"apiBaseUrl\": \"  http://localhost:8080/api///  \", \"extra\": [1],\n"
      " \"workspaceId\": \" 0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B\\t\", \"token\": \" pmxagent:x "
      "\"}  \n");
  EXPECT_EQ(c.api_base_url, "http://localhost:8080/api");
  EXPECT_EQ(c.workspace_id, "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(c.token, "pmxagent:x");
  // The longest URL the settings keep, its trailing slashes already gone.
  const std::string longest = "https://h/" + std::string(2034, 'a') + "/api";
  EXPECT_EQ(parse_connection_code(code_with("\"" + longest + "//\"", kWs, kToken)).api_base_url,
            longest);
}

TEST(ConnectionCode, UuidShape) {
  struct Case {
    const char* text;
    bool shaped;
  } cases[] = {
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true},
      {"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", false},
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b0", false},
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-", false},
      {"0190a1b2c3d4-7e5f-8a9b-0c1d2e3f4a5b", false},
      {"0190a1b2--c3d4-7e5f-8a9b-0c1d2e3f4a5", false},
      {"0190a1g2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", false},
      {"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", false},
      {"0190a1b2-c3d4-7e5f-8a9b_0c1d2e3f4a5b", false},
      {"", false},
      {"----", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_shaped(c.text), c.shaped) << c.text;
}

}  // namespace
}  // namespace agent::commands
