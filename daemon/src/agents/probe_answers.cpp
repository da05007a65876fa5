/*
 * Reads the answers that Claude-compatible programs give to the sign-in and version probes, and
 * runs the sign-in probe itself. Sign-in output is parsed as one JSON object and mapped to a
 * sign_in code. Version output is first searched for an "N.N.N (Claude Code)" line, then for its
 * last non-blank line. No path reports an error: an answer that can't be read becomes a status
 * code or none.
 */
#include "agents/probe_answers.h"

#include <nlohmann/json.hpp>

#include "agents/commands.h"
#include "agents/status.h"
#include "json/outside.h"
#include "util/text.h"

namespace tovix::agents {
namespace {

constexpr std::string_view kClaudeSuffix = " (Claude Code)";

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_claude_version_line(std::string_view line) {
  if (line.size() <= 13 || !line.ends_with(kClaudeSuffix)) return false;
  std::string_view number = line.substr(0, line.size() - kClaudeSuffix.size());
  for (int part = 0; part < 3; ++part) {
    const auto dot = number.find('.');
    const std::string_view piece = part < 2 ? number.substr(0, dot) : number;
    if (!is_digits(piece)) return false;
    if (part < 2) {
      if (dot == std::string_view::npos) return false;
      number.remove_prefix(dot + 1);
    }
  }
  return true;
}

}  // namespace

std::uint8_t read_logged_in(std::string_view output) {
  const auto value = json::parse_outside(output);
  if (!value || !value->is_object()) return sign_in::kUnsure;
  auto it = value->find("loggedIn");
  if (it == value->end() || !it->is_boolean()) return sign_in::kUnsure;
  return it->get<bool>() ? sign_in::kSignedIn : sign_in::kSignedOut;
}

std::uint8_t claude_sign_in_probe(const std::filesystem::path& program) {
  auto result = run_agent_command(program, {"auth", "status"}, {}, false);
  // A command that couldn't run or printed nothing is kUnknown, kept apart from the kUnsure that
  // read_logged_in gives for output it can't read.
  if (!result || result->output.empty()) return sign_in::kUnknown;
  return read_logged_in(result->output);
}

std::optional<std::string> parse_version_output(std::string_view text) {
  while (true) {
    const auto nl = text.find('\n');
    const std::string_view line = util::trim(text.substr(0, nl));
    if (is_claude_version_line(line)) return std::string(line);
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::string> version_text(std::string_view text) {
  if (auto line = parse_version_output(text)) return line;
  // Walks lines from the end, each step cutting the text at its last newline: for "v1\nbar\n\n"
  // the empty last line is skipped and "bar" is returned.
  while (!text.empty()) {
    const auto nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    if (!line.empty()) return std::string(util::take_chars(line, 300));
  }
  return std::nullopt;
}

}  // namespace tovix::agents
