// Members of outside JSON objects without building them: the same texts as
// parse_outside, the same values.
#include "json/outside_members.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace tovix::json {
namespace {

constexpr std::array<std::string_view, 3> kKeys{"a", "b", "é"};

// outside_members agrees with parse_outside on the text: both refuse it, or
// every asked member is there in both with the same value.
void expect_agreement(const std::string& text) {
  // Holds one optional raw slice per key, in kKeys order, inside an outer optional that is empty
  // when the text is refused or is not an object.
  const auto members = outside_members(text, kKeys);
  const auto parsed = parse_outside(text);
  const bool object = parsed && parsed->is_object();
  ASSERT_EQ(members.has_value(), object) << testing::PrintToString(text);
  if (!object) return;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto it = parsed->find(kKeys[i]);
    // For a repeated key the full parse keeps the last value, so the slice must be the last
    // occurrence too: in the first text "a" must come back as 3, not 1.
    ASSERT_EQ((*members)[i].has_value(), it != parsed->end()) << text << " " << kKeys[i];
    if (!(*members)[i]) continue;
    // The slice is raw JSON text; parsed on its own it must equal the value the full parse holds
    // under that key.
    EXPECT_EQ(parse_outside(*(*members)[i]), *it) << text << " " << kKeys[i];
    if (it->is_string()) {
      EXPECT_EQ(outside_string((*members)[i]), it->get<std::string>()) << text;
    }
  }
}

// Builds {"a":[[...]]}; the object adds one level, so nested(511) is 512 levels deep and
// nested(512) is 513, on either side of the limit parse_outside keeps by default.
std::string nested(std::size_t depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(OutsideMembers, TheTextsTheParseAccepts) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":"two","c":[1,{"a":"inner"}],"a":3})",
      R"(  {"a" : -0.5e+3 , "b" : null , "\u00e9" : true }  )",
      R"({"a":"esc \" \\ \/ \b \f \n \r \t \u0041 \ud83d\ude00 é"})",
      "\xEF\xBB\xBF{\"a\":1}",
      R"({})",
      R"({"b":{}, "a":[]})",
      R"({"a":1,})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00\ud800"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xe0\x80\xaf\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xc3\"}",
      R"({"a":1} x)",
      R"({"a":1}{})",
      R"({"a" 1})",
      R"({a:1})",
      R"([{"a":1}])",
      R"("a")",
      "",
      "   ",
      "{\"a\":[1,2,]}",
      "{\"a\":[1 2]}",
      "{\"a\":{\"x\":1,}}",
      "{\"a\":{\"x\" 1}}",
      "{\"a\":{1:2}}",
      R"({"a":1e400})",
      R"({"a":-1.5E+400})",
      R"({"a":1e-400})",
      "{\"a\":" + std::string(400, '9') + "}",
      "{\"a\":" + std::string(300, '9') + "}",
      nested(511),
      nested(512),
      nested(40'000),
  };
  for (const auto& text : texts) expect_agreement(text);
  // The third argument is a depth limit; {"a":{"b":[1]}} is three levels deep, so 2 refuses it and
  // 3 accepts it.
  EXPECT_FALSE(outside_members(R"({"a":{"b":[1]}})", kKeys, 2));
  EXPECT_TRUE(outside_members(R"({"a":{"b":[1]}})", kKeys, 3));
}

TEST(OutsideMembers, AgreesOnDamagedLines) {
  // Every kind of damage a line can take, at random places, from a fixed seed.
  const std::vector<std::string> seeds = {
      R"({"a":1,"b":{"x":[true,false,null,"s\"q"]},"é":"v\u00e9\ud83d\ude00","c":-12.5e-3})",
      R"({"b":"Created At: 2026\nline","a":[{"name":"run","args":"{\"k\":1}"}],"a":"last"})",
  };
  const std::string alphabet = "{}[]\":,\\ -+.0123456789eEtrufalsn\x01\x7f\xc3\xa9\xed\xff\xf0";
  std::mt19937 rng(20260102);
  for (int round = 0; round < 20'000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Checking for an empty text keeps the modulo below from dividing by zero after deletions.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    expect_agreement(text);
    // An ASSERT inside expect_agreement returns only from that helper, so the loop stops here
    // instead of repeating thousands of failures.
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(OutsideMembers, Integers) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"7", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  // outside_integer gives a value only for an integer literal within int64; a float, an exponent
  // form, an out-of-range integer or a quoted number yields none, even when it is whole.
  for (const auto& [raw, value] : cases) EXPECT_EQ(outside_integer(std::string_view(raw)), value) << raw;
  // An absent member gives no integer rather than an error, and a slice that is not a JSON string
  // likewise gives no string.
  EXPECT_EQ(outside_integer(std::nullopt), std::nullopt);
  EXPECT_EQ(outside_string(std::string_view("12")), std::nullopt);
}

}  // namespace
}  // namespace tovix::json
