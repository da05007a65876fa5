#include "hub/settings.h"

#include <array>

#include <fmt/core.h>


namespace tovix::hub {
namespace {

constexpr const auto& kNames = json::EnumNames<AccessLevel>::names;

const json::Record<Settings>& settings_record() {
  static const json::Record<Settings> record(
      "Settings", {json::field("access", &Settings::access, json::kDefault)});
  return record;
}

}  // namespace

std::string_view access_level_name(AccessLevel level) {
  return kNames[static_cast<std::size_t>(level)];
}

std::optional<AccessLevel> access_level_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<AccessLevel>(i);
  }
  return std::nullopt;
}

json::Result<AccessLevel> read_access_level(json::Reader& reader) {
  AccessLevel level{};
  if (auto s = json::Codec<AccessLevel>::read(reader, level); !s) return std::unexpected(s.error());
  return level;
}

std::string write_access_level(AccessLevel level) {
  return fmt::format("\"{}\"", access_level_name(level));
}

json::Result<Settings> parse_settings(std::string_view text) {
  json::Reader reader(text);
  Settings settings;
  if (auto s = settings_record().read(reader, settings); !s) {
    return std::unexpected(reader.place(s.error()));
  }
  if (auto s = reader.end(); !s) return std::unexpected(s.error());
  return settings;
}

std::string settings_text(const Settings& settings) {
  return fmt::format("{{\n  \"access\": {}\n}}", write_access_level(settings.access));
}

}  // namespace tovix::hub
