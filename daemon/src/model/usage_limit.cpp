/*
 * Builds the phone's JSON for one usage window and picks the window's label from its length in
 * minutes.
 */
#include "model/usage_limit.h"

#include "json/value.h"

namespace tovix::model {

nlohmann::json UsageLimit::to_json() const {
  json::Value out{{"name", name.to_json()}, {"usedPercent", used_percent}};
  if (resets_at) out["resetsAt"] = *resets_at;
  return out;
}

// Exact day and week lengths get their own words, and otherwise whole hours win: 300 gives "5h"
// and 90 gives "90m".
i18n::Text usage_window_label(std::int64_t minutes) {
  using i18n::Text;
  if (minutes == 1440) return Text(T_USAGE_DAY);
  if (minutes == 10080) return Text(T_USAGE_WEEK);
  if (minutes % 60 != 0) return Text(T_USAGE_MINUTES, {{"minutes", Text::from(std::to_string(minutes))}});
  return Text(T_USAGE_HOURS, {{"hours", Text::from(std::to_string(minutes / 60))}});
}

}  // namespace tovix::model
