// The wording of `agy`'s error output for the phone, and the "--model" argument.
#include <gtest/gtest.h>

#include "antigravity/agent.h"
#include "antigravity/refusal.h"

namespace tovix::antigravity {
namespace {

// The last line that isn't blank is the answer, trimmed and without a leading "Error:" in either
// case; a missing-key or sign-in message anywhere in the output is replaced by its own
// translatable text.
TEST(AntigravityWording, ErrorOutput) {
  const std::string gemini = i18n::Text(T_GEMINI_KEY_MISSING).to_string();
  const std::string sign_in = i18n::Text(T_AGY_NOT_SIGNED_IN).to_string();
  struct Case {
    const char* output;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \n\r\n\t\n", std::nullopt},
      {"Error: the model is overloaded\n", "the model is overloaded"},
      {"error: lower case too\r\n\n", "lower case too"},
      {"first\nlast line  \n", "last line"},
      {"GEMINI_API_KEY is not set\nsomething else\n", gemini},
      {"Error: authentication required\n", sign_in},
      {"Please sign in\n", sign_in},
  };
  for (const auto& c : cases) {
    auto worded = antigravity_error_text(c.output);
    EXPECT_EQ(worded ? std::optional<std::string>(worded->to_string()) : std::nullopt, c.expected) << c.output;
  }
  // Output longer than the limit is cut: 600 x's give their first 500.
  EXPECT_EQ(antigravity_error_text(std::string(600, 'x'))->to_string(), std::string(500, 'x'));
  EXPECT_EQ(word_optional_error(std::nullopt), std::nullopt);
  // Unlike `antigravity_error_text`, a blank string is passed through unchanged.
  EXPECT_EQ(word_optional_error(std::string(" "))->to_string(), " ");
}

TEST(AntigravityWording, ModelArgument) {
  EXPECT_EQ(model_argument("m", std::string("high")), "m-high");
  // "default" and no effort at all both leave the model name bare.
  EXPECT_EQ(model_argument("m", std::string("default")), "m");
  EXPECT_EQ(model_argument("m", std::nullopt), "m");
}

}  // namespace
}  // namespace tovix::antigravity
