/*
 * Finds agent programs on PATH and in fixed folders, collects the Claude config folders (the
 * custom ones come through a lister installed at run time), decides which chats still have a live
 * process or are waiting on the Mac, walks chat logs and Codex change records, and checks ids and
 * folders by fixed text rules. The only shared state is the installed lister, held under its own
 * mutex. Helpers that touch files or processes block the caller.
 */
#include "agents/helpers.h"

#include <cstdlib>
#include <mutex>
#include <system_error>


#include "model/history.h"
#include "platform/files.h"
#include "platform/proc_info.h"
#include "util/text.h"

namespace tovix::agents {
namespace fs = std::filesystem;

json::Value model_choices_json(const std::vector<ModelChoice>& choices) {
  json::Value list = json::Value::array();
  for (const auto& choice : choices) {
    json::Value item = json::Value::object();
    item["value"] = choice.value;
    item["name"] = choice.name.to_json();
    item["description"] = choice.description.to_json();
    list.push_back(std::move(item));
  }
  return list;
}

std::vector<fs::path> path_folders() {
  std::vector<fs::path> folders;
  const char* path = std::getenv("PATH");
  if (!path) return folders;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Empty fields are kept: "a::b" gives "a", "" and "b", and find_in_path later skips the empty
    // one.
    folders.emplace_back(util::to_valid_utf8(rest.substr(0, colon)));
    // The last field is pushed before the loop ends, so a PATH with no colon still yields one
    // folder.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<fs::path> path_folder_file(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / name;
  std::error_code ec;
  // Errors such as denied access go into ec and count as not found instead of throwing.
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_in_path(std::string_view name, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (folder.empty() || folder.is_relative()) continue;
    if (auto found = path_folder_file(folder, name)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> find_cli_program(const char* env_name, std::string_view name) {
  fs::path candidate;
  if (const char* chosen = std::getenv(env_name)) {
    // The variable's value is taken as it is, even when it is relative; only the regular-file
    // check below can reject it.
    candidate = chosen;
  } else {
    auto folders = path_folders();
    const char* home = std::getenv("HOME");
    // With HOME unset this is the relative ".local/bin", which find_in_path skips.
    folders.push_back(fs::path(home ? home : "") / ".local/bin");
    folders.push_back("/opt/homebrew/bin");
    folders.push_back("/usr/local/bin");
    auto found = find_in_path(name, folders);
    if (!found) return std::nullopt;
    candidate = std::move(*found);
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(candidate, ec);
  // When canonical fails (a broken link, say), the path stays as found and the file check decides.
  if (!ec) candidate = std::move(canonical);
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

namespace {

// The mutex guards lister; set_custom_data_folders_lister replaces it and claude_config_dirs
// copies it.
struct FoldersLister {
  std::mutex mutex;
  std::function<std::vector<fs::path>()> lister;
};
FoldersLister& custom_folders_lister() {
  static FoldersLister lister;
  return lister;
}

}  // namespace

void set_custom_data_folders_lister(std::function<std::vector<fs::path>()> lister) {
  auto& slot = custom_folders_lister();
  std::lock_guard lock(slot.mutex);
  slot.lister = std::move(lister);
}

std::vector<fs::path> claude_config_dirs() {
  const char* home = std::getenv("HOME");
  std::vector<fs::path> dirs{fs::path(home ? home : "") / ".claude"};
  std::function<std::vector<fs::path>()> lister;
  {
    auto& slot = custom_folders_lister();
    std::lock_guard lock(slot.mutex);
    // The lister is copied under the lock and called after it is released, so a slow lister
    // doesn't block the setter, and a lister that calls the setter doesn't deadlock on the
    // non-recursive mutex.
    lister = slot.lister;
  }
  if (lister) {
    for (auto& folder : lister()) dirs.push_back(std::move(folder));
  }
  return dirs;
}

std::string mode_label(const StartMode& mode) {
  if (const auto* resume = std::get_if<StartResume>(&mode)) return std::string(util::take_chars(resume->chat.id, 8));
  if (const auto* fork = std::get_if<StartFork>(&mode)) {
    return "fork " + std::string(util::take_chars(fork->source.id, 8));
  }
  return "new";
}

std::string canonical_path_string(std::string_view path) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  // A path that doesn't exist fails canonical and comes back unchanged.
  if (error) return std::string(path);
  std::string text = canonical.string();
  if (!util::is_valid_utf8(text)) return std::string(path);
  return text;
}

bool is_in_temp_dir(std::string_view path) {
  for (std::string_view dir : {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}) {
    if (util::path_has_prefix(path, dir)) return true;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset and falls back to "/tmp".
  const std::filesystem::path temp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::error_code error;
  const auto canonical = std::filesystem::canonical(temp, error);
  // When canonical fails, the TMPDIR value is compared as given.
  const std::string text = util::to_valid_utf8((error ? temp : canonical).string());
  // path_has_prefix ignores trailing "/" and never matches an empty folder.
  return util::path_has_prefix(path, text);
}

std::string percent_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Every other byte, non-ASCII ones included, is copied unchanged: "a b#?" becomes "a%20b%23%3f".
  for (char c : path) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void collect_alive_session_ids(const std::vector<LiveSessionEntry>& entries, ChatIdSet& alive) {
  constexpr std::int64_t kStartSlackMs = 60'000;
  for (const auto& entry : entries) {
    // Pids 0 and 1 are refused, and values above INT32_MAX are refused so the cast to pid_t can't
    // wrap onto another process.
    if (entry.kind == 2 || !entry.pid || *entry.pid < 2 || *entry.pid > INT32_MAX) continue;
    const auto pid = static_cast<pid_t>(*entry.pid);
    if (auto started = platform::process_start_time_ms(pid)) {
      // A start time more than 60 000 ms from the recorded one means the pid was reused; an entry
      // without startedAt passes on any readable start time.
      if (entry.started_at && std::llabs(*started - *entry.started_at) > kStartSlackMs) continue;
    } else if (!platform::process_exists(pid)) {
      continue;
    }
    alive.insert(entry.session_id);
  }
}

void collect_undriven_ids(const std::vector<std::string>& ids, ChatIdSet& out,
                          const std::function<bool(std::string_view)>& is_driven) {
  for (const auto& id : ids) {
    if (!is_driven(id)) out.insert(id);
  }
}

ChatIdSet waiting_on_mac_chats(const std::vector<AgentHandle>& agents, const ChatIdSet& phone_sessions) {
  ChatIdSet waiting;
  for (const auto& agent : agents) {
    for (auto& id : agent->live_sessions()) {
      if (!phone_sessions.contains(id)) waiting.insert(std::move(id));
    }
  }
  return waiting;
}

namespace {
bool is_chat_entry(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("type");
  return it != entry.end() && it->is_string() && (*it == "user" || *it == "assistant");
}
}  // namespace

std::optional<std::size_t> next_chat_entry(std::span<const json::Value> entries, std::size_t from) {
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (is_chat_entry(entries[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> prev_chat_entry(std::span<const json::Value> entries, std::size_t before) {
  // Starting at min(before, size) and reading i - 1 keeps the unsigned index from wrapping; before
  // 0 gives none at once.
  for (std::size_t i = std::min(before, entries.size()); i > 0; --i) {
    if (is_chat_entry(entries[i - 1])) return i - 1;
  }
  return std::nullopt;
}

std::string join_pairs_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [a, b] : pairs) {
    out += a;
    out += ' ';
    out += b;
    out += '\n';
  }
  return out;
}

namespace {

// A change object's "unified_diff", else its "diff", when that is a text.
const std::string* change_diff_text(const json::Value& change) {
  if (!change.is_object()) return nullptr;
  // "unified_diff" is tried first; if it exists but isn't a text, "diff" is still tried.
  for (const char* key : {"unified_diff", "diff"}) {
    auto found = change.find(key);
    if (found != change.end() && found->is_string()) return &found->get_ref<const std::string&>();
  }
  return nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> codex_diff_pick(const json::Value& changes) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!changes.is_object()) return out;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (const auto* diff = change_diff_text(it.value())) out.emplace_back(it.key(), *diff);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> collect_edit_diffs(const json::Value& changes) {
  // Anything that isn't an array goes to codex_diff_pick, which gives nothing unless it is an
  // object.
  if (!changes.is_array()) return codex_diff_pick(changes);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& change : changes) {
    if (!change.is_object()) continue;
    auto path = change.find("path");
    if (path == change.end() || !path->is_string()) continue;
    if (const auto* diff = change_diff_text(change)) out.emplace_back(path->get<std::string>(), *diff);
  }
  return out;
}

bool has_hidden_component(const fs::path& path) {
  for (const auto& part : path) {
    const std::string& text = part.native();
    // "." and ".." don't count and "/" is the root, so "./a/../b" has no hidden part but
    // "a/.git/x" does.
    if (text == "." || text == ".." || text == "/") continue;
    if (text.starts_with('.')) return true;
  }
  return false;
}

namespace {
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters are lowered; UTF-8 bytes stay as they are, so ordering among them is by
    // raw byte.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

// "Apple" sorts before "apricot" since "apple" < "apricot", and a prefix such as "ab" sorts before
// "abc".
bool folder_name_less(std::string_view a, std::string_view b) { return lower_ascii(a) < lower_ascii(b); }

bool folder_key_less(std::uint8_t flag_a, std::string_view name_a, std::uint8_t flag_b, std::string_view name_b) {
  // The lower flag sorts first whatever the names; names decide only between equal flags.
  if (flag_a != flag_b) return flag_a < flag_b;
  return folder_name_less(name_a, name_b);
}

std::vector<std::string> content_id_list(const std::vector<json::Value>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it != item.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

std::array<std::uint32_t, 16> md5_block_words(std::span<const std::uint8_t, 64> block) {
  std::array<std::uint32_t, 16> words{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Little-endian: bytes 01 02 03 04 become the word 0x04030201.
    words[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 |
               std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
  }
  return words;
}

bool is_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens must sit at positions 8, 13, 18 and 23; every other position must be a hex
    // digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::int64_t> db_mtime_ms(const std::filesystem::path& path) {
  const auto time = platform::mtime_with_wal(path);
  return time ? time->to_ms() : std::nullopt;
}

i18n::Text fork_too_old_text(const std::string& agent_name) {
  return i18n::Text(T_FORK_TOO_OLD, {{"agent", i18n::Text::from(agent_name)}});
}

std::expected<std::optional<ChatHistory>, i18n::Text> history_before(std::expected<ChatHistory, i18n::Text> history,
                                                                     std::string_view message_id) {
  if (!history) return std::unexpected(std::move(history.error()));
  auto before = model::messages_before(std::move(history->messages), message_id);
  // An id not in the history is a success with no history, kept apart from a read error.
  if (!before) return std::optional<ChatHistory>();
  history->messages = std::move(*before);
  return std::optional<ChatHistory>(std::move(*history));
}

}  // namespace tovix::agents
