/*
 * Checks that parse_outside accepts exactly what the library's Value::parse accepts up to a
 * nesting depth of 512, returns the same value, and takes a smaller limit as its second argument.
 * It also checks that walk visits every value parent first in document order, keeping its own
 * stack so that depth is not bounded by recursion.
 */
#include "json/outside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovix::json {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseOutside, AcceptsWhatTheLibraryAcceptsWithinTheDepth) {
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,2.5,"x",null,true],"b":{}})", true},
      {" 7 ", true},
      {R"({"k":1,"k":2})", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"1 2", false},
      {"\"\xff\"", false},  // not UTF-8
      {nested_arrays(512), true},
      {nested_arrays(513), false},
      {nested_arrays(40'000), false},
      {std::string(513, '[') + "1", false},  // refused before the missing ends are noticed
  };
  for (const auto& c : cases) {
    const auto parsed = parse_outside(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text.substr(0, 40);
    // With exceptions off, a refused text gives a discarded value instead of throwing; the
    // comparison is made only when parse_outside succeeded.
    const Value library = Value::parse(c.text, nullptr, false);
    if (parsed) {
      EXPECT_EQ(*parsed, library) << c.text.substr(0, 40);
    }
  }
  EXPECT_EQ(parse_outside(R"({"k":1,"k":2})")->at("k"), 2) << "the last of a repeated key";
  EXPECT_TRUE(parse_outside(R"({"a":{"b":[1]}})", 3));
  EXPECT_FALSE(parse_outside(R"({"a":{"b":[1]}})", 2));
}

TEST(Walk, VisitsEveryValueInOrderWithoutRecursion) {
  const Value value = *parse_outside(R"({"a":[1,{"b":"x"}],"c":"y"})");
  std::vector<std::string> seen;
  walk(value, [&](const Value& v) { seen.push_back(v.is_structured() ? std::string(v.is_array() ? "[]" : "{}") : v.dump()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"{}", "[]", "1", "{}", "\"x\"", "\"y\""}));

  // A tree far deeper than any parse allows, built by hand: the walk's depth is its own.
  Value deep = Value::array();
  Value* tip = &deep;
  for (int i = 1; i < 100'000; ++i) {
    tip->push_back(Value::array());
    // Each new array becomes the tip, so after the loop there are 100'000 nested arrays plus the
    // leaf, 100'001 values to visit.
    tip = &tip->back();
  }
  tip->push_back("leaf");
  std::size_t strings = 0, visited = 0;
  walk(deep, [&](const Value& v) {
    ++visited;
    if (v.is_string()) ++strings;
  });
  EXPECT_EQ(strings, 1u);
  EXPECT_EQ(visited, 100'001u);
}

}  // namespace
}  // namespace tovix::json
