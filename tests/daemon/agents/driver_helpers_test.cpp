// The small text and JSON helpers of the per-turn CLI drivers.
#include "agents/driver_helpers.h"

#include <gtest/gtest.h>

namespace tovix::agents {
namespace {

using Split = std::optional<std::pair<std::string, std::string>>;

TEST(DriverHelpers, SplitModelSuffixAtTheLastBlankParenthesis) {
  struct Case {
    const char* line;
    Split expected;
  };
  // The split is at the last " (": the suffix keeps the closing parenthesis. A name with no blank
  // before "(", such as "Name(x)", isn't split.
  const Case cases[] = {
      {"Gemini 3 Pro (High)", Split{{"Gemini 3 Pro", "High)"}}},
      {"M (preview) (Low)", Split{{"M (preview)", "Low)"}}},
      {"Plain", std::nullopt},
      {"Name(x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_model_suffix(c.line), c.expected) << c.line;
}

TEST(DriverHelpers, JsonErrorTextOnlyForAText) {
  EXPECT_EQ(json_error_text(json::Value::parse(R"({"error": "x"})")), "x");
  // Only a string "error" gives text. An object under "error", or a value that isn't an object,
  // gives nullopt.
  EXPECT_EQ(json_error_text(json::Value::parse(R"({"error": {"message": "x"}})")), std::nullopt);
  EXPECT_EQ(json_error_text(json::Value::parse(R"("error")")), std::nullopt);
  EXPECT_EQ(opt_str_to_owned(std::string_view("a")), "a");
  EXPECT_EQ(opt_str_to_owned(std::nullopt), std::nullopt);
}

// What a program's "--version" printed, as the log and the phone's label show it.
TEST(DriverHelpers, VersionLabelIsTheFirstLineEscaped) {
  struct Case {
    std::string printed;
    std::string label;
  };
  // Only the first line is kept, and the "\r" before its line feed is dropped. Control characters
  // become \x escapes. A label over 64 characters is cut to 64 with an ellipsis, so 100 nines give
  // 64 nines and "…".
  const Case cases[] = {
      {"1.12.0", "1.12.0"},
      {"1.12.0\nUpdate available: 1.13.0", "1.12.0"},
      {"2025.11.25-d5b3271\r\nmore", "2025.11.25-d5b3271"},
      {"1.0\x1b[31m red\x07", "1.0\\x1b[31m red\\x07"},
      {"", ""},
      {std::string(100, '9'), std::string(64, '9') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_label(c.printed), c.label) << c.printed;
}

}  // namespace
}  // namespace tovix::agents
