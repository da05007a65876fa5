/*
 * Builds the localized notice that a chat is held open in a Mac terminal, splits model-list lines
 * at their parenthesized suffix, pulls error texts out of JSON, cuts version output down to one
 * escaped line, and writes hook files that are read back and checked before success is reported.
 * No function keeps state between calls.
 */
#include "agents/driver_helpers.h"

#include <fmt/core.h>

#include "log/outside_text.h"
#include "state/home.h"

namespace tovix::agents {

i18n::Text with_close_hint(i18n::Text first) {
  return i18n::Text(T_TWO_SENTENCES, {{"first", std::move(first)}, {"second", i18n::Text(T_CLOSE_TO_CONTINUE)}});
}

i18n::Text chat_open_in_terminal_text() { return with_close_hint(i18n::Text(T_OPEN_TERMINAL)); }

std::optional<std::pair<std::string, std::string>> split_model_suffix(std::string_view line) {
  // rfind picks the last " (", so "GPT 5 (fast) (beta)" gives "GPT 5 (fast)" and "beta)".
  const auto at = line.rfind(" (");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, at)), std::string(line.substr(at + 2))};
}

std::optional<std::string> json_error_text(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("error");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string version_label(std::string_view version) {
  // Without a newline, find returns npos and substr keeps the whole text; a "\r" left by a CRLF
  // line end is dropped next.
  std::string_view first = version.substr(0, version.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return log::log_safe(first);
}

std::optional<std::string> opt_str_to_owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::expected<void, std::string> write_verified_file(const std::filesystem::path& path, std::string_view text) {
  if (auto written = state::write_private_file(path, text); !written) {
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error().message));
  }
  auto read = state::read_state_file(path);
  if (!read) return std::unexpected(fmt::format("{}: {}", path.string(), read.error().message));
  // The read worked but found no file at the path, so this is reported like a missing file.
  if (!*read) return std::unexpected(fmt::format("{}: No such file or directory", path.string()));
  // The false argument makes a failed parse return a discarded value, tested next, instead of
  // throwing.
  const auto parsed = json::Value::parse(**read, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(fmt::format("{}: not JSON", path.string()));
  // The parse check comes first, so a file that isn't JSON is reported as "not JSON" even when its
  // bytes differ too.
  if (**read != text) return std::unexpected(fmt::format("{} didn't keep what was written", path.string()));
  return {};
}

json::Value mode_entry(std::string_view value, const i18n::TextEntry& name, const i18n::TextEntry& text) {
  json::Value entry = json::Value::object();
  entry["value"] = std::string(value);
  entry["name"] = i18n::Text(name);
  entry["description"] = i18n::Text(text);
  return entry;
}

}  // namespace tovix::agents
