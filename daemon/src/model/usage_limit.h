#pragma once
// One usage window of an agent as the phone shows it.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "i18n/text.h"

namespace tovix::model {

struct UsageLimit {
  i18n::Text name;    // the window's label ("5h", "Week", ...)
  double used_percent = 0;
  std::optional<std::int64_t> resets_at;  // Unix seconds; the key is left out when unknown

  // {"name", "resetsAt", "usedPercent"}.
  nlohmann::json to_json() const;
  bool operator==(const UsageLimit&) const = default;
};

}  // namespace tovix::model
