// Request bodies and answer reading: compact sorted JSON out; JSON within a nesting limit,
// declared records without duplicate keys, or lossy text in; redaction of the token from
// answer excerpts. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/strict_json.h"

namespace agent::api {

struct ApiResponse;

// Compact JSON, keys in ascending byte order at every depth, invalid UTF-8 replaced.
std::string json_body_text(const nlohmann::json& body);
std::string json_body_text(const nlohmann::ordered_json& body);

// Containers open at once in any answer the agent reads; one more is the reader's decode
// failure, so a hostile answer cannot grow the parser's memory without bound.
inline constexpr int kAnswerNestingLimit = 512;
inline constexpr const char* kNestingTooDeep = "JSON nested deeper than 512 levels";

// Parses one answer text (white space around it allowed) as one JSON value within the nesting
// limit, calling `callback` as nlohmann's parser does. Throws agent::Error with the parser's
// text, kNestingTooDeep, or what the callback throws.
nlohmann::json parse_answer_json(std::string_view text,
                                 const nlohmann::json::parser_callback_t& callback = nullptr);

// The body as one JSON value (white space around it allowed). Throws DecodeError when the
// body was not read to its end or is not JSON within the nesting limit.
nlohmann::json read_json_body(const ApiResponse& response);

// The same for a declared record: a key given twice in any object is also a DecodeError.
nlohmann::json read_json_record(const ApiResponse& response);

// Parses one JSON value (white space around it allowed) and rejects a key given twice in any
// object. Throws agent::Error.
nlohmann::json parse_json_record(std::string_view text);

// parse_answer_json calling on_duplicate(object, key) for every key given twice in an object
// (see strict_json::noting_duplicates); the later value is kept. Readers of declared records
// use it to refuse only their own keys. Throws agent::Error when the text is not JSON within
// the nesting limit (or when on_duplicate throws).
nlohmann::json parse_json_noting_duplicates(std::string_view text,
                                            const strict_json::DuplicateKeyHandler& on_duplicate);

// The body as text, invalid UTF-8 replaced by U+FFFD; "" when it was not read to its end.
std::string read_text_body(const ApiResponse& response);

// A service's answer text with every occurrence of the secret (the bearer token) replaced by
// "[redacted]", so an answer that echoes the request's headers cannot carry the token into the
// queue database. One pass, linear in the text. Apply before cutting, so no fragment survives.
std::string redact_secret(std::string text, std::string_view secret);

// utf8::prefix(redact_secret(text, secret), n), reading only as much of `text` as those n
// characters need: a refusal's excerpt costs the same for a 16 MiB body as for a short one.
std::string refusal_excerpt(std::string_view text, std::string_view secret, std::size_t n);

}  // namespace agent::api
