#pragma once
// Agents' usage windows (rate limits) as the phone shows them.
#include <cstdint>
#include <optional>

#include "i18n/text.h"

namespace tovix::hub {

// One usage window, such as a five-hour or a weekly limit.
struct UsageLimit {
  i18n::Text name;  // the window's label ("5h", "Week", ...)
  double used_percent = 0;
  std::optional<std::int64_t> resets_at;  // seconds since the Unix epoch; none: no reset time known

  bool operator==(const UsageLimit&) const = default;
};

}  // namespace tovix::hub
