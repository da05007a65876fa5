/*
 * Builds and prints the output of `list`, `devices` and `unpair` from this Mac's own files, with
 * every line prefixed by one time stamp taken per call. The builders take `now` as a parameter, so
 * for a given input their text depends only on it and the stamp; the command functions supply the
 * wall clock and write to standard output. print_project_list copies the projects out of the hub
 * snapshot and drops the snapshot before formatting.
 */
#include "cli/local_commands.h"

#include <cstdlib>

#include <fmt/format.h>

#include "hub/snapshot.h"
#include "i18n/text.h"
#include "json/value.h"
#include "lib/keys.h"
#include "log/log.h"

namespace tovix::cli {
namespace {

// The first n characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Each step takes one lead byte and then skips the continuation bytes (10xxxxxx), so a
  // multi-byte character counts once. For example, "éab" with n=2 gives "éa", which is three
  // bytes. A shorter text is returned whole, and n=0 gives "".
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Strips only trailing spaces, tabs, line feeds and carriage returns; other whitespace stays.
std::string rtrim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Tags show only values that differ from the common case (claude, idle, desktop, not archived), so
// an ordinary chat gets no suffix at all.
std::string chat_tags(const model::ChatSummary& chat) {
  std::vector<std::string> tags;
  if (chat.agent != "claude") tags.push_back(chat.agent);
  if (chat.state != "idle") tags.push_back(chat.state);
  if (chat.read_only) tags.push_back("readOnly:" + *chat.read_only);
  if (chat.source != "desktop") tags.push_back(chat.source);
  if (chat.is_archived) tags.push_back("archived");
  if (tags.empty()) return {};
  return fmt::format("  [{}]", fmt::join(tags, ", "));
}

}  // namespace

std::string format_age(std::optional<std::int64_t> time) { return format_age(time, core::now_ms()); }

std::string format_age(std::optional<std::int64_t> time, std::int64_t now) {
  if (!time) return "-";
  // Widened so that times far apart can't overflow the difference.
  const __int128 d = static_cast<__int128>(now) - *time;
  if (d < 60'000) return "just now";
  // Division truncates: 5,400,000 ms (90 minutes) falls through to the hour branch and gives "1h
  // ago", while 59,999 ms gives "just now".
  if (d < 3'600'000) return fmt::format("{}m ago", static_cast<std::int64_t>(d / 60'000));
  if (d < 86'400'000) return fmt::format("{}h ago", static_cast<std::int64_t>(d / 3'600'000));
  return fmt::format("{}d ago", static_cast<std::int64_t>(d / 86'400'000));
}

std::string project_list_output(const std::vector<model::Project>& projects, bool json, std::int64_t now) {
  const std::string stamp = log::log_timestamp();
  if (json) {
    json::Value list = json::Value::array();
    for (const auto& project : projects) list.push_back(project.to_json());
    // The JSON form is rendered in English and pretty-printed, with the stamp only before its
    // first line.
    i18n::render(list, i18n::Lang::English);
    return fmt::format("{}{}\n", stamp, json::write_pretty(list));
  }
  std::uint64_t chats = 0;
  for (const auto& project : projects) chats += project.chat_count;
  std::string out = fmt::format("{}{} projects, {} chats\n\n", stamp, projects.size(), chats);
  for (const auto& project : projects) {
    out += fmt::format("{}{}  ({}){}\n", stamp, project.name.to_string(), project.path,
                       project.is_archived ? "  [archived]" : "");
    for (const auto& chat : project.chats) {
      out += fmt::format("{}  - {}  · {}  · {}{}\n", stamp, chat.title,
                         format_age(chat.last_activity_at, now), chat.id, chat_tags(chat));
    }
    // The blank line after each project keeps its stamp but no trailing spaces.
    out += rtrim(stamp) + "\n";
  }
  return out;
}

void print_project_list(bool all, bool json) {
  auto snapshot = hub::build_hub_snapshot(all);
  // No snapshot means the first scan is stuck; the process ends here with status 1 instead of
  // returning.
  if (!snapshot) {
    log::err("{}The first scan of the agents' files is stuck (a macOS privacy prompt may wait for an answer).\n",
             log::log_timestamp());
    std::exit(1);
  }
  std::vector<model::Project> projects = hub::clone_projects(snapshot->projects);
  snapshot.reset();
  log::write_out(project_list_output(projects, json, core::now_ms()));
}

std::string devices_output(const std::vector<state::Device>& devices, std::int64_t now) {
  const std::string stamp = log::log_timestamp();
  // With no phones, the output is this single hint line.
  if (devices.empty()) return fmt::format("{}No paired phones. Run `tovix pair`.\n", stamp);
  std::string out;
  for (const auto& d : devices) {
    std::string push = "no push";
    if (d.push_env) {
      std::vector<std::string> kinds;
      for (const auto& kind : d.push_kinds) kinds.push_back(json::quote(kind));
      push = fmt::format("push: {} [{}]", *d.push_env, fmt::join(kinds, ", "));
    }
    // The key is always cut to 12 characters and followed by an ellipsis, even when it is shorter.
    out += fmt::format("{}{}  {}…  paired {}  seen {}  {}\n", stamp, d.name, first_chars(d.key, 12),
                       format_age(d.added_at, now), format_age(d.last_seen, now), push);
  }
  return out;
}

void devices_command() {
  const auto devices = state::load_devices_or_empty();
  log::write_out(devices_output(devices, core::now_ms()));
}

std::expected<void, std::string> unpair_command(std::string_view which) {
  auto removed = state::remove_device(which);
  // The error text of remove_device (no match, or more than one) reaches the user unchanged.
  if (!removed) return std::unexpected(removed.error());
  log::out("{}Removed {}. The running daemon disconnects it within a second or two.\n", log::log_timestamp(),
           removed->name);
  return {};
}

}  // namespace tovix::cli
