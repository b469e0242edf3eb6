#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::strict_json {
namespace {

TEST(StrictJson, SyntaxErrorPositionCountsCharactersFromOne) {
  struct Case {
    std::string text;
    std::size_t line, column;
  } cases[] = {
      {"{", 1, 1},         {"{,}", 1, 2},     {"{} x", 1, 4},
      {"\n\n  [1,", 3, 5}, {"\"é\" x", 1, 5}, {"{\"a\":\n  tru}", 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const SyntaxError& e) {
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
    }
  }
}

TEST(StrictJson, DuplicatesAreReportedWithTheirObjectsPointer) {
  std::vector<std::string> seen;
  auto value = parse(R"({"a":1,"a":2,"s":{"x":[0,{"k":1,"k":2}],"x":3},"l":[{"q":1,"q":1}]})",
                     noting_duplicates([&](const std::string& object, const std::string& key) {
                       seen.push_back(object + "#" + key);
                     }));
  EXPECT_EQ(seen, (std::vector<std::string>{"#a", "/s/x/1#k", "/s#x", "/l/0#q"}));
  EXPECT_EQ(value.at("a"), 2);
  EXPECT_EQ(value.at("s").at("x"), 3);
}

}  // namespace
}  // namespace agent::strict_json
