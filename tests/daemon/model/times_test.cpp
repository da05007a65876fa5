// The time stamps agents write into their histories.
#include "model/times.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovix::model {
namespace {

TEST(Rfc3339, Forms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T10:00:00Z", 1'740'823'200},
      {"2025-03-01T10:00:00.5Z", 1'740'823'200},
      {"2025-03-01T10:00:00-0130", 1'740'828'600},
      {"2025-03-01T10:00:00+01", 1'740'819'600},
      {"2025-03-01T10:00:00", 1'740'823'200},
      {"2025-02-30T10:00:00Z", std::nullopt},
      {"2025-03-01 10:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00+1", std::nullopt},
      {"2025-03-01T10:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace tovix::model
