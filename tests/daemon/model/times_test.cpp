// The time stamps agents write into their histories.
#include "model/times.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovix::model {
namespace {

TEST(Rfc3339, Forms) {
  constexpr std::int64_t kUtc = 1'735'787'045;  // 2025-01-02T03:04:05Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-01-02T03:04:05Z", kUtc},
      {"2025-01-02T03:04:05", kUtc},
      {"2025-01-02T03:04:05.123456+01:00", kUtc - 3'600},
      {"2025-01-02T03:04:05-01:30", kUtc + 5'400},
      {"2025-01-02T03:04:05+01", kUtc - 3'600},
      // Minutes only where "+HH:MM" has them: "-0130" is an hour west.
      {"2025-01-02T03:04:05-0130", kUtc + 3'600},
      // The separators are not looked at.
      {"2025-01-02 03:04:05", kUtc},
      {"2025/01/02T03:04:05", kUtc},
      // Signed fields, and a day past the month's end carried over.
      {"2025-+1-02T03:04:05Z", kUtc},
      {"+025-01-02T03:04:05Z", -61'378'116'955},
      {"2025-02-30T10:00:00Z", 1'740'909'600},
      // Malformed.
      {"2025-01-02T03:04", std::nullopt},
      {"2025-01-02T03:04:05z", std::nullopt},
      {"2025-01-02T03:04:05+0x", std::nullopt},
      {"2025-01-02T03:04:05+1", std::nullopt},
      {"2025-01-02T03:04:05Zjunk", std::nullopt},
      {"2025-01-0xT03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace tovix::model
