/*
 * Reads Claude Code transcript lines and answers questions about single entries. Each line first
 * loses its long inline base64 image data, then is parsed as outside JSON. The member helpers
 * return null or none for missing or mistyped members, and the entry tests (user prompt, wake
 * entry, turn end, queued prompt, cross-session origin) build on them. An entry's id base is its
 * uuid or, without one, '@' plus the line's byte offset, which offset_of_id_base turns back into
 * the offset.
 */
#include "claude/transcript.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/outside.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::size_t kStripMinLine = 1'024;  // shorter lines are never scanned
constexpr std::size_t kStripMinRun = 1'024;   // a run must be longer than this to go
// A run counts as image data only when the media_type key lies within 88 bytes before it or starts
// within 80 bytes after it.
constexpr std::size_t kMediaTypeBefore = 88;
constexpr std::size_t kMediaTypeAfter = 80;
// Keys are matched in compact JSON form only, with no space after the colon.
constexpr std::string_view kDataKey = "\"data\":\"";
constexpr std::string_view kMediaTypeKey = "\"media_type\":\"";

constexpr std::array<std::string_view, 6> kCommandPrefixes{
    "<command-name>", "<command-message>", "<local-command-", "<bash-input>", "<bash-stdout>", "<bash-stderr>"};
constexpr std::array<std::string_view, 4> kWakeTags{"<side-sessions-event", "<task-notification>",
                                                     "<scheduled-task", "<ci-monitor-event>"};
constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

bool starts_with_any(std::string_view text, const auto& prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

inline bool is_base64_char(unsigned char c) {
  // OR-ing 0x20 folds upper case onto lower case, and unsigned wrap makes each range one
  // comparison. 'A' gives 0x61 - 'a' = 0 < 26, while '@' gives 0x60 - 0x61, which wraps to 255.
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10 ||
         c == '+' || c == '/' || c == '=';
}

using Lanes = unsigned char __attribute__((vector_size(16)));
using SignedLanes = signed char __attribute__((vector_size(16)));  // comparisons give -1 or 0

// Per lane: lo <= c < lo + n, as one signed comparison (SSE2 and NEON compare
// signed bytes directly): the range is shifted to start at -128.
inline SignedLanes in_range(Lanes c, unsigned char lo, unsigned char n) {
  // For '0'..'9' (lo 0x30, n 10), c = 0x35 gives 0x85, which is -123 as signed and below 10 - 128
  // = -118. c = 0x3A gives -118, which is not below it.
  const Lanes shifted = c - lo + 0x80;
  return std::bit_cast<SignedLanes>(shifted) < static_cast<signed char>(n - 128);
}

// Length of the run of base64 characters at the start of p[0..n). Image data
// runs to megabytes, so 16 bytes at a time are tested with the compiler's
// portable vector types.
std::size_t base64_run(const unsigned char* p, std::size_t n) {
  constexpr std::size_t kLanes = sizeof(Lanes);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes c;
    std::memcpy(&c, p + i, kLanes);
    const SignedLanes ok = in_range(c | 0x20, 'a', 26) | in_range(c, '0', 10) | (c == '+') | (c == '/') |
                           (c == '=');
    std::uint64_t halves[2];
    std::memcpy(halves, &ok, sizeof halves);
    // Each passing lane is -1, so any failing byte leaves a zero byte in the AND of the halves.
    // The scalar loop then finds the exact stop inside that chunk.
    if ((halves[0] & halves[1]) != ~std::uint64_t{0}) break;
  }
  while (i < n && is_base64_char(p[i])) ++i;
  return i;
}

bool media_type_near(std::string_view line, std::size_t run_start, std::size_t run_end) {
  const std::size_t before = run_start > kMediaTypeBefore ? run_start - kMediaTypeBefore : 0;
  if (line.substr(before, run_start - before).find(kMediaTypeKey) != std::string_view::npos) return true;
  // The window after the run is widened by the key's length minus one, so a key starting at offset
  // 79 still fits whole; found < 80 then rejects later starts.
  const auto after = line.substr(run_end, kMediaTypeAfter + kMediaTypeKey.size() - 1);
  const auto found = after.find(kMediaTypeKey);
  return found != std::string_view::npos && found < kMediaTypeAfter;
}

bool has_block_of_type(const json::Value* content, std::string_view type) {
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& block : *content) {
    if (string_member(block, "type") == type) return true;
  }
  return false;
}

}  // namespace

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  // The view points into the value's own string and is valid only while the entry lives.
  return std::string_view(found->get_ref<const std::string&>());
}

bool true_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

const json::Value* object_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const json::Value* array_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

const json::Value* message_content(const TranscriptEntry& entry) {
  const json::Value* message = object_member(entry, "message");
  return message == nullptr ? nullptr : member(*message, "content");
}

std::string_view content_text(const json::Value* content) {
  if (content == nullptr) return {};
  // String content is taken whole. For an array, the first block with a string "text" is used, and
  // image or tool blocks before it are passed over.
  if (content->is_string()) return content->get_ref<const std::string&>();
  if (content->is_array()) {
    for (const auto& block : *content) {
      if (auto text = string_member(block, "text")) return *text;
    }
  }
  return {};
}

std::string_view entry_text(const TranscriptEntry& entry) { return content_text(message_content(entry)); }

bool starts_with_command_prefix(std::string_view text) { return starts_with_any(text, kCommandPrefixes); }

bool starts_with_wake_tag(std::string_view text) { return starts_with_any(text, kWakeTags); }

// Returns the line itself when nothing is cut. Otherwise it returns the copy in storage, with each
// long image run removed but its quotes kept, leaving "data":"".
std::string_view strip_inline_image_data(std::string_view line, std::string& storage) {
  if (line.size() < kStripMinLine) return line;
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  bool cut = false;
  std::size_t copied = 0;  // line[0..copied) is in storage already
  std::size_t pos = 0;
  while (true) {
    const std::size_t key = line.find(kDataKey, pos);
    if (key == std::string_view::npos) break;
    const std::size_t start = key + kDataKey.size();
    const std::size_t run = base64_run(bytes + start, line.size() - start);
    const std::size_t end = start + run;
    // The run is cut only when it is longer than 1024 bytes, closed by a quote and has media_type
    // nearby, so a long base64-looking string without media_type stays.
    if (run > kStripMinRun && end < line.size() && line[end] == '"' && media_type_near(line, start, end)) {
      if (!cut) {
        storage.clear();
        storage.reserve(line.size() - run);
        cut = true;
      }
      storage.append(line.substr(copied, start - copied));
      copied = end;
    }
    // After a run the search resumes past it, and after an empty run just past the key, so the
    // loop always advances.
    pos = run > 0 ? end : start;
  }
  if (!cut) return line;
  storage.append(line.substr(copied));
  return storage;
}

std::optional<TranscriptEntry> parse_transcript_line(std::string_view line) {
  std::string storage;
  const std::string_view text = strip_inline_image_data(line, storage);
  if (text.empty()) return std::nullopt;
  return json::parse_outside(text);
}

std::vector<PlacedEntry> parse_transcript_lines(std::string_view bytes, std::uint64_t base) {
  std::vector<PlacedEntry> out;
  std::size_t start = 0;
  // The <= also parses the piece after the last newline; an empty final piece is passed over. Each
  // entry's offset is base plus its line start, so base 100 and a line at byte 40 give 140.
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    if (auto entry = parse_transcript_line(bytes.substr(start, end - start))) {
      out.push_back(PlacedEntry{std::move(*entry), base + start});
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> base64_image_of(const json::Value& block) {
  if (string_member(block, "type") != "image") return std::nullopt;
  const json::Value* source = object_member(block, "source");
  if (source == nullptr || string_member(*source, "type") != "base64") return std::nullopt;
  auto media_type = string_member(*source, "media_type");
  auto data = string_member(*source, "data");
  if (!media_type || !data) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(*media_type), std::string(*data));
}

bool is_command_entry(const TranscriptEntry& entry) {
  return string_member(entry, "type") == "user" && starts_with_command_prefix(util::trim_start(entry_text(entry)));
}

std::string_view strip_system_reminders(std::string_view text) {
  text = util::trim_start(text);
  // Only leading reminders are removed, one after another; an unclosed reminder stops the loop and
  // stays.
  while (text.starts_with(kReminderOpen)) {
    const std::size_t close = text.find(kReminderClose, kReminderOpen.size());
    if (close == std::string_view::npos) break;
    text = util::trim_start(text.substr(close + kReminderClose.size()));
  }
  return text;
}

bool is_chain_entry(const TranscriptEntry& entry) {
  const auto type = string_member(entry, "type");
  return (type == "user" || type == "assistant") && !true_member(entry, "isSidechain");
}

std::optional<std::string_view> parent_uuid_of(const TranscriptEntry& entry) {
  // parentUuid wins; logicalParentUuid is used only when parentUuid is missing or not a string,
  // JSON null included.
  if (auto parent = string_member(entry, "parentUuid")) return parent;
  return string_member(entry, "logicalParentUuid");
}

bool is_turn_end(const TranscriptEntry& entry) {
  if (string_member(entry, "type") != "assistant") return false;
  const json::Value* message = object_member(entry, "message");
  if (message == nullptr) return false;
  const auto reason = string_member(*message, "stop_reason");
  return reason == "end_turn" || reason == "refusal" || reason == "max_tokens" || reason == "stop_sequence";
}

const json::Value* queued_command_of(const TranscriptEntry& entry) {
  if (string_member(entry, "type") != "attachment") return nullptr;
  const json::Value* attachment = object_member(entry, "attachment");
  if (attachment == nullptr || string_member(*attachment, "type") != "queued_command") return nullptr;
  return attachment;
}

const json::Value* queued_prompt_of(const TranscriptEntry& entry) {
  const json::Value* attachment = queued_command_of(entry);
  if (attachment == nullptr) return nullptr;
  if (true_member(*attachment, "isMeta") || true_member(entry, "isMeta")) return nullptr;
  if (const json::Value* origin = object_member(*attachment, "origin")) {
    const auto kind = string_member(*origin, "kind");
    // An origin whose kind isn't "human" rules the prompt out; no origin, or an origin without a
    // kind, is accepted.
    if (kind && *kind != "human") return nullptr;
  }
  if (string_member(*attachment, "commandMode") != "prompt") return nullptr;
  return member(*attachment, "prompt");
}

CrossSessionOrigin cross_session_origin(const TranscriptEntry& entry) {
  CrossSessionOrigin out;
  // Queued commands are checked first, then plain user entries; any other entry returns out as
  // constructed.
  if (const json::Value* attachment = queued_command_of(entry)) {
    out.origin = object_member(*attachment, "origin");
    out.content = member(*attachment, "prompt");
  } else if (string_member(entry, "type") == "user") {
    out.origin = object_member(entry, "origin");
    out.content = message_content(entry);
  } else {
    return out;
  }
  if (out.origin != nullptr) {
    // An explicit origin decides alone: only kind "peer" is cross-session, even when the text
    // carries the tag.
    out.is_cross_session = string_member(*out.origin, "kind") == "peer";
  } else {
    // Without an origin, the text after leading system reminders must start with kCrossSessionTag.
    out.is_cross_session = strip_system_reminders(content_text(out.content)).starts_with(kCrossSessionTag);
  }
  return out;
}

bool is_user_prompt(const TranscriptEntry& entry) {
  if (string_member(entry, "type") != "user" || true_member(entry, "isSidechain")) return false;
  if (true_member(entry, "isMeta") && !cross_session_origin(entry).is_cross_session) return false;
  if (true_member(entry, "isCompactSummary")) return false;
  // Tool results are user entries too, so they are recognized by their content blocks.
  if (has_block_of_type(message_content(entry), "tool_result")) return false;
  if (is_command_entry(entry)) return false;
  return !util::trim_start(entry_text(entry)).starts_with(kInterruptedPrefix);
}

bool is_wake_entry(const TranscriptEntry& entry) {
  if (!is_user_prompt(entry)) return false;
  if (const json::Value* origin = object_member(entry, "origin")) {
    // A prompt whose origin kind is "human" is never a wake entry, whatever its text.
    if (string_member(*origin, "kind") == "human") return false;
  }
  const std::string_view text = strip_system_reminders(entry_text(entry));
  return util::is_blank(text) || starts_with_wake_tag(text);
}

std::vector<std::string_view> tool_result_ids(const TranscriptEntry& entry) {
  std::vector<std::string_view> ids;
  const json::Value* content = message_content(entry);
  if (content == nullptr || !content->is_array()) return ids;
  for (const auto& block : *content) {
    if (string_member(block, "type") != "tool_result") continue;
    if (auto id = string_member(block, "tool_use_id")) ids.push_back(*id);
  }
  return ids;
}

bool calls_wrap_up_among(const TranscriptEntry& entry, const std::vector<std::string_view>& ids) {
  const json::Value* content = message_content(entry);
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& block : *content) {
    if (string_member(block, "type") != "tool_use" || string_member(block, "name") != kWrapUpTool) continue;
    const auto id = string_member(block, "id");
    // Only a wrap-up call whose id is among the given tool-result ids counts, so a call that has
    // no result yet doesn't.
    if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) return true;
  }
  return false;
}

std::string entry_id_base(const TranscriptEntry& entry, std::uint64_t offset) {
  // An empty uuid also falls back, so an id base is never empty; no uuid at offset 4096 gives
  // "@4096".
  if (auto uuid = string_member(entry, "uuid"); uuid && !uuid->empty()) return std::string(*uuid);
  return "@" + std::to_string(offset);
}

std::optional<std::uint64_t> offset_of_id_base(std::string_view base) {
  // Only '@' followed by digits is accepted: "@4096" gives 4096. "@", "@12x", "@-1", a uuid, or a
  // value above 2^64 - 1 give none.
  if (!base.starts_with('@') || base.size() < 2) return std::nullopt;
  std::uint64_t offset = 0;
  const auto* first = base.data() + 1;
  const auto* last = base.data() + base.size();
  const auto [ptr, ec] = std::from_chars(first, last, offset);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return offset;
}

}  // namespace tovix::claude
