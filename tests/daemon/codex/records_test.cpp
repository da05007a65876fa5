// Collectors over Codex's JSON records and the model choices of a new chat.
#include "codex/records.h"

#include <gtest/gtest.h>

namespace tovix::codex {
namespace {

using json::Value;

// change_paths keeps only string paths and returns nothing for a null pointer. content_texts needs
// both a listed type and a string text, so an empty type list yields none. string_elements drops
// non-strings. typed_images keeps only type "image" with an image mime type and data: the
// text/plain, input_image and data-less entries are dropped.
TEST(CodexRecords, Collectors) {
  const Value changes = Value::parse(R"([{"path":"a"},{"path":7},{"x":1},"b",{"path":"c"}])");
  EXPECT_EQ(change_paths(&changes), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(change_paths(nullptr).empty());
  const Value content = Value::parse(
      R"([{"type":"input_text","text":"one"},{"type":"output_text","text":"two"},{"type":"image","text":"x"},)"
      R"({"type":"input_text","text":3},{"text":"untyped"}])");
  EXPECT_EQ(content_texts(&content, {"input_text", "output_text"}), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(content_texts(&content, {}).empty());
  const Value words = Value::parse(R"(["git", 1, "log", null])");
  EXPECT_EQ(string_elements(&words), (std::vector<std::string>{"git", "log"}));
  const Value images = Value::parse(
      R"([{"type":"image","mimeType":"image/png","data":"AA"},{"type":"image","mimeType":"text/plain","data":"x"},)"
      R"({"type":"input_image","mimeType":"image/png","data":"BB"},{"type":"image","mimeType":"image/gif"}])");
  EXPECT_EQ(typed_images(&images), (std::vector<core::ImageArg>{{"image/png", "AA"}}));
}

// Only a boolean true hides a model: "b" is dropped, while "c" with the string "true" and "d"
// without the field stay, giving three.
TEST(CodexRecords, ModelChoices) {
  const Value data = Value::parse(R"([
    {"model":"a","displayName":"A","description":"first","hidden":false,
     "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"quick"},{"reasoningEffort":5},
                                  {"reasoningEffort":"xHigh"}]},
    {"model":"b","hidden":true},
    {"model":"c","hidden":"true"},
    {"model":"d"}])");
  const auto visible = visible_codex_models(&data);
  ASSERT_EQ(visible.size(), 3u);
  const Value choices = codex_model_choices(visible);
  // Keys come out in alphabetical order. An effort whose reasoningEffort isn't a string is
  // dropped, and names capitalise the first letter ("xHigh" → "XHigh"). A missing displayName or
  // description becomes null.
  EXPECT_EQ(json::write(choices),
            R"([{"description":"first","efforts":[{"description":"quick","name":"Low","value":"low"},)"
            R"({"description":null,"name":"XHigh","value":"xHigh"}],"name":"A","value":"a"},)"
            R"({"description":null,"efforts":[],"name":null,"value":"c"},)"
            R"({"description":null,"efforts":[],"name":null,"value":"d"}])");
}

// Nested error.message is trimmed and gets the code in parentheses. A top-level message is used
// when "error" isn't an object. Text with no message, or not JSON at all, is returned unchanged,
// spaces included.
TEST(CodexErrorText, Wordings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":" Too many requests ","code":"rate_limit"}})", "Too many requests (rate_limit)"},
      {R"( {"message":" plain "} )", "plain"},
      {R"({"error":"flat","message":"outer"})", "outer"},
      {R"({"code":"x"})", R"({"code":"x"})"},
      {" not json ", " not json "},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(codex_error_text(raw), expected) << raw;
}

}  // namespace
}  // namespace tovix::codex
