// Outside JSON pruned to the members a reader keeps: the same acceptance as
// the full parse, the members left out never built.
#include "json/pruned.h"

#include <gtest/gtest.h>

namespace tovix::json {
namespace {

const Shape kInner{{{"keep", nullptr}}};
const Shape kOuter{{{"a", nullptr}, {"list", &kInner}}};

TEST(PrunedParse, KeepsOnlyTheShapesMembers) {
  const auto value = parse_outside_pruned(
      R"({"a": {"deep": [1, 2]}, "b": "dropped", "list": [{"keep": 1, "drop": {"x": "\ud83d\ude00"}}, "text", 3]})",
      kOuter);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Value::parse(R"({"a": {"deep": [1, 2]}, "list": [{"keep": 1}, "text", 3]})"));
  // A value that isn't an object or array is kept whole.
  EXPECT_EQ(parse_outside_pruned(R"("x")", kOuter), Value("x"));
  EXPECT_EQ(parse_outside_pruned(R"({"a": 1, "a": 2})", kOuter), Value::parse(R"({"a": 2})"));
}

TEST(PrunedParse, RefusesWhatTheFullParseRefuses) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad : {std::string("{\"a\": 1"), std::string("{\"b\": tru}"), std::string("{} x"),
                                 std::string(""), std::string("{\"a\": \"\xff\"}"), "{\"b\": " + deep + "}",
                                 "{\"a\": " + deep + "}"}) {
    EXPECT_FALSE(parse_outside_pruned(bad, kOuter)) << bad;
  }
}

}  // namespace
}  // namespace tovix::json
