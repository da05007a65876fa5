#include "claude/tasks.h"

#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::string_view kNotificationOpen = "<task-notification>";
constexpr std::string_view kNotificationClose = "</task-notification>";

void notifications_in(std::string_view text, std::unordered_set<std::string>& ended) {
  std::size_t open = text.find(kNotificationOpen);
  while (open != std::string_view::npos) {
    const std::size_t from = open + kNotificationOpen.size();
    const std::size_t next = text.find(kNotificationOpen, from);
    std::string_view block = text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    // A block without its closing tag runs to the next block or the end.
    if (const std::size_t close = block.find(kNotificationClose); close != std::string_view::npos) {
      block = block.substr(0, close);
    }
    open = next;
    if (tag_text(block, "status") == "running") continue;
    for (std::string_view name : {"task-id", "tool-use-id"}) {
      if (auto id = tag_text(block, name)) ended.emplace(*id);
    }
  }
}

// Every string anywhere inside the value.
void notifications_in_strings(const json::Value& value, std::unordered_set<std::string>& ended) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find(kNotificationOpen) != std::string::npos) notifications_in(text, ended);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& member : value) notifications_in_strings(member, ended);
  }
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::string_view> tag_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view inner = util::trim(text.substr(from, end - from));
  if (inner.empty()) return std::nullopt;
  return inner;
}

std::string_view task_kind(std::string_view type) {
  const std::string name = util::to_lower(type);
  if (name == "bash" || name == "powershell" || name == "local_bash") return "command";
  if (name == "task" || name == "agent" || name == "local_agent" || name == "remote_agent") return "subagent";
  if (name == "monitor" || name == "monitor_ws" || name == "monitor_mcp") return "monitor";
  return "other";
}

void collect_ended_task_ids(const TranscriptEntry& entry, std::unordered_set<std::string>& ended) {
  if (string_member(entry, "type") != "assistant") {
    notifications_in_strings(entry, ended);
    return;
  }
  const json::Value* content = message_content(entry);
  if (content == nullptr || !content->is_array()) return;
  for (const auto& block : *content) {
    if (string_member(block, "type") != "tool_use") continue;
    const auto name = string_member(block, "name");
    if (name != "KillShell" && name != "TaskStop" && name != "KillBash") continue;
    const json::Value* input = object_member(block, "input");
    if (input == nullptr) continue;
    auto id = string_member(*input, "task_id");
    if (!id) id = string_member(*input, "shell_id");
    if (id) ended.emplace(*id);
  }
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 19 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(i);
  if (zone == "Z") {
  } else if (!zone.empty()) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    int oh = 0, om = 0;
    if (!digits(zone, 1, 2, oh)) return std::nullopt;
    if (zone.size() == 3) {
    } else if (zone.size() == 6 && zone[3] == ':' && digits(zone, 4, 2, om)) {
    } else if (zone.size() == 5 && digits(zone, 3, 2, om)) {
    } else {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  }
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86'400 + hour * 3'600 + minute * 60 + second - offset;
}

}  // namespace tovix::claude
