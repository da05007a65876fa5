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

// Strings are scanned eight bytes at a time: an escape, the closing quote or
// a control character is found wherever it stands in a long string, kept or
// left out.
TEST(PrunedParse, StringsReadAlikeWhereverTheirSpecialBytesStand) {
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string plain(20, 'a');
    const auto with = [&](std::string_view piece) {
      return "\"" + plain.substr(0, at) + std::string(piece) + plain.substr(at) + "\"";
    };
    const auto parsed = [](const std::string& text) { return parse_outside_pruned(text, kOuter); };
    EXPECT_EQ(parsed(with("\\n")), Value(plain.substr(0, at) + "\n" + plain.substr(at))) << at;
    EXPECT_EQ(parsed(with("\\\"")), Value(plain.substr(0, at) + "\"" + plain.substr(at))) << at;
    EXPECT_EQ(parsed("[\"" + plain.substr(0, at) + "\", 1]"), Value::array({plain.substr(0, at), 1})) << at;
    EXPECT_EQ(parsed(with("\x7f \xc3\xa9")), Value(plain.substr(0, at) + "\x7f \xc3\xa9" + plain.substr(at))) << at;
    EXPECT_EQ(parsed("{\"b\": " + with("\\\"") + ", \"a\": 1}"), Value::parse(R"({"a": 1})")) << at;
    for (std::string_view bad : {"\t", "\x1f", "\xff"}) EXPECT_FALSE(parsed(with(bad))) << at;
    // Left out, only its syntax is checked.
    for (std::string_view bad : {"\t", "\x1f"}) EXPECT_FALSE(parsed("{\"b\": " + with(bad) + ", \"a\": 1}")) << at;
  }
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
