#pragma once
// Reading the time stamps that agents write into their histories.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovix::model {

// Unix seconds of "YYYY-MM-DDTHH:MM:SS", an optional fraction (digits and dots,
// ignored), then nothing, "Z", or "+HH", "+HH:MM", "+HHMM" (or "-"); none when malformed.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace tovix::model
