#include "service/list_entries.h"

#include <gtest/gtest.h>

namespace agent::service {
namespace {

using nlohmann::json;

std::string listed(const char* answer) {
  return list_entries_to_json(list_entries_from_json(json::parse(answer))).dump();
}

TEST(ListEntries, KeepsElementsWithATextIdInOrder) {
  struct Case {
    const char* answer;
    const char* expected;
  } cases[] = {
      {"[]", "[]"},
      {R"({"items":[{"id":"p1","name":"A"}]})", "[]"},
      {"null", "[]"},
      {R"("p1")", "[]"},
      {"3", "[]"},
      {R"([{"id":"p1","name":"Alpha","color":"red"},{"id":"p2","name":"Beta"}])",
       R"([{"id":"p1","name":"Alpha"},{"id":"p2","name":"Beta"}])"},
      {R"([{"id":7,"name":"numeric"},{"name":"no id"},{"id":null},"p",null,[],{"id":"","name":"x"}])",
       R"([{"id":"","name":"x"}])"},
      {R"([{"id":"a"},{"id":"b","name":null},{"id":"c","name":5},{"id":"d","name":""},{"id":"e","name":{}}])",
       R"j([{"id":"a","name":"(unnamed)"},{"id":"b","name":"(unnamed)"},{"id":"c","name":"(unnamed)"},)j"
       R"j({"id":"d","name":""},{"id":"e","name":"(unnamed)"}])j"},
      {R"([{"id":"b","name":"B"},{"id":"a","name":"A"},{"id":"b","name":"B"}])",
       R"([{"id":"b","name":"B"},{"id":"a","name":"A"},{"id":"b","name":"B"}])"},
      {R"([{"id":" p 1 ","name":" Spaced "}])", R"([{"id":" p 1 ","name":" Spaced "}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.answer), c.expected) << c.answer;
}

TEST(ListEntries, ObjectKeysComeIdThenName) {
  // "name" before "id" in the answer; the written form keeps the declared order.
  EXPECT_EQ(listed(R"([{"name":"Z","id":"1"}])"), R"([{"id":"1","name":"Z"}])");
}

}  // namespace
}  // namespace agent::service
