// Outside text in log lines: escaped onto one line and cut short.
#include "log/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovix::log {
namespace {

TEST(LogSafe, OutsideTextStaysOnOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Anna's iPhone", "Anna's iPhone"},
      {"名前 😀", "名前 😀"},
      {"a\nb", "a\\nb"},
      {"x\r\n2026-01-01 00:00:00 paired: evil", "x\\r\\n2026-01-01 00:00:00 paired: evil"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u{0085}line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xffutf8", "bad\xef\xbf\xbdutf8"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

// The limit counts output bytes. When the next character or its escape would cross the limit, the
// cut falls before it and an ellipsis follows. After 62 bytes an escaped newline, two bytes long,
// still fits in 64; after 63 it does not, and neither does the two-byte é.
TEST(LogSafe, LongOutsideTextIsCutWithAnEllipsis) {
  const std::string e = "\u2026";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {std::string(64, 'm'), 64, std::string(64, 'm')},
      {std::string(65, 'm'), 64, std::string(64, 'm') + e},
      // A refused method of 60,000 bytes takes 64 bytes of the line, not 60,000.
      {std::string(60000, 'm'), 64, std::string(64, 'm') + e},
      // Never inside a character or an escape.
      {std::string(63, 'a') + "\xc3\xa9", 64, std::string(63, 'a') + e},
      {std::string(63, 'a') + "\n", 64, std::string(63, 'a') + e},
      {std::string(62, 'a') + "\n", 64, std::string(62, 'a') + "\\n"},
      {std::string(300, 'p'), 256, std::string(256, 'p') + e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe(c.in, c.limit), c.out) << c.in.size() << " bytes, limit " << c.limit;
  }
  // Without a limit argument kLogTextLimit applies, and 100 bytes exceed it.
  EXPECT_EQ(log_safe(std::string(100, 'x')), std::string(kLogTextLimit, 'x') + e);
}

}  // namespace
}  // namespace tovix::log
