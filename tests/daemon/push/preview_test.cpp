/*
 * Checks push_preview, which turns a message's Markdown into one plain line for a notification.
 * The first test is a table of inputs with the exact line expected for each, covering what
 * decoration is stripped and what is kept. The second test covers the cut to kPreviewChars
 * characters. When nothing is left after stripping, the result is no preview at all (nullopt), not
 * an empty string.
 */
#include "push/texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace tovix::push {
namespace {

// Each case pairs an input with its exact expected line. The case name is streamed into a failing
// expectation, so a broken row can be found among the loop's results.
TEST(PushPreview, MarkdownBecomesOnePlainLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> preview;
  };
  // The rows set the rules. Marks are dropped only where they decorate: an underscore between word
  // characters stays, even between non-ASCII letters, and a lone ~ stays. "12." counts as
  // numbering but "1234." is kept as text. A link keeps its label word for word, even when the
  // label holds ** marks. Brackets that are not followed by a complete (target) are left as they
  // are.
  const std::vector<Case> cases = {
      {"plain", "Done.", "Done."},
      {"heading keeps its words", "## Summary of changes\nAll good", "Summary of changes All good"},
      {"quote then heading", ">  # Note", "Note"},
      {"task items", "- [x] wrote tests\n- [ ] ship it", "wrote tests ship it"},
      {"bullets", "* one\n+ two\n- three", "one two three"},
      {"numbered", "1. first\n12. second\n1234. not a number", "first second 1234. not a number"},
      {"a dot that isn't numbering", "v1. two", "v1. two"},
      {"bold, italic and code", "**Fixed** the `parse_args` *bug*", "Fixed the parse_args bug"},
      {"underscores only inside words", "_emph_ snake_case __init__ a_", "emph snake_case init a"},
      {"non-ASCII letters keep their underscore", "é_ü 名_前", "é_ü 名_前"},
      {"strike-through", "~~old~~ ~approx", "old ~approx"},
      {"table", "| a | b |\n|---|:--|\n| 1 | 2 |", "a b 1 2"},
      {"link keeps its text unchanged", "See [the **docs**](https://x.y/z) now", "See the **docs** now"},
      {"image", "![diagram](d.png) here", "diagram here"},
      {"not a link", "[a] (b) and [c](d", "[a] (b) and [c](d"},
      {"a lone bang", "Wow! [x]", "Wow! [x]"},
      {"code fence lines go, their lines stay", "Run:\n```bash\nmake test\n```\nDone", "Run: make test Done"},
      {"tilde fence", "~~~\ncode\n~~~", "code"},
      {"rules and blank lines", "a\r\n\r\n---\n***\n___\n===\n   \nb", "a b"},
      {"white space collapses", "a \t b\n\n  c  ", "a b c"},
      {"only decoration", "```\n```\n---\n\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"marks only", "**", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(push_preview(c.text), c.preview) << c.name;
  }
}

// Two hundred two-byte é characters are far over the limit. The result must be cut to exactly
// kPreviewChars characters, counted as code points and not bytes. It must still be valid UTF-8 and
// must carry no ellipsis.
TEST(PushPreview, IsCutAt140CharactersNeverInsideOne) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "é";
  auto preview = push_preview(text);
  ASSERT_TRUE(preview);
  EXPECT_EQ(util::char_count(*preview), kPreviewChars);
  EXPECT_TRUE(util::is_valid_utf8(*preview));
  EXPECT_EQ(preview->find("…"), std::string::npos);

  // Exactly 140 ASCII characters sits at the limit and comes back unchanged, so the cut applies
  // only above it.
  EXPECT_EQ(push_preview(std::string(140, 'a')), std::string(140, 'a'));
}

}  // namespace
}  // namespace tovix::push
