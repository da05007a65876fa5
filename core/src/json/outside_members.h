#pragma once
// A few members of one JSON object written by another program, without
// building the value: for readers of long lines (an agent's transcript steps
// of many kilobytes) that need three or four of their members.
//
// outside_members accepts exactly the texts that parse_outside (json/outside.h)
// accepts, with the same depth limit, so a line that parse_outside would skip
// is skipped here too; it then hands back where each asked-for member's value
// stands in the text. The text is scanned once, eight bytes at a time where
// nothing needs a closer look; nothing is copied or allocated but the result.
//
// Pure; any thread; nothing throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/outside.h"

namespace tovix::json {

// For each of `keys`, the text of its value among the object's own members (a
// repeated key: its last), as it stands in `text`, or none when the object has
// no such member. None in all for a text that parse_outside refuses, or whose
// value isn't an object. The views point into `text`.
std::optional<std::vector<std::optional<std::string_view>>> outside_members(std::string_view text,
                                                                          std::span<const std::string_view> keys,
                                                                          std::size_t max_depth = kOutsideMaxDepth);

// A member's value that outside_members found, as a text: none unless it is a
// string; its escapes undone.
std::optional<std::string> outside_string(std::optional<std::string_view> value);
// A member's value as a signed 64-bit integer: none unless it is written as a
// whole number (no fraction, no exponent) within that range.
std::optional<std::int64_t> outside_integer(std::optional<std::string_view> value);

}  // namespace tovix::json
