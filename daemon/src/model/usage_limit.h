#pragma once
// One usage window of an agent as the phone shows it.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "i18n/text.h"

namespace tovix::model {

// Usage window of one day.
inline constexpr i18n::TextEntry T_USAGE_DAY{
    "Day",
    "每日",
    "日",
    "일간"};

// Usage window of one week.
inline constexpr i18n::TextEntry T_USAGE_WEEK{
    "Week",
    "每周",
    "週",
    "주간"};

// Usage window in minutes; "minutes".
inline constexpr i18n::TextEntry T_USAGE_MINUTES{
    "{minutes}m",
    "{minutes} 分钟",
    "{minutes}分",
    "{minutes}분"};

// Usage window in hours; "hours".
inline constexpr i18n::TextEntry T_USAGE_HOURS{
    "{hours}h",
    "{hours} 小时",
    "{hours}時間",
    "{hours}시간"};

struct UsageLimit {
  i18n::Text name;    // the window's label ("5h", "Week", ...)
  double used_percent = 0;
  std::optional<std::int64_t> resets_at;  // Unix seconds; the key is left out when unknown

  // {"name", "resetsAt", "usedPercent"}.
  nlohmann::json to_json() const;
  bool operator==(const UsageLimit&) const = default;
};

// "Day", "Week", "{hours}h" or "{minutes}m" for a window of that many minutes.
i18n::Text usage_window_label(std::int64_t minutes);

}  // namespace tovix::model
