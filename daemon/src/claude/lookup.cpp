/*
 * Finds the images of one message in a transcript file from an id of the form "<uuid>" or
 * "<uuid>:<index>", and finds where the running turn of a transcript began.
 * find_transcript_message locates the entry, either directly at a line offset that the id encodes
 * or by reading backwards for the uuid. images_of_entry then chooses images by entry type,
 * following an assistant tool_use block forwards to its tool_result. running_turn_fork_point reads
 * backwards, growing a parent chain, until a user prompt of an earlier prompt id closes the
 * running turn.
 */
#include "claude/lookup.h"

#include <optional>

#include "claude/file_caches.h"
#include "claude/line_reader.h"
#include "claude/reader.h"
#include "claude/transcript.h"
#include "json/outside.h"
#include "util/number.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

// One text for every case where the id no longer names a readable message; I/O errors keep their
// own message instead.
i18n::Text gone() { return i18n::Text(T_MESSAGE_GONE); }
i18n::Text lookup_error_text(const platform::IoError& error) { return i18n::Text::from(error.message); }

std::vector<MessageImage> images_of(const json::Value* value) {
  std::vector<MessageImage> images;
  // A null or non-array value gives an empty list, not an error; blocks that base64_image_of
  // rejects are skipped.
  if (value == nullptr || !value->is_array()) return images;
  for (const auto& block : *value) {
    if (auto image = base64_image_of(block)) images.push_back(std::move(*image));
  }
  return images;
}

// The images of the result of tool call `call_id`, scanning forwards from the
// line at `offset`.
std::expected<std::vector<MessageImage>, i18n::Text> tool_result_images(const std::filesystem::path& path,
                                                                      std::uint64_t offset,
                                                                      std::string_view call_id) {
  auto file = open_transcript(path);
  if (!file) return std::unexpected(lookup_error_text(file.error()));
  // Starts at the tool_use entry's own line, since its result can only follow it.
  ForwardLineReader lines(*file, offset);
  while (true) {
    auto line = lines.next();
    // A read error, end of file or a non-UTF-8 line all end the search as gone, even if the result
    // lies further on.
    if (!line || !*line || !util::is_valid_utf8(**line)) return std::unexpected(gone());
    const std::string_view text = **line;
    // A cheap substring test skips parsing for lines that can't hold the call id.
    if (text.find(call_id) == std::string_view::npos) continue;
    const auto entry = json::parse_outside(text);
    if (!entry || string_member(*entry, "type") != "user") continue;
    const json::Value* content = message_content(*entry);
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& block : *content) {
      if (string_member(block, "type") == "tool_result" && string_member(block, "tool_use_id") == call_id) {
        // The first matching tool_result decides; its images may be an empty list.
        return images_of(member(block, "content"));
      }
    }
  }
}

std::expected<std::vector<MessageImage>, i18n::Text> images_of_entry(const std::filesystem::path& path,
                                                                   const json::Value& entry, std::uint64_t offset,
                                                                   std::string_view index_text) {
  const auto type = string_member(entry, "type");
  // A user entry gives its message content's images, and an attachment entry gives those of
  // attachment.prompt. Only an assistant entry uses the index.
  if (type == "user") return images_of(message_content(entry));
  if (type == "attachment") {
    const json::Value* attachment = object_member(entry, "attachment");
    return images_of(attachment != nullptr ? member(*attachment, "prompt") : nullptr);
  }
  if (type != "assistant") return std::unexpected(gone());
  // An unsigned decimal: an optional "+", then digits only.
  const auto index = util::parse_decimal<std::uint64_t>(index_text);
  const json::Value* content = message_content(entry);
  // The index must name an existing block. Example: "…:2" against 2 content blocks is gone.
  if (!index || content == nullptr || !content->is_array() || *index >= content->size()) {
    return std::unexpected(gone());
  }
  const json::Value& block = (*content)[static_cast<std::size_t>(*index)];
  const auto call_id = string_member(block, "id");
  if (string_member(block, "type") != "tool_use" || !call_id) return std::unexpected(gone());
  return tool_result_images(path, offset, *call_id);
}

}  // namespace

std::expected<std::vector<MessageImage>, i18n::Text> find_transcript_message(const std::filesystem::path& path,
                                                                           std::string_view message_id) {
  // "abc:1" splits into uuid "abc" and index "1", and "abc" uses index "0". ":1" has an empty uuid
  // and is gone.
  const std::size_t colon = message_id.find(':');
  const std::string_view uuid = message_id.substr(0, colon);
  const std::string_view index_text = colon == std::string_view::npos ? "0" : message_id.substr(colon + 1);
  if (uuid.empty()) return std::unexpected(gone());

  auto file = open_transcript(path);
  if (!file) return std::unexpected(lookup_error_text(file.error()));

  // An entry without a uuid is named by its line's offset.
  if (const auto offset = offset_of_id_base(uuid)) {
    // An offset past the end of the file is gone without reading.
    if (*offset >= file->size) return std::unexpected(gone());
    ForwardLineReader lines(*file, *offset);
    auto line = lines.next();
    if (!line) return std::unexpected(lookup_error_text(line.error()));
    if (!*line) return std::unexpected(gone());
    const std::string_view text = **line;
    const auto entry = json::parse_outside(text);
    // The id is rebuilt from the entry found at that offset, so an offset now pointing at a
    // different line fails.
    if (!entry || entry_id_base(*entry, *offset) != uuid) return std::unexpected(gone());
    return images_of_entry(path, *entry, *offset, index_text);
  }

  // Reads backwards from the end, so the most recent line with this uuid wins; reaching the start
  // of the file means gone.
  ReverseLineReader reader(*file, {kTailBlockSize});
  while (true) {
    auto line = reader.next();
    if (!line) return std::unexpected(lookup_error_text(line.error()));
    if (!*line) return std::unexpected(gone());
    const std::string_view text = **line;
    if (text.find(uuid) == std::string_view::npos) continue;
    const auto entry = json::parse_outside(text);
    if (!entry || string_member(*entry, "uuid") != uuid) continue;
    // The entry's line offset lets a tool-result search start on this very line.
    return images_of_entry(path, *entry, reader.line_offset(), index_text);
  }
}

std::expected<ForkPoint, ForkPointError> running_turn_fork_point(const std::filesystem::path& path) {
  // An ended turn is refused without opening the file.
  if (cached_turn_state(path) == TurnState::Ended) return std::unexpected(ForkPointError::NotRunning);
  auto file = open_transcript(path);
  if (!file) return std::unexpected(ForkPointError::StartNotFound);
  ChainWalk walk;
  // Each pass of the loop extends the chain from the entries read so far, examines only chain
  // positions not yet seen (`looked` persists), then reads and indexes one more line, bounded by
  // kDeepReadBytes.
  ReverseLineReader reader(*file, reverse_limits(kDeepReadBytes));
  std::optional<std::string> prompt_id;
  std::optional<std::size_t> candidate;
  std::size_t looked = 0;
  const auto start_not_found_or_first = [&] {
    return std::unexpected(prompt_id ? ForkPointError::FirstTurn : ForkPointError::StartNotFound);
  };
  while (true) {
    follow_parent_chain(walk);
    for (; looked < walk.chain.size(); ++looked) {
      const std::size_t index = walk.chain[looked];
      const TranscriptEntry& entry = walk.entries[index].entry;
      const auto id = string_member(entry, "promptId");
      if (!id) continue;
      // The first chain entry with a promptId fixes the running prompt. Each further entry with
      // that id moves the candidate to it. The first user prompt with another id ends the turn,
      // and the candidate must then be a user prompt with uuid and parentUuid.
      if (!prompt_id) {
        if (!is_chain_entry(entry)) continue;
        prompt_id = std::string(*id);
        candidate = index;
      } else if (*id == *prompt_id) {
        candidate = index;
      } else if (is_user_prompt(entry)) {
        const TranscriptEntry& start = walk.entries[*candidate].entry;
        const auto uuid = string_member(start, "uuid");
        const auto parent = string_member(start, "parentUuid");
        if (is_user_prompt(start) && uuid && parent) return ForkPoint{std::string(*uuid), std::string(*parent)};
        return std::unexpected(ForkPointError::StartNotFound);
      }
    }
    // If the chain or the file ends first, the result is FirstTurn when a running prompt was
    // found, else StartNotFound.
    if (walk.done) return start_not_found_or_first();
    if (reader.taken() > kDeepReadBytes) return std::unexpected(ForkPointError::StartNotFound);
    auto line = reader.next();
    if (!line) return std::unexpected(ForkPointError::StartNotFound);
    if (!*line) return start_not_found_or_first();
    // Lines that don't parse are skipped rather than ending the walk.
    if (auto entry = parse_transcript_line(**line)) index_tool_results(walk, std::move(*entry), reader.line_offset());
  }
}

}  // namespace tovix::claude
