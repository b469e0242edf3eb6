#include "core/strict_json.h"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace agent::strict_json {
namespace {

using nlohmann::json;

// Line and column (from 1, column in characters) of byte `pos`; a position past the end
// points at the last character, where the reader ran out of input.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t pos) {
  if (text.empty()) return {1, 1};
  if (pos >= text.size()) pos = text.size() - 1;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return {line, utf8::scalar_count(text.substr(line_start, pos + 1 - line_start))};
}

// Finds where the reader stopped, for errors the library reports without a position (a number
// too large for a double, "1e309"): a reading pass that only records its first error.
struct ErrorPosition : json::json_sax_t {
  std::size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

}  // namespace

json parse(std::string_view text, const json::parser_callback_t& callback) {
  // The library skips one leading byte-order mark on its own; a JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw SyntaxError("expected value at line 1 column 1", 1, 1);
  try {
    return json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const json::parse_error& e) {
    auto [line, column] = line_and_column(text, e.byte == 0 ? 0 : e.byte - 1);
    throw SyntaxError(fmt::format("syntax error at line {} column {}", line, column), line, column);
  } catch (const json::out_of_range& e) {
    if (e.id != 406) throw;  // 406: a number too large for a double
    ErrorPosition sax;
    json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
    auto [line, column] = line_and_column(text, sax.position == 0 ? 0 : sax.position - 1);
    throw SyntaxError(fmt::format("number out of range at line {} column {}", line, column), line,
                      column);
  }
}

json::parser_callback_t noting_duplicates(DuplicateKeyHandler on_duplicate) {
  // One pointer text for the innermost open container, grown and cut back as containers open
  // and close, so memory stays linear in the text whatever the nesting.
  struct Frame {
    bool object;
    std::size_t parent_pointer_size;
    std::string key;
    long index = -1;
    std::set<std::string> keys;
  };
  struct State {
    std::vector<Frame> open;
    std::string pointer;
  };
  auto state = std::make_shared<State>();
  return [state, on_duplicate = std::move(on_duplicate)](int, json::parse_event_t event,
                                                         json& parsed) {
    using E = json::parse_event_t;
    std::vector<Frame>& open = state->open;
    std::string& pointer = state->pointer;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        std::size_t before = pointer.size();
        if (!open.empty()) {
          Frame& top = open.back();
          pointer += '/';
          pointer += top.object ? top.key : std::to_string(++top.index);
        }
        open.push_back({event == E::object_start, before, {}, -1, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        pointer.resize(open.back().parent_pointer_size);
        open.pop_back();
        break;
      case E::key: {
        Frame& top = open.back();
        top.key = parsed.get_ref<const std::string&>();
        if (!top.keys.insert(top.key).second) on_duplicate(pointer, top.key);
        break;
      }
      case E::value:
        if (!open.empty() && !open.back().object) ++open.back().index;
        break;
    }
    return true;
  };
}

}  // namespace agent::strict_json
