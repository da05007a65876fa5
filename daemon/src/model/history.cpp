/*
 * Carries out the shared history operations: tool entries, stopping stale tool calls, cutting,
 * paging, the background-task estimate and the folder-picker order. The page tag is a two-step
 * SHA-256. The first hash covers the digest form of up to 50 messages. The first eight bytes of
 * that hash seed a second hash, whose first eight bytes become the hex tag. message_page computes
 * the tag over the window ending at the phone's "after" message and compares it with the phone's
 * tag. On a match it sends only the newer messages; otherwise it resets the phone's list with the
 * last 200 messages.
 */
#include "model/history.h"

#include <algorithm>
#include <cstring>

#include "util/encoding.h"

namespace tovix::model {
namespace {

constexpr std::size_t kPageLimit = 200;     // messages in a page or reset
constexpr std::size_t kTagWindow = 50;      // messages a page tag covers
constexpr std::size_t kFollowLimit = 150;   // new messages answered after a matching tag
// In background_tasks, a history task that started at most this many ms before the holding process
// started is still kept.
constexpr std::int64_t kTaskStartSlackMs = 2'000;

// Little-endian: bytes[0] is the least significant, so bytes 01 00 00 00 00 00 00 00 read as 1.
std::uint64_t read_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The inverse of read_le64: byte i takes bits 8i to 8i+7.
void write_le64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A linear scan in which the first of several messages with the same id wins.
std::optional<std::size_t> find_id(const std::vector<Message>& messages, std::string_view id) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].id == id) return i;
  }
  return std::nullopt;
}

// Needs from ≤ size. Example: 500 messages, from 100, limit 200 gives count 400 > 200, so start =
// 300 and the result is messages 300..499.
std::vector<Message> last_of(const std::vector<Message>& messages, std::size_t from, std::size_t limit) {
  const std::size_t count = messages.size() - from;
  const std::size_t start = count > limit ? messages.size() - limit : from;
  return std::vector<Message>(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
}

}  // namespace

Message tool_entry(std::string id, Tool tool, std::string_view detail, std::optional<std::string> at) {
  Message message;
  message.id = std::move(id);
  message.kind = "tool";
  // Example: name "Bash" with detail "ls" gives "Bash: ls"; an empty detail gives "Bash".
  message.text = detail.empty() ? tool.name : tool.name + ": " + std::string(detail);
  if (tool.status == "failed") message.text += "  (failed)";
  message.tool = std::move(tool);
  message.at = std::move(at);
  return message;
}

void mark_tools_stopped(std::vector<Message>& messages, bool turn_over) {
  bool over = turn_over;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The test runs before `over` is set, so tools newer than the newest user or wake message stay
    // running unless turn_over is true. Example: [tool A running, user, tool B running] with
    // turn_over false stops A only.
    if (over && it->tool && it->tool->status == "running") it->tool->status = "stopped";
    if (it->kind == "user" || it->kind == "wake") over = true;
  }
}

std::optional<std::vector<Message>> messages_before(std::vector<Message> messages, std::string_view id) {
  const auto at = find_id(messages, id);
  if (!at) return std::nullopt;
  // The vector is taken by value and cut in place; an id at index 0 gives an empty vector, not
  // none.
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*at), messages.end());
  return messages;
}

MessagesAfter messages_after(const std::vector<Message>& messages, const std::optional<std::string>& after) {
  MessagesAfter out;
  std::size_t from = 0;
  std::optional<std::size_t> found;
  if (after) found = find_id(messages, *after);
  if (found) {
    from = *found + 1;
  } else {
    // An absent or unknown "after" starts from the first message and marks the page as a reset.
    out.reset = true;
  }
  // from is at most size, because a found index is below size, so the subtraction cannot wrap.
  out.truncated = messages.size() - from > kPageLimit;
  out.messages = last_of(messages, from, kPageLimit);
  return out;
}

std::string page_tag(const Message* first, std::size_t count) {
  util::Sha256Hasher list_hash;
  digest_messages_into(first, count, list_hash);
  const util::Sha256 list_digest = list_hash.finish();

  std::uint8_t seed[16];
  // The 16-byte seed is the value 3 followed by the first eight digest bytes, both little-endian.
  write_le64(seed, 3);
  write_le64(seed + 8, read_le64(list_digest.data()));
  const util::Sha256 tag_digest = util::sha256(std::span<const std::uint8_t>(seed, sizeof seed));

  const std::uint64_t tag = read_le64(tag_digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  // i = 15 writes the highest nibble into text[0], so the text reads most significant digit first.
  for (int i = 15; i >= 0; --i) text[static_cast<std::size_t>(15 - i)] = kHex[(tag >> (4 * i)) & 0xF];
  return text;
}

MessagePage message_page(const std::vector<Message>& messages, const std::optional<std::string>& after,
                         const std::optional<std::string>& phone_tag) {
  MessagePage page;
  const std::size_t n = messages.size();
  // An empty history gives a reset page with no tag and no messages.
  if (n == 0) {
    page.reset = true;
    return page;
  }
  // Example: with 30 messages the tag covers all 30; with 120 it covers messages 70..119.
  const std::size_t window = std::min(n, kTagWindow);
  page.page_tag = page_tag(messages.data() + (n - window), window);

  const std::optional<std::size_t> found = after ? find_id(messages, *after) : std::nullopt;
  if (found) {
    const std::size_t through = *found + 1;  // messages up to and including "after"
    const std::size_t following = n - through;
    if (phone_tag && following <= kFollowLimit) {
      const std::size_t covered = std::min(through, kTagWindow);
      // The phone's tag is checked against the 50 messages ending at "after". Example: 120
      // messages with "after" at index 99 gives through 100, following 20 and covered 50, so
      // messages 50..99 are hashed.
      if (page_tag(messages.data() + (through - covered), covered) == *phone_tag) {
        page.messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(through), messages.end());
        // Unchanged only when the tags agree and "after" is the newest message.
        page.unchanged = following == 0;
        return page;
      }
    } else if (!phone_tag) {
      // Without a phone tag there is nothing to compare, so the messages after "after" are sent as
      // they are, capped at the last 200.
      page.messages = last_of(messages, through, kPageLimit);
      page.truncated = following > kPageLimit;
      return page;
    }
  }
  // Reached for an unknown "after", for a tag mismatch, or for more than 150 new messages when a
  // tag was given.
  page.messages = last_of(messages, 0, kPageLimit);
  page.reset = true;
  page.truncated = n > kPageLimit;
  return page;
}

std::optional<BackgroundTasks> background_tasks(const ChatSummary& chat,
                                                const std::vector<Task>& history_tasks,
                                                const BackgroundTaskSources& sources) {
  if (sources.live_tasks) {
    if (auto live = sources.live_tasks(chat.id)) {
      // A live list wins even when empty: it then hides the history's tasks.
      if (live->empty()) return std::nullopt;
      return BackgroundTasks{false, std::move(*live)};
    }
  }
  // Only a chat with a readOnly value falls back to the history's tasks.
  if (!chat.read_only) return std::nullopt;
  const std::optional<std::int64_t> started =
      sources.live_started_at ? sources.live_started_at(chat) : std::nullopt;
  if (!started) return std::nullopt;

  std::vector<Task> kept;
  for (const auto& task : history_tasks) {
    if (task.ends_at && sources.now_ms >= *task.ends_at) continue;
    // Wide arithmetic: a damaged start time can't overflow the sum.
    if (task.started_at &&
        static_cast<__int128>(*task.started_at) + kTaskStartSlackMs < static_cast<__int128>(*started)) {
      continue;
    }
    kept.push_back(task);
  }
  if (kept.empty()) return std::nullopt;
  // The true flag marks the list as estimated from the history.
  return BackgroundTasks{true, std::move(kept)};
}

bool name_order(std::string_view a, std::string_view b) { return util::to_lower(a) < util::to_lower(b); }

bool folder_entry_order(std::string_view a_name, std::string_view a_path, std::string_view b_name,
                        std::string_view b_path) {
  const auto named_path = [](std::string_view name, std::string_view path) {
    // True when the path ends in "/" plus the name: "/x/app" with name "app" matches, "/x/myapp"
    // does not, and a path equal to the name does not either.
    return path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '/';
  };
  const bool a_first = named_path(a_name, a_path);
  const bool b_first = named_path(b_name, b_path);
  // Entries whose path ends in their name sort before the rest.
  if (a_first != b_first) return a_first;
  return name_order(a_name, b_name);
}

}  // namespace tovix::model
