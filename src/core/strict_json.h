// Strict JSON reading: one value with nothing but white space around it, no byte-order mark,
// syntax errors placed by line and column; and the noting of keys given twice in one object,
// which the library would otherwise take silently (the later value winning). Pure, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace agent::strict_json {

// A syntax error of a JSON text, with the line and column (both from 1, the column counted in
// characters) of the character where the reader stopped.
class SyntaxError : public Error {
 public:
  SyntaxError(const std::string& message, std::size_t line, std::size_t column)
      : Error(message), line(line), column(column) {}
  std::size_t line;
  std::size_t column;
};

// Parses exactly one JSON value with optional white space around it, calling `callback` as
// nlohmann's parser does. Unlike the library's default, a leading byte-order mark is an error.
// Throws SyntaxError ("syntax error at line {} column {}", "number out of range at ...",
// "expected value at line 1 column 1"), or what the callback throws.
nlohmann::json parse(std::string_view text,
                     const nlohmann::json::parser_callback_t& callback = nullptr);

// Called for a key given twice in one object, `object` being that object's JSON pointer ("" at
// the top, "/settings", "/0"). It may throw to refuse the text.
using DuplicateKeyHandler = std::function<void(const std::string& object, const std::string& key)>;

// A parser callback that calls on_duplicate for every key given twice in an object and keeps
// every value. Memory stays linear in the text whatever the nesting. One callback per parse.
nlohmann::json::parser_callback_t noting_duplicates(DuplicateKeyHandler on_duplicate);

}  // namespace agent::strict_json
