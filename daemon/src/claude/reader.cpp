/*
 * Turns a transcript read backwards into its current branch's history. Each parsed line goes to
 * index_tool_results, which records the entry's uuid, tool results and ended task ids before
 * compacting it; follow_parent_chain then extends the chain from the newest chain entry through
 * parent links as far as the entries read so far reach. walk_back alternates these two steps until
 * the chain ends, a stop rule holds or the reader runs out, and build_history turns the chain,
 * reversed to oldest first, into messages, still-running tasks and the finished flag. Results must
 * be noted before compacting, since compacting drops their contents.
 */
#include "claude/reader.h"

#include <algorithm>

#include "claude/blocks.h"
#include "claude/tasks.h"
#include "model/history.h"
#include "model/times.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

// Counted in characters by truncate_chars, not bytes.
constexpr std::size_t kResultTextLimit = 2'000;
// 300'000 ms is five minutes; 3'600'000 ms, the cap, is one hour.
constexpr std::int64_t kMonitorDefaultTimeoutMs = 300'000;
constexpr std::int64_t kMonitorMaxTimeoutMs = 3'600'000;

bool is_turn_type(const TranscriptEntry& entry) {
  const auto type = string_member(entry, "type");
  return type == "user" || type == "assistant";
}

// Looks from the newest entry back for the newest turn entry that is not a command; no such entry
// means not finished.
bool finished_of(const std::vector<const PlacedEntry*>& chain) {
  auto it = chain.rbegin();
  for (; it != chain.rend(); ++it) {
    const TranscriptEntry& entry = (*it)->entry;
    if (is_turn_type(entry) && !is_command_entry(entry)) break;
  }
  if (it == chain.rend()) return false;
  const TranscriptEntry& newest = (*it)->entry;
  if (is_turn_end(newest)) return true;
  if (string_member(newest, "type") != "user") return false;
  // An interrupted turn counts as finished.
  if (entry_text(newest).starts_with(kInterruptedPrefix)) return true;
  const auto ids = tool_result_ids(newest);
  if (ids.empty()) return false;
  // Starts past the newest turn: for a user entry holding only tool results, the next older turn
  // entry decides through calls_wrap_up_among.
  for (++it; it != chain.rend(); ++it) {
    if (is_turn_type((*it)->entry)) return calls_wrap_up_among((*it)->entry, ids);
  }
  return false;
}

std::optional<std::int64_t> monitor_timeout(const json::Value& input) {
  const json::Value* timeout = member(input, "timeout_ms");
  // Unsigned is tested first so any large value clamps; for example 7'200'000 gives 3'600'000.
  if (timeout != nullptr && timeout->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(timeout->get<std::uint64_t>(), kMonitorMaxTimeoutMs));
  }
  // Negative or fractional timeouts give none, and the caller falls back to the default.
  if (timeout != nullptr && timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0) {
    return std::min(timeout->get<std::int64_t>(), kMonitorMaxTimeoutMs);
  }
  return std::nullopt;
}

// A tool call becomes a task only when its result was seen and did not fail; its id is the
// result's background task id, or for a monitor the call id; other calls without a task id are
// skipped.
std::vector<model::Task> tasks_of(const std::vector<const PlacedEntry*>& chain, const ToolResults& results,
                                const std::unordered_set<std::string>& ended) {
  static const json::Value kNoInput = json::Value::object();
  std::vector<model::Task> tasks;
  for (const PlacedEntry* placed : chain) {
    const TranscriptEntry& entry = placed->entry;
    if (string_member(entry, "type") != "assistant") continue;
    const json::Value* content = message_content(entry);
    if (content == nullptr || !content->is_array()) continue;
    std::optional<std::int64_t> start;
    if (auto stamp = string_member(entry, "timestamp")) {
      // Only whole seconds are parsed, so start times are multiples of 1'000 ms.
      if (auto seconds = model::parse_rfc3339_seconds(*stamp)) start = *seconds * 1'000;
    }
    for (const auto& block : *content) {
      if (string_member(block, "type") != "tool_use") continue;
      const auto name = string_member(block, "name");
      const auto call_id = string_member(block, "id");
      if (!name || !call_id) continue;
      const auto found = results.find(std::string(*call_id));
      if (found == results.end()) continue;
      const ToolResult& result = found->second;
      const std::string_view kind = task_kind(*name);
      if (kind == "other" || result.failed) continue;
      std::string id;
      if (result.task_id) {
        id = *result.task_id;
      } else if (kind == "monitor") {
        id = std::string(*call_id);
      } else {
        continue;
      }
      // The ended set may hold either the task id or the call id, so both are checked.
      if (ended.contains(id) || ended.contains(std::string(*call_id))) continue;

      const json::Value* input_ptr = object_member(block, "input");
      const json::Value& input = input_ptr != nullptr ? *input_ptr : kNoInput;
      model::Task task;
      task.id = std::move(id);
      task.kind = std::string(kind);
      task.description = std::string(util::trim(string_member(input, "description").value_or("")));
      if (kind == "command" || kind == "monitor") {
        if (auto command = string_member(input, "command")) {
          task.command = std::string(*command);
        } else if (const json::Value* ws = object_member(input, "ws")) {
          if (auto url = string_member(*ws, "url")) task.command = std::string(*url);
        }
      }
      task.started_at = start;
      // For example a non-persistent monitor started at 1'000'000 ms without timeout_ms ends at
      // 1'300'000.
      if (kind == "monitor" && !true_member(input, "persistent") && start) {
        task.ends_at = *start + monitor_timeout(input).value_or(kMonitorDefaultTimeoutMs);
      }
      tasks.push_back(std::move(task));
    }
  }
  return tasks;
}

}  // namespace

void TurnCounter::add(const TranscriptEntry& entry) {
  if (!is_turn_type(entry)) return;
  // Walked newest first, so command entries at the chain's newest end don't count until a real
  // turn is seen.
  if (!seen_turn && is_command_entry(entry)) return;
  seen_turn = true;
  ++turns;
}

std::optional<ToolResult> tool_result_of(const json::Value& block, std::optional<std::string> task_id) {
  const auto id = string_member(block, "tool_use_id");
  if (!id) return std::nullopt;
  ToolResult result;
  const json::Value* content = member(block, "content");
  if (content != nullptr && content->is_string()) {
    result.text = util::truncate_chars(content->get_ref<const std::string&>(), kResultTextLimit);
  } else if (content != nullptr && content->is_array()) {
    std::string joined;
    // Texts are joined with newlines before truncation; only images with a base64 source are
    // counted.
    const auto texts = collect_text_fields(*content);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    result.text = util::truncate_chars(joined, kResultTextLimit);
    for (const auto& element : *content) {
      if (string_member(element, "type") != "image") continue;
      const json::Value* source = object_member(element, "source");
      if (source != nullptr && string_member(*source, "type") == "base64") ++result.images;
    }
  }
  result.failed = true_member(block, "is_error");
  result.task_id = std::move(task_id);
  return result;
}

// Order of precedence: backgroundTaskId, then agentId only for an async launch, then taskId, then
// task_id.
std::optional<std::string> background_task_id_of(const TranscriptEntry& entry) {
  const json::Value* result = object_member(entry, "toolUseResult");
  if (result == nullptr) return std::nullopt;
  if (auto id = string_member(*result, "backgroundTaskId")) return std::string(*id);
  if (auto id = string_member(*result, "agentId")) {
    if (true_member(*result, "isAsync") || string_member(*result, "status") == "async_launched") {
      return std::string(*id);
    }
  }
  if (auto id = string_member(*result, "taskId")) return std::string(*id);
  if (auto id = string_member(*result, "task_id")) return std::string(*id);
  return std::nullopt;
}

void compact_entry(TranscriptEntry& entry) {
  if (string_member(entry, "type") != "user") return;
  entry.erase("toolUseResult");
  auto message = entry.find("message");
  if (message == entry.end() || !message->is_object()) return;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return;
  for (auto& block : *content) {
    // The contents are set to null rather than removed, keeping each block's other members.
    if (string_member(block, "type") == "tool_result") block["content"] = nullptr;
  }
}

void note_results(const TranscriptEntry& entry, ToolResults& results, std::unordered_set<std::string>& ended) {
  if (string_member(entry, "type") == "user") {
    if (const json::Value* content = message_content(entry); content != nullptr && content->is_array()) {
      std::optional<std::string> task_id;
      bool task_id_known = false;
      for (const auto& block : *content) {
        if (string_member(block, "type") != "tool_result") continue;
        // The task id is looked up once per entry, at its first tool_result block, and given to
        // every result of that entry.
        if (!task_id_known) {
          task_id = background_task_id_of(entry);
          task_id_known = true;
        }
        if (auto result = tool_result_of(block, task_id)) {
          // tool_result_of returns a value only when tool_use_id is a string, so the member is
          // present here.
          results.insert_or_assign(std::string(*string_member(block, "tool_use_id")), std::move(*result));
        }
      }
    }
  }
  // Ended tasks are gathered from every entry, whatever its type.
  collect_ended_task_ids(entry, ended);
}

void index_tool_results(ChainWalk& walk, TranscriptEntry entry, std::uint64_t offset) {
  // The index the entry will have once pushed, used for its uuid and as head.
  const std::size_t index = walk.entries.size();
  if (auto uuid = string_member(entry, "uuid"); uuid && !uuid->empty()) {
    walk.uuid_index.insert_or_assign(std::string(*uuid), index);
  }
  note_results(entry, walk.tool_results, walk.ended_tasks);
  // Lines arrive newest first, so the first chain entry read is the newest one.
  if (!walk.head && is_chain_entry(entry)) walk.head = index;
  compact_entry(entry);
  walk.entries.push_back(PlacedEntry{std::move(entry), offset});
}

void follow_parent_chain(ChainWalk& walk) {
  if (walk.done) return;
  std::size_t index;
  // The first call starts at the head; later calls resume at the awaited parent once it has been
  // read, and otherwise return unchanged.
  if (walk.chain.empty()) {
    if (!walk.head) return;
    index = *walk.head;
  } else {
    if (!walk.pending_parent) return;
    const auto found = walk.uuid_index.find(*walk.pending_parent);
    if (found == walk.uuid_index.end()) return;
    index = found->second;
  }
  while (true) {
    // Entries keep arriving between calls, so the visited flags grow to match.
    if (walk.visited.size() < walk.entries.size()) walk.visited.resize(walk.entries.size(), false);
    // Meeting an entry already on the chain means a cycle; the walk stops for good.
    if (walk.visited[index]) {
      walk.done = true;
      return;
    }
    walk.visited[index] = true;
    walk.chain.push_back(index);
    PlacedEntry& placed = walk.entries[index];
    placed.messages = count_messages(placed.entry, walk.tool_results);
    walk.message_count += placed.messages;
    walk.turns.add(placed.entry);
    // Only the first match is recorded, and the count includes this entry's own messages.
    if (walk.target && !walk.target_count && entry_id_base(placed.entry, placed.offset) == *walk.target) {
      walk.target_count = walk.message_count;
    }
    const auto parent = parent_uuid_of(placed.entry);
    if (!parent) {
      walk.pending_parent.reset();
      walk.done = true;
      return;
    }
    const auto found = walk.uuid_index.find(std::string(*parent));
    if (found == walk.uuid_index.end()) {
      // The parent has not been read yet: the walk waits for older lines.
      walk.pending_parent = std::string(*parent);
      return;
    }
    index = found->second;
  }
}

std::vector<const PlacedEntry*> chain_oldest_first(const ChainWalk& walk) {
  std::vector<const PlacedEntry*> out;
  out.reserve(walk.chain.size());
  // chain runs newest first; reversing gives oldest first.
  for (auto it = walk.chain.rbegin(); it != walk.chain.rend(); ++it) out.push_back(&walk.entries[*it]);
  return out;
}

ClaudeHistory build_history(const std::vector<const PlacedEntry*>& chain, const ToolResults& results,
                            const std::unordered_set<std::string>& ended, bool truncated) {
  ClaudeHistory history;
  for (const PlacedEntry* placed : chain) {
    auto messages = transcript_to_messages(placed->entry, entry_id_base(placed->entry, placed->offset), results);
    std::move(messages.begin(), messages.end(), std::back_inserter(history.messages));
  }
  history.tasks = tasks_of(chain, results, ended);
  history.finished = finished_of(chain);
  history.truncated = truncated;
  // Uses finished, so it must run after finished_of.
  model::mark_tools_stopped(history.messages, history.finished);
  return history;
}

std::expected<bool, std::string> walk_back(ChainWalk& walk, ReverseLineReader& reader,
                                          const std::function<bool(const ChainWalk&)>& enough,
                                          const std::function<void(std::string_view, bool)>& on_line) {
  while (true) {
    // Following first lets a completed chain stop before another line is read, and lets enough see
    // the newest count.
    follow_parent_chain(walk);
    if (walk.done) return false;
    if (enough(walk) || reader.taken() > kDeepReadBytes) return true;
    auto line = reader.next();
    if (!line) return std::unexpected(line.error().message);
    // The reader ends at the file's start, or where its read limit stopped it.
    if (!*line) return reader.unread() > 0;
    auto entry = parse_transcript_line(**line);
    if (on_line) on_line(**line, entry.has_value());
    // Unparsable lines are skipped for the walk but still reported to on_line.
    if (entry) index_tool_results(walk, std::move(*entry), reader.line_offset());
  }
}

std::expected<FullRead, std::string> read_transcript_full(const std::filesystem::path& path) {
  auto file = open_transcript(path);
  if (!file) return std::unexpected(file.error().message);
  FullRead out;
  out.size = file->size;
  out.device = file->device;
  out.inode = file->inode;
  ReverseLineReader reader(*file, reverse_limits(kDeepReadBytes));
  ChainWalk& walk = out.walk;
  // Stops at 200 messages only once at least two turns are covered.
  const auto enough = [](const ChainWalk& w) { return w.message_count >= kMessageLimit && w.turns.turns >= 2; };
  bool first_line = true;
  // Reading backwards, the first line seen is the file's last piece, so only its size and parse
  // result are kept.
  const auto on_line = [&](std::string_view line, bool parsed) {
    if (!first_line) return;
    out.last_piece = line.size();
    out.last_piece_parsed = parsed;
    first_line = false;
  };
  auto truncated = walk_back(walk, reader, enough, on_line);
  if (!truncated) return std::unexpected(std::move(truncated.error()));
  out.history = build_history(chain_oldest_first(walk), walk.tool_results, walk.ended_tasks, *truncated);
  // Moved in last, so the file stays open for the cache to read its tail.
  out.file = std::move(*file);
  return out;
}

}  // namespace tovix::claude
