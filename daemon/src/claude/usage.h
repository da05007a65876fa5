#pragma once
// Claude Code's usage windows, as its stream-json output reports them during a
// turn ("rate_limit_info" of a "rate_limit_event") and as the usage run's
// answer gives them ("rate_limits"). Pure; any thread.
#include <optional>
#include <string_view>
#include <vector>

#include "model/usage_limit.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::claude {

using model::T_USAGE_HOURS;
using model::T_USAGE_WEEK;
inline constexpr i18n::TextEntry T_USAGE_WEEK_OPUS{"Week Opus", "每周 Opus", "週 Opus", "주간 Opus"};
inline constexpr i18n::TextEntry T_USAGE_WEEK_SONNET{"Week Sonnet", "每周 Sonnet", "週 Sonnet", "주간 Sonnet"};

// The window keys, in the order they are always considered.
inline constexpr std::string_view kUsageWindowKeys[] = {"five_hour", "seven_day", "seven_day_opus",
                                                        "seven_day_sonnet"};

// The label of a window key: "5h", "Week Opus", "Week Sonnet", else "Week".
i18n::Text claude_usage_label(std::string_view key);

// The windows of "unifiedWindows", or else the single window that
// "rateLimitType" names; possibly empty, never fails.
std::vector<model::UsageLimit> parse_rate_limit_windows(const json::Value& info);

// One member of a "rate_limits" object, or none without a numeric "utilization".
std::optional<model::UsageLimit> parse_usage_window(const json::Value& limits, std::string_view key);

}  // namespace tovix::claude
