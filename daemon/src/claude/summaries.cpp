/*
 * Builds the phone list's summaries of Claude chats in two ways. For a project folder the
 * summaries come from its transcript files, newest first and capped per class. For a desktop-app
 * chat they come from its session record and transcript. Titles come from a custom title or the
 * first prompt. Both kinds get a project group from the worktree root of their folder, and the
 * head and title lookups go through the transcript caches, reusing the walk's stamp when there is
 * one.
 */
#include "claude/summaries.h"

#include <algorithm>

#include "claude/file_caches.h"
#include "claude/paths.h"
#include "model/archived.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::string_view kWorktreeMarker = "/.claude/worktrees/";

// No root groups the chat under its own folder; otherwise the canonical path and last component
// name the group.
model::ProjectGroup group_of(std::optional<std::pair<std::string, std::string>> root) {
  if (!root) return model::GroupFolder{};
  return model::GroupNamed{std::move(root->first), std::move(root->second)};
}

// Values above INT64_MAX would turn negative in the cast, so they become none instead.
std::optional<std::int64_t> as_ms(std::optional<std::uint64_t> value) {
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Whether the head looks like a chat the daemon started for a phone before the
// list of the phone's chats was kept.
bool started_for_phone_before_list(const TranscriptHead& head, const PhoneChats& phone) {
  // Only heads created before the phone list's start time qualify; a head with no creation time
  // never does.
  if (!head.created_at || *head.created_at >= phone.since) return false;
  // An unforked head with an entrypoint qualifies only for "sdk-ts"; otherwise the forked flag
  // alone decides, so unforked heads without an entrypoint never qualify.
  if (head.entrypoint && !head.forked) return *head.entrypoint == "sdk-ts";
  return head.forked;
}

}  // namespace

std::vector<model::ChatSummary> list_project_chats(const std::filesystem::path& folder, std::string_view chat_folder,
                                                 const std::unordered_set<std::string>& leave_out,
                                                 const ArchivedMap& archived, const PhoneChats& phone) {
  return list_project_chats(list_transcripts(folder), chat_folder, leave_out, archived, phone);
}

std::vector<model::ChatSummary> list_project_chats(const std::vector<ListedTranscript>& listed,
                                                 std::string_view chat_folder,
                                                 const std::unordered_set<std::string>& leave_out,
                                                 const ArchivedMap& archived, const PhoneChats& phone) {
  std::vector<const ListedTranscript*> transcripts;
  transcripts.reserve(listed.size());
  for (const auto& file : listed) {
    // Files without a time are dropped here, so the comparator below always has a time to
    // dereference.
    if (file.time_ms && !leave_out.contains(file.id)) transcripts.push_back(&file);
  }
  // The stable sort keeps listing order among equal times, so ties come out in the same order on
  // each scan.
  std::stable_sort(transcripts.begin(), transcripts.end(),
                   [](const ListedTranscript* a, const ListedTranscript* b) { return *a->time_ms > *b->time_ms; });

  // One root for every chat of the folder.
  const model::ProjectGroup group = group_of(find_worktree_root(chat_folder, std::nullopt));
  std::size_t open_count = 0;
  std::size_t archived_count = 0;
  std::vector<model::ChatSummary> out;
  for (const ListedTranscript* entry : transcripts) {
    const ListedTranscript& file = *entry;
    // The walk stops once both classes hold 15; while only one is full, later files may still fill
    // the other.
    if (open_count >= kChatsPerFolder && archived_count >= kChatsPerFolder) break;
    bool is_archived = false;
    if (auto it = archived.find(file.id); it != archived.end()) {
      // An id in the map counts as archived only when model::is_archived accepts its archive time
      // against the file's time; otherwise the chat counts as open.
      is_archived = model::is_archived(file.id, it->second, true, *file.time_ms);
    }
    std::size_t& count = is_archived ? archived_count : open_count;
    // A full class skips this file but the walk keeps looking for chats of the other class.
    if (count >= kChatsPerFolder) continue;

    // The walk's stamp spares the caches a metadata call each.
    const std::filesystem::path path(file.path);
    const TranscriptHead head =
        file.stamp ? cached_transcript_head(path, *file.stamp) : cached_transcript_head(path).value_or(TranscriptHead{});
    std::optional<std::string> title = file.stamp ? cached_custom_title(path, *file.stamp) : cached_custom_title(path);
    if (!title) title = head.first_prompt;
    // Files with neither a custom title nor a first prompt are left out and take no slot.
    if (!title) continue;
    // The desktop app's own chats come from its session records.
    if (head.entrypoint && head.entrypoint->starts_with("claude-desktop") && !head.forked) continue;
    // The count rises only after every skip, so dropped files never use up the cap.
    ++count;

    model::ChatSummary chat;
    chat.id = file.id;
    chat.agent = "claude";
    chat.project_path = std::string(chat_folder);
    chat.title = std::move(*title);
    chat.model = head.model;
    chat.last_activity_at = file.time_ms;
    // The source is "phone" when the id is in the phone's kept list or passes the earlier-start
    // rule; any other chat is "terminal".
    chat.source = phone.ids.contains(file.id) || started_for_phone_before_list(head, phone) ? "phone" : "terminal";
    chat.store_path = file.path;
    chat.store_time = file.time;
    chat.project_group = group;
    out.push_back(std::move(chat));
  }
  return out;
}

model::ChatSummary desktop_chat_summary(const RawSession& record, const std::filesystem::path& transcript,
                                      std::string_view folder) {
  model::ChatSummary chat;
  // A record without cliSessionId gets an empty id.
  chat.id = record.cli_session_id.value_or("");
  chat.agent = "claude";
  chat.project_path = std::string(folder);
  // A missing or blank record title falls back to the transcript's first prompt, then to
  // "Untitled".
  if (record.title && !util::is_blank(*record.title)) {
    chat.title = *record.title;
  } else {
    auto head = cached_transcript_head(transcript);
    chat.title = head && head->first_prompt ? *head->first_prompt : "Untitled";
  }
  chat.model = record.model;
  chat.effort = record.effort;
  chat.created_at = as_ms(record.created_at);
  const auto time = mtime_with_wal(transcript);
  const std::optional<std::int64_t> file_ms = time ? time->to_ms() : std::nullopt;
  const std::optional<std::int64_t> record_ms = as_ms(record.last_activity_at);
  // The later of the two times wins; for example, record 2000 and file 1500 gives 2000, and with
  // no record time the file's time is used.
  chat.last_activity_at = record_ms && (!file_ms || *file_ms < *record_ms) ? record_ms : file_ms;
  chat.is_archived = record.is_archived;
  chat.archived_on_mac = record.is_archived;
  chat.source = "desktop";
  chat.store_path = transcript.native();
  chat.store_time = time;
  // origin_cwd is preferred over cwd; with neither, the folder's own worktree marker decides.
  chat.project_group = group_of(find_worktree_root(folder, record.origin_cwd ? record.origin_cwd : record.cwd));
  return chat;
}

std::optional<std::pair<std::string, std::string>> find_worktree_root(std::string_view folder,
                                                                      const std::optional<std::string>& origin) {
  std::string root;
  // An origin equal to the folder means the chat runs in the checkout itself, so the marker test
  // decides instead.
  if (origin && *origin != folder) {
    root = *origin;
  } else {
    const std::size_t at = folder.find(kWorktreeMarker);
    // Text must come before and after the marker. "/repo/.claude/worktrees/x" gives "/repo", while
    // "/.claude/worktrees/x" and "/repo/.claude/worktrees/" give none.
    if (at == std::string_view::npos || at == 0 || at + kWorktreeMarker.size() == folder.size()) return std::nullopt;
    root = std::string(folder.substr(0, at));
  }
  std::string canonical = canonical_path_string(root);
  std::string_view trimmed = canonical;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string_view name = trimmed.substr(trimmed.rfind('/') + 1);
  // A canonical root of "/" trims to empty and gives none, as do "." and "..".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::pair{std::move(canonical), util::to_valid_utf8(name)};
}

}  // namespace tovix::claude
