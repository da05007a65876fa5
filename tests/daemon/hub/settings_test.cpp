/*
 * Tests the readers and writers of the access level and of the settings record through their
 * public calls. The local read helper wraps a json::Reader around the text, reads one access
 * level, and turns a failure into its message string, so cases can compare levels and exact error
 * texts alike. An access level is accepted as a bare string or as a one-key object whose value is
 * null. The settings record must be a whole object, and a missing access field gives Ask. The last
 * test ties writing, naming and reading back together and fixes the file's exact layout.
 */
#include "hub/settings.h"

#include <optional>

#include <gtest/gtest.h>

namespace tovix::hub {
namespace {

// Only message() of the reader's error is kept, so the error cases compare text alone and not
// where in the input the reader stopped.
std::expected<AccessLevel, std::string> read(std::string_view text) {
  json::Reader reader(text);
  auto level = read_access_level(reader);
  if (!level) return std::unexpected(level.error().message());
  return *level;
}

TEST(AccessLevel, ReadsTheForms) {
  struct Case {
    const char* json;
    AccessLevel level;
  } cases[] = {
      {"\"ask\"", AccessLevel::Ask},
      {"\"edits\"", AccessLevel::Edits},
      {"\"full\"", AccessLevel::Full},
      {"\n   \"full\"", AccessLevel::Full},
      {"\"\\u0065dits\"", AccessLevel::Edits},  // compared after escapes are decoded
      {"{\"edits\": null}", AccessLevel::Edits},
      {" { \"ask\"\t:\nnull } ", AccessLevel::Ask},
  };
  for (const auto& c : cases) {
    auto level = read(c.json);
    ASSERT_TRUE(level.has_value()) << c.json << ": " << level.error();
    EXPECT_EQ(*level, c.level) << c.json;
  }
}

// Names match case-sensitively and without trimming, so "Full" and " ask" are refused. Values that
// are neither string nor object give "expected value". Input cut short gives the EOF message of
// whatever was being read. An object's value must be null, and a second key after the first is
// refused.
TEST(AccessLevel, RefusesWithTheReadersMessages) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"\"Full\"", "unknown variant `Full`, expected one of `ask`, `edits`, `full`"},
      {"\"edit\"", "unknown variant `edit`, expected one of `ask`, `edits`, `full`"},
      {"\" ask\"", "unknown variant ` ask`, expected one of `ask`, `edits`, `full`"},
      {"2", "expected value"},
      {"true", "expected value"},
      {"null", "expected value"},
      {"[]", "expected value"},
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {"{}", "expected value"},
      {"{", "EOF while parsing an object"},
      {"{1: null}", "key must be a string"},
      {"{\"bogus\": null}", "unknown variant `bogus`, expected one of `ask`, `edits`, `full`"},
      {"{\"edits\" null}", "expected `:`"},
      {"{\"edits\"", "EOF while parsing an object"},
      {"{\"edits\": 1}", "invalid type: integer `1`, expected unit"},
      {"{\"edits\": \"x\"}", "invalid type: string \"x\", expected unit"},
      {"{\"edits\": null", "EOF while parsing an object"},
      {"{\"edits\": null, \"full\": null}", "expected value"},
  };
  for (const auto& c : cases) {
    auto level = read(c.json);
    // ASSERT_FALSE stops the case before error() is called on a result that holds a value.
    ASSERT_FALSE(level.has_value()) << c.json;
    EXPECT_EQ(level.error(), c.error) << c.json;
  }
}

TEST(AccessLevel, PositionMovesPastTheValueOnly) {
  // Two spaces and the seven characters of "edits" with its quotes make offset 9, so substr(9)
  // leaves " , rest". Leading space is consumed, but nothing after the closing quote is.
  const std::string text = "  \"edits\" , rest";
  json::Reader reader(text);
  ASSERT_TRUE(read_access_level(reader).has_value());
  EXPECT_EQ(text.substr(reader.offset()), " , rest");
}

// Unlike a bare level, the record must be an object covering the whole input. Unknown fields are
// skipped with any nested value, a repeated access field is refused, and an empty object falls
// back to Ask.
TEST(Settings, ReadsTheRecord) {
  struct Case {
    const char* text;
    // When empty, the case must be refused, and error then holds the exact expected message.
    std::optional<AccessLevel> level;  // none: refused
    const char* error;
  } cases[] = {
      {"{\n  \"access\": \"full\"\n}", AccessLevel::Full, ""},
      {"{\"access\": \"edits\", \"other\": [1, {\"x\": 2}]}", AccessLevel::Edits, ""},
      {"{}", AccessLevel::Ask, ""},
      {"{\"access\": \"edits\", \"access\": \"full\"}", std::nullopt, "duplicate field `access`"},
      {"{\"access\": \"bogus\"}", std::nullopt,
       "unknown variant `bogus`, expected one of `ask`, `edits`, `full`"},
      {"\"full\"", std::nullopt, "invalid type: string \"full\", expected struct Settings"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct Settings"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Settings"},
      {"null", std::nullopt, "invalid type: null, expected struct Settings"},
      {"{\"access\": \"ask\"} x", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto settings = parse_settings(c.text);
    if (c.level) {
      // display() is used here only to print the unexpected error when a valid case fails.
      ASSERT_TRUE(settings.has_value()) << c.text << ": " << settings.error().display();
      EXPECT_EQ(settings->access, *c.level) << c.text;
    } else {
      ASSERT_FALSE(settings.has_value()) << c.text;
      EXPECT_EQ(settings.error().message(), c.error) << c.text;
    }
  }
}

// For all three levels, the written JSON must read back to the same level, and the name must map
// back to it too.
TEST(AccessLevel, WriteReadRoundTripAndFileLayout) {
  for (AccessLevel level : {AccessLevel::Ask, AccessLevel::Edits, AccessLevel::Full}) {
    EXPECT_EQ(read(write_access_level(level)), level);
    EXPECT_EQ(access_level_from_name(access_level_name(level)), level);
  }
  // The record is written as an object indented by two spaces, with no newline after the closing
  // brace.
  EXPECT_EQ(settings_text({AccessLevel::Edits}), "{\n  \"access\": \"edits\"\n}");
  EXPECT_EQ(parse_settings(settings_text({AccessLevel::Full}))->access, AccessLevel::Full);
}

}  // namespace
}  // namespace tovix::hub
