/*
 * Turns Claude Code's usage reports into model::UsageLimit values, each with a localized label, a
 * used percentage and an optional reset time. parse_rate_limit_windows reads a turn's rate-limit
 * report, where utilization is a fraction and resetsAt is a number in seconds or milliseconds.
 * parse_usage_window reads one member of the usage run's answer, where utilization is already a
 * percentage and resets_at is an RFC 3339 string. Both take their label from claude_usage_label.
 */
#include "claude/usage.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "claude/tasks.h"
#include "claude/transcript.h"
#include "model/times.h"

namespace tovix::claude {
namespace {

// "resetsAt" above this is in milliseconds.
constexpr std::int64_t kMillisecondsFrom = 100'000'000'000;

// Gives none when utilization is missing or is not a number; resetsAt is optional.
std::optional<model::UsageLimit> unified_window(std::string_view key, const json::Value& window) {
  const json::Value* utilization = member(window, "utilization");
  if (utilization == nullptr || !utilization->is_number()) return std::nullopt;
  const double used = utilization->get<double>();
  model::UsageLimit limit;
  limit.name = claude_usage_label(key);
  // A turn's rate-limit report gives the share of the window used as a
  // fraction of it (the usage run's answer gives percentages): 0.01 is 1 %,
  // 1 is the whole window, more than 1 is past it.
  limit.used_percent = used * 100;
  const json::Value* resets = member(window, "resetsAt");
  if (resets != nullptr && resets->is_number_unsigned()) {
    const auto value = resets->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      const auto seconds = static_cast<std::int64_t>(value);
      // Values above kMillisecondsFrom are read as milliseconds. For example, 1,700,000,000,000
      // becomes 1,700,000,000 seconds, while 1,700,000,000 is kept as it is. An unsigned value
      // beyond the int64 range leaves resets_at unset.
      limit.resets_at = seconds > kMillisecondsFrom ? seconds / 1'000 : seconds;
    }
  } else if (resets != nullptr && resets->is_number_integer()) {
    limit.resets_at = resets->get<std::int64_t>();  // negative: taken as seconds
  }
  return limit;
}

}  // namespace

// The five_hour key gets a label built with an "hours" parameter of 5. Every unknown key,
// seven_day included, falls back to the weekly label.
i18n::Text claude_usage_label(std::string_view key) {
  if (key == "five_hour") return i18n::Text(T_USAGE_HOURS, {{"hours", i18n::Text::from("5")}});
  if (key == "seven_day_opus") return i18n::Text(T_USAGE_WEEK_OPUS);
  if (key == "seven_day_sonnet") return i18n::Text(T_USAGE_WEEK_SONNET);
  return i18n::Text(T_USAGE_WEEK);
}

std::vector<model::UsageLimit> parse_rate_limit_windows(const json::Value& info) {
  std::vector<model::UsageLimit> windows;
  if (const json::Value* unified = object_member(info, "unifiedWindows")) {
    // Windows are looked at in kUsageWindowKeys order, so the result keeps that order whatever
    // order the object has. Keys outside that list are ignored.
    for (std::string_view key : kUsageWindowKeys) {
      if (const json::Value* window = member(*unified, key)) {
        if (auto limit = unified_window(key, *window)) windows.push_back(std::move(*limit));
      }
    }
  }
  // The per-window list wins. Only when it gives nothing is the report itself read as the one
  // window that rateLimitType names, and an unknown type gives no window.
  if (!windows.empty()) return windows;
  const auto type = string_member(info, "rateLimitType");
  if (type && std::find(std::begin(kUsageWindowKeys), std::end(kUsageWindowKeys), *type) !=
                  std::end(kUsageWindowKeys)) {
    if (auto limit = unified_window(*type, info)) windows.push_back(std::move(*limit));
  }
  return windows;
}

std::optional<model::UsageLimit> parse_usage_window(const json::Value& limits, std::string_view key) {
  const json::Value* window = member(limits, key);
  if (window == nullptr) return std::nullopt;
  const json::Value* utilization = member(*window, "utilization");
  if (utilization == nullptr || !utilization->is_number()) return std::nullopt;
  model::UsageLimit limit;
  limit.name = claude_usage_label(key);
  // This value is already a percentage, so unlike in unified_window it is not scaled.
  limit.used_percent = utilization->get<double>();
  // A reset time that is not a string leaves resets_at unset.
  if (auto resets = string_member(*window, "resets_at")) limit.resets_at = model::parse_rfc3339_seconds(*resets);
  return limit;
}

}  // namespace tovix::claude
