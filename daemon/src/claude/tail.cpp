/*
 * Reads a transcript backwards with ReverseLineReader and answers single-field questions from its
 * newest entries. scan_tail drives most queries with a visitor that stops the walk as soon as a
 * value is found. The folder list runs its own loop because it gathers several values and caps
 * them by count as well as by bytes.
 */
#include "claude/tail.h"

#include <algorithm>
#include <functional>

#include "claude/line_reader.h"
#include "claude/transcript.h"

namespace tovix::claude {
namespace {

// Caps read_transcript_cwds at this many entries carrying a cwd string, repeats included.
constexpr std::size_t kMaxCwdEntries = 50;

// Calls `visit` with each entry from the end until it returns false, the scan
// passes 8 MiB (tested before each line), or the file ends.
void scan_tail(const std::filesystem::path& path, const std::function<bool(const TranscriptEntry&)>& visit) {
  auto file = open_transcript(path);
  if (!file) return;
  ReverseLineReader reader(*file, reverse_limits(kTailScanBytes));
  // The limit is checked before each line, so the line that crosses 8 MiB is still read and
  // visited.
  while (reader.taken() <= kTailScanBytes) {
    auto line = reader.next();
    // An absent result or an empty inner value ends the scan; lines that don't parse are passed
    // over.
    if (!line || !*line) return;
    auto entry = parse_transcript_line(**line);
    if (entry && !visit(*entry)) return;
  }
}

std::optional<std::string> first_nonempty(const std::filesystem::path& path, std::string_view key) {
  std::optional<std::string> found;
  scan_tail(path, [&](const TranscriptEntry& entry) {
    auto value = string_member(entry, key);
    // Missing or empty values let the walk go on to older entries.
    if (!value || value->empty()) return true;
    found = std::string(*value);
    return false;
  });
  return found;
}

}  // namespace

std::optional<std::string> read_transcript_cwd(const std::filesystem::path& path) {
  return first_nonempty(path, "cwd");
}

std::vector<std::string> read_transcript_cwds(const std::filesystem::path& path) {
  std::vector<std::string> found;
  auto file = open_transcript(path);
  if (!file) return found;
  ReverseLineReader reader(*file, reverse_limits(kTailScanBytes));
  std::size_t passing = 0;
  while (true) {
    auto line = reader.next();
    if (!line || !*line) break;
    if (auto entry = parse_transcript_line(**line)) {
      if (auto cwd = string_member(*entry, "cwd")) {
        // Repeats count toward the cap of 50 but are stored once, keeping newest-first order.
        ++passing;
        if (std::find(found.begin(), found.end(), *cwd) == found.end()) found.emplace_back(*cwd);
        if (passing >= kMaxCwdEntries) break;
      }
    }
    // The byte limit is tested after the line here, so, as in scan_tail, the crossing line is
    // still examined.
    if (reader.taken() > kTailScanBytes) break;
  }
  return found;
}

std::optional<std::string> read_transcript_permission_mode(const std::filesystem::path& path) {
  return first_nonempty(path, "permissionMode");
}

std::optional<std::string> read_transcript_model(const std::filesystem::path& path) {
  std::optional<std::string> found;
  scan_tail(path, [&](const TranscriptEntry& entry) {
    // Only assistant entries carry a reply model; every other entry continues the scan.
    if (string_member(entry, "type") != "assistant") return true;
    const json::Value* message = object_member(entry, "message");
    const auto model = message != nullptr ? string_member(*message, "model") : std::nullopt;
    // Models starting with '<' are skipped, so an older model name can answer.
    if (!model || model->starts_with('<')) return true;
    found = std::string(*model);
    return false;
  });
  return found;
}

std::optional<std::string> read_transcript_git_branch(const std::filesystem::path& path) {
  std::optional<std::string> found;
  scan_tail(path, [&](const TranscriptEntry& entry) {
    auto branch = string_member(entry, "gitBranch");
    // "HEAD" means a detached head, so the scan keeps looking for a named branch.
    if (!branch || branch->empty() || *branch == "HEAD") return true;
    found = std::string(*branch);
    return false;
  });
  return found;
}

}  // namespace tovix::claude
