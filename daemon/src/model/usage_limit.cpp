#include "model/usage_limit.h"

#include "json/value.h"

namespace tovix::model {

nlohmann::json UsageLimit::to_json() const {
  json::Value out{{"name", name.to_json()}, {"usedPercent", used_percent}};
  if (resets_at) out["resetsAt"] = *resets_at;
  return out;
}

}  // namespace tovix::model
