/*
 * Checks the UTF-8 text helpers: trimming and splitting on Unicode white space, counting and
 * cutting by character rather than byte, validating and lossily repairing UTF-8, and picking out
 * lines and home-relative paths with their length caps. Invalid bytes count as ordinary non-space
 * content.
 */
#include "util/text.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tovix::util {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n\r\v\f a b \u00a0\u3000\u2029\u0085"), "a b");
  EXPECT_EQ(trim_start("\u2003x "), "x ");
  EXPECT_EQ(trim_end(" x\u202f"), " x");
  // Zero-width space and BOM are not white space.
  EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");
  // Invalid bytes are kept, and never make trimming read past the text.
  EXPECT_EQ(trim("\xa0 x \x80"), "\xa0 x \x80");
  // A lone lead byte at the very end must not send the decoder looking for continuation bytes
  // beyond the text.
  EXPECT_EQ(trim("\xc2"), "\xc2");
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_TRUE(is_blank("\u00a0\t"));
  EXPECT_FALSE(is_blank(" .")) ;
  EXPECT_EQ(split_whitespace("  a\u3000 b\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Text, CharactersNotBytes) {
  const std::string ten = "\u4f60\u597d\U0001f600abcdefg";  // 10 characters
  EXPECT_EQ(char_count(ten), 10u);
  EXPECT_EQ(truncate_chars(ten, 10), ten);
  // More characters than the limit: the first limit characters are kept and an ellipsis is added,
  // so 9 keeps the three wide characters and abcdef.
  EXPECT_EQ(truncate_chars(ten, 9), "\u4f60\u597d\U0001f600abcdef\u2026");
  EXPECT_EQ(truncate_chars(ten, 2), "\u4f60\u597d\u2026");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(take_chars(ten, 3), "\u4f60\u597d\U0001f600");
  // Long ASCII runs between other characters, cut inside and at their edges.
  const std::string runs = std::string(20, 'a') + "\u00e9" + std::string(9, 'b') + "\U0001f600c";
  // runs is 32 characters: 20 a, é, 9 b, an emoji, c. So 21 ends just after é, 29 stops one b
  // short, 31 drops only c, and 40 returns it all.
  EXPECT_EQ(take_chars(runs, 8), std::string(8, 'a'));
  EXPECT_EQ(take_chars(runs, 21), std::string(20, 'a') + "\u00e9");
  EXPECT_EQ(take_chars(runs, 29), std::string(20, 'a') + "\u00e9" + std::string(8, 'b'));
  EXPECT_EQ(take_chars(runs, 31), runs.substr(0, runs.size() - 1));
  EXPECT_EQ(take_chars(runs, 40), runs);
  EXPECT_TRUE(is_valid_utf8(runs + std::string(13, 'z')));
  EXPECT_FALSE(is_valid_utf8(std::string(16, 'z') + "\xc3" + std::string(8, 'z')));
}

TEST(Text, LossyUtf8) {
  EXPECT_EQ(to_valid_utf8("ok \u00e9"), "ok \u00e9");
  // One replacement per maximal ill-formed subpart.
  EXPECT_EQ(to_valid_utf8("a\xe4\xbd" "b"), "a\ufffd" "b");
  EXPECT_EQ(to_valid_utf8("\xff\xfe"), "\ufffd\ufffd");
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // a surrogate
  EXPECT_EQ(to_valid_utf8("\xf0\x9f\x98"), "\ufffd");
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(is_valid_utf8("\U0010ffff"));
}

// ASCII is passed over in runs of eight bytes: a bad byte is found wherever it
// stands in or after such a run.
TEST(Text, Utf8CheckAtEveryPlaceOfALongRun) {
  // The bad byte is tried at each of 20 places, covering the start, inside and tail of the
  // eight-byte chunks. The two-byte é is then accepted at each place too.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(is_valid_utf8(text));
    text.replace(at, 1, "\xff");
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text.replace(at, 1, "\u00e9");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
  }
}

TEST(Text, FirstLine) {
  EXPECT_EQ(first_line("  \n  Title here\r\nmore"), "Title here");
  EXPECT_EQ(first_line(" \t\n "), std::nullopt);
  // The first non-blank line is trimmed and capped at 80 characters, so 90 two-byte characters
  // give 160 bytes.
  EXPECT_EQ(first_line(std::string(100, 'x')), std::string(80, 'x'));
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\u00e9";
  EXPECT_EQ(first_line(accents), accents.substr(0, 160));
}

TEST(Text, LinesTakenOneByOne) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\n\nfour", {"one", "two", "", "four"}},
      {"\n", {""}},
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> lines;
    // next_line consumes one line from rest, dropping its LF, CRLF or final CR. A CR inside a line
    // stays, and an empty text yields no line at all.
    for (std::string_view rest = c.text; !rest.empty();) lines.push_back(next_line(rest));
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST(Text, HomeRelativePath) {
  // Home becomes ~ only at a component boundary. A trailing slash on home is ignored, / or an
  // empty or absent home changes nothing, only the first line is kept, and the result is capped at
  // 160 characters.
  EXPECT_EQ(home_relative_path("/Users/me/code/app", "/Users/me"), "~/code/app");
  EXPECT_EQ(home_relative_path("/Users/me", "/Users/me"), "~");
  // Only at a path-component boundary.
  EXPECT_EQ(home_relative_path("/Users/meg/x", "/Users/me"), "/Users/meg/x");
  EXPECT_EQ(home_relative_path("/home/bobby/x", "/home/bob"), "/home/bobby/x");
  EXPECT_EQ(home_relative_path("/home/bob/x", "/home/bob"), "~/x");
  EXPECT_EQ(home_relative_path("/home/bob/x", "/home/bob/"), "~/x");
  EXPECT_EQ(home_relative_path("/x", "/"), "/x");
  EXPECT_EQ(home_relative_path("/Users/me/a\r\nsecond", "/Users/me"), "~/a");
  EXPECT_EQ(home_relative_path("/tmp/x", std::nullopt), "/tmp/x");
  EXPECT_EQ(home_relative_path("/tmp/x", ""), "/tmp/x");
  const std::string longer = "/" + std::string(200, 'a');
  EXPECT_EQ(home_relative_path(longer, std::nullopt), longer.substr(0, 160));
}

}  // namespace
}  // namespace tovix::util
