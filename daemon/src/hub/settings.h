#pragma once
// The phone access level, kept in "settings.json" under "access".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"

namespace tovix::hub {

// In this order: the position selects the agent's permission mode of the same
// position.
enum class AccessLevel : std::uint8_t { Ask = 0, Edits = 1, Full = 2 };

inline constexpr AccessLevel kDefaultAccessLevel = AccessLevel::Ask;

}  // namespace tovix::hub

// The level's JSON names, in the order of the values.
template <>
struct tovix::json::EnumNames<tovix::hub::AccessLevel> {
  static constexpr std::array<std::string_view, 3> names{"ask", "edits", "full"};
};

namespace tovix::hub {

// "ask", "edits" or "full".
std::string_view access_level_name(AccessLevel level);
// The level of exactly that name (byte for byte), or none.
std::optional<AccessLevel> access_level_from_name(std::string_view name);

// Reads one level at the reader's position and moves past it. A level is a
// string holding its name, or an object whose one key is the name and whose
// value is null.
json::Result<AccessLevel> read_access_level(json::Reader& reader);
// The level as a JSON string.
std::string write_access_level(AccessLevel level);

// The record of "settings.json".
struct Settings {
  AccessLevel access = kDefaultAccessLevel;
};

// Reads the record: an object whose "access" holds a level; other keys are
// skipped, a repeated key is refused, only white space may follow.
json::Result<Settings> parse_settings(std::string_view text);
// The file's bytes: the object indented by two blanks, no line feed at the end.
std::string settings_text(const Settings& settings);

}  // namespace tovix::hub
