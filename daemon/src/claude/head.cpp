/*
 * Reads what the chat list shows about one Claude Code transcript: its head facts, its newest
 * custom title and its project folder. read_transcript_head and transcript_cwd read forward from
 * the start through a bounded line reader, parse each line as JSON and stop once they have what
 * they need. read_custom_title reads a window at the end of the file and walks its lines
 * backwards. transcript_cwd tries the first recorded folder, then the cached recent folders, then
 * their ancestors, and accepts only an existing folder whose project_dir_name equals the
 * transcript's folder name.
 */
#include "claude/head.h"

#include <system_error>
#include <vector>

#include "claude/file_caches.h"
#include "claude/line_reader.h"
#include "claude/paths.h"
#include "claude/transcript.h"
#include "json/outside.h"
#include "model/history.h"
#include "platform/files.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::size_t kHeadLines = 400;
constexpr std::size_t kCwdHeadLines = 50;
// 256 KiB, so a title set before the last 262,144 bytes of a long transcript is not found.
constexpr std::uint64_t kTitleWindow = 262'144;
// The head readers read at most this much: their lines are few, and a file of
// damaged or endless lines must not hold the chat list.
constexpr agents::LineLimits kHeadLimits{8'192, agents::kMaxLineBytes, 67'108'864};

// The first prompt of a "user" entry: the first of its texts that, after its
// leading reminders, is empty or doesn't begin with "<" and has a first line.
std::optional<std::string> first_prompt_of(const TranscriptEntry& entry) {
  // The content may be one plain string or an array of blocks, and only blocks whose "type" is
  // "text" give candidate texts.
  std::vector<std::string_view> texts;
  const json::Value* content = message_content(entry);
  if (content != nullptr && content->is_string()) {
    texts.push_back(content->get_ref<const std::string&>());
  } else if (content != nullptr && content->is_array()) {
    for (const auto& block : *content) {
      if (string_member(block, "type") != "text") continue;
      if (auto text = string_member(block, "text")) texts.push_back(*text);
    }
  }
  for (std::string_view text : texts) {
    const std::string_view rest = strip_system_reminders(text);
    // A text that still starts with "<" after its reminders are stripped counts as markup and is
    // passed over. An empty rest passes this check and is left to util::first_line.
    if (!rest.empty() && rest.starts_with('<')) continue;
    // For example, texts ["<command-name>x</command-name>", "fix the build\nthen test"] give "fix
    // the build".
    if (auto line = util::first_line(rest)) return line;
  }
  return std::nullopt;
}

}  // namespace

TranscriptHead read_transcript_head(const std::filesystem::path& path) {
  TranscriptHead head;
  auto file = open_transcript(path);
  // An unreadable file gives an empty head, and the cache keeps that under the file's stamp.
  if (!file) return head;
  if (auto created = platform::file_created_time(file->fd.get())) {
    // A creation time before the epoch has no ms value, so created_at stays unset.
    if (auto ms = created->to_ms()) head.created_at = static_cast<std::uint64_t>(*ms);
  }
  ForwardLineReader lines(*file, 0, kHeadLimits);
  for (std::size_t n = 0; n < kHeadLines; ++n) {
    // Stops early only when all three facts are found; otherwise it reads up to kHeadLines lines.
    if (head.entrypoint && head.first_prompt && head.model) break;
    auto line = lines.next();
    // Reading ends when the reader yields no further line or a line that is not valid UTF-8. A
    // line that only fails to parse is skipped instead.
    if (!line || !*line || !util::is_valid_utf8(**line)) break;
    const std::string_view text = **line;
    const auto parsed = json::parse_outside(text);
    if (!parsed) continue;
    const json::Value& entry = *parsed;
    if (!head.entrypoint) {
      if (auto entrypoint = string_member(entry, "entrypoint")) head.entrypoint = std::string(*entrypoint);
      // This is set again on each parsed entry until one gives an entrypoint, so it describes that
      // entry or the last entry read.
      head.forked = member(entry, "forkedFrom") != nullptr;
    }
    // A user entry that yields no prompt leaves first_prompt unset, so later user entries are
    // still tried.
    if (!head.first_prompt && string_member(entry, "type") == "user" && !true_member(entry, "isMeta")) {
      head.first_prompt = first_prompt_of(entry);
    }
    if (!head.model) {
      if (const json::Value* message = object_member(entry, "message")) {
        auto model = string_member(*message, "model");
        // A model that starts with "<" is passed over so that a later entry can supply one. An
        // empty model is accepted.
        if (model && (model->empty() || !model->starts_with('<'))) head.model = std::string(*model);
      }
    }
  }
  return head;
}

std::optional<std::string> read_custom_title(const std::filesystem::path& path) {
  auto file = open_transcript(path);
  if (!file) return std::nullopt;
  // For example, a size of 1,000,000 gives from = 737,856. A smaller file is read whole.
  const std::uint64_t from = file->size > kTitleWindow ? file->size - kTitleWindow : 0;
  auto bytes = read_file_range(*file, from, file->size);
  if (!bytes) return std::nullopt;
  // The window may begin in the middle of a character, which is why the bytes are made valid
  // first.
  const std::string text = util::to_valid_utf8(*bytes);
  std::string_view rest = text;
  // Walks the lines from the end, so the first matching line found is the newest title.
  while (true) {
    const std::size_t newline = rest.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The substring test spares a JSON parse of every line. The parse then confirms that the match
    // is the entry's type and not text inside some other field.
    if (line.find("\"custom-title\"") != std::string_view::npos) {
      const auto parsed = json::parse_outside(line);
      if (parsed && string_member(*parsed, "type") == "custom-title") {
        if (auto title = string_member(*parsed, "customTitle")) {
          if (auto first = util::first_line(*title)) return first;
        }
      }
    }
    // The text before the window's first newline is tried last. When the window cut it short it
    // fails to parse and gives nothing.
    if (newline == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, newline);
  }
}

std::optional<std::string> matches_project_dir_name(std::string_view folder_name,
                                                    const std::filesystem::path& candidate) {
  std::string text = util::to_valid_utf8(candidate.native());
  if (project_dir_name(text) != folder_name || !platform::is_folder(text)) return std::nullopt;
  return text;
}

// The first recorded folder comes from at most kCwdHeadLines lines, taking the first entry that
// has a string "cwd".
std::optional<std::string> transcript_cwd(const std::filesystem::path& path, std::string_view folder_name) {
  std::optional<std::string> first;
  if (auto file = open_transcript(path)) {
    ForwardLineReader lines(*file, 0, kHeadLimits);
    for (std::size_t n = 0; n < kCwdHeadLines; ++n) {
      auto line = lines.next();
      if (!line || !*line || !util::is_valid_utf8(**line)) break;
      const std::string_view text = **line;
      const auto parsed = json::parse_outside(text);
      if (!parsed) continue;
      const json::Value& entry = *parsed;
      if (auto cwd = string_member(entry, "cwd")) {
        first = std::string(*cwd);
        break;
      }
    }
  }
  // Fast path: the first recorded folder already names this project and still exists.
  if (first && project_dir_name(*first) == folder_name && platform::is_folder(*first)) return first;

  std::vector<std::string> candidates = cached_transcript_cwds(path).value_or(std::vector<std::string>{});
  // The first recorded folder goes after the cached recent folders, so it is tried last.
  if (first) candidates.push_back(*first);
  for (const auto& candidate : candidates) {
    if (auto found = matches_project_dir_name(folder_name, candidate)) return found;
  }
  // Ancestors are tried only after every candidate has failed as it stands. For example,
  // /Users/a/proj/sub tries /Users/a/proj, /Users/a, /Users and then /.
  for (const auto& candidate : candidates) {
    // From the parent up to the root.
    std::filesystem::path folder(candidate);
    while (!folder.empty()) {
      std::filesystem::path parent = folder.parent_path();
      // At the root, parent_path returns the path itself, which ends the climb.
      if (parent == folder) break;
      folder = std::move(parent);
      if (auto found = matches_project_dir_name(folder_name, folder)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace tovix::claude
