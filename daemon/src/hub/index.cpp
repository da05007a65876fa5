#include "hub/index.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <mutex>

#include "log/log.h"
#include "state/home.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::hub {
namespace {

std::atomic<std::uint64_t> g_rescans{0};

std::mutex& archive_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, std::int64_t> read_id_set(std::string_view file) {
  std::map<std::string, std::int64_t> ids;
  auto text = state::read_state_file(state::home_dir() / file);
  if (!text || !*text) return ids;
  // Lenient: anything but an object of integers reads as empty; a repeated name
  // keeps its last value.
  auto value = json::Value::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return ids;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_number_integer()) return {};
    ids[it.key()] = it.value().get<std::int64_t>();
  }
  return ids;
}

std::shared_ptr<const HubIndex>& index_slot() {
  static std::shared_ptr<const HubIndex> index = std::make_shared<const HubIndex>();
  return index;
}

std::mutex& index_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::shared_ptr<const HubIndex> current_hub_index() {
  std::lock_guard lock(index_lock());
  return index_slot();
}

void store_hub_index(std::shared_ptr<const HubIndex> index) {
  if (!index) index = std::make_shared<const HubIndex>();
  std::lock_guard lock(index_lock());
  index_slot() = std::move(index);
}

bool is_ambiguous_chat(const ChatSummary& chat) {
  return current_hub_index()->ambiguous_ids.contains(chat.id);
}

bool is_open_on_mac(const ChatSummary& chat) {
  return current_hub_index()->open_on_mac.contains(chat.id);
}

void apply_live_state(ChatSummary& chat, const HubIndex& /*index*/,
                      const std::map<std::string, std::string>& states,
                      const std::map<std::string, StoreTime>& /*store_times*/) {
  if (auto it = states.find(chat.id); it != states.end()) chat.state = it->second;
}

std::optional<ChatSummary> find_chat(std::string_view chat_id) {
  auto index = current_hub_index();
  for (const auto& chat : index->chats) {
    if (chat.id == chat_id) return chat;
  }
  return std::nullopt;
}

runtime::Task<std::optional<ChatSummary>> fetch_chat(std::string chat_id) {
  auto job = [chat_id] { return find_chat(chat_id); };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<std::optional<ChatSummary>> fetch_chat_for_turn(std::string chat_id) {
  co_return co_await fetch_chat(std::move(chat_id));
}

bool is_folder_for_new_chat(std::string_view folder) {
  if (folder.empty()) return false;
  if (folder != kChatsGroupKey) {
    if (auto snapshot = build_hub_snapshot(true)) {
      for (const auto& project : snapshot->projects) {
        if (project.path == folder) return true;
        for (const auto& chat : project.chats) {
          if (chat.project_path == folder) return true;
        }
      }
    }
  }
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env == '\0') return false;
  std::error_code error;
  const auto home = std::filesystem::canonical(home_env, error);
  if (error) return false;
  const auto path = std::filesystem::canonical(std::filesystem::path(folder), error);
  if (error || !std::filesystem::is_directory(path, error)) return false;
  // What lies below the home folder, component by component.
  auto inside = path.begin();
  for (const auto& part : home) {
    if (inside == path.end() || *inside != part) return false;
    ++inside;
  }
  bool first = true;
  for (; inside != path.end(); ++inside) {
    const std::string name = inside->string();
    if (name.empty()) continue;  // a trailing separator
    if (name.front() == '.') return false;
    // ~/Library holds the system's and apps' own data, never a project; matched
    // without regard to case, as macOS's file system does.
    if (first && util::to_lower(name) == "library") return false;
    first = false;
  }
  return true;
}

void request_hub_rescan() { g_rescans.fetch_add(1); }

json::Value chat_list_changes(const HubSnapshot& snapshot, const std::optional<std::string>& etag,
                              bool /*diff*/) {
  json::Value projects = json::Value::array();
  for (const auto& project : snapshot.projects) projects.push_back(project.to_json());
  const std::string current = util::sha256_hex(json::write(projects)).substr(0, 32);
  json::Value answer = json::Value::object();
  answer["etag"] = current;
  if (etag && *etag == current) {
    answer["unchanged"] = true;
  } else {
    answer["projects"] = std::move(projects);
  }
  return answer;
}

std::expected<Project, core::PhoneError> find_listed_project(std::string_view path) {
  auto snapshot = build_hub_snapshot(true);
  if (snapshot) {
    for (const auto& project : snapshot->projects) {
      if (project.path == path) return project;
    }
  }
  return std::unexpected(core::PhoneError{i18n::Text(T_PROJECT_GONE), core::code::kUnknownChat});
}

std::expected<json::Value, core::PhoneError> list_home_folders(const std::optional<std::string>&) {
  return std::unexpected(
      core::PhoneError{i18n::Text(T_FOLDERS_UNAVAILABLE), core::code::kUnsupported});
}

std::expected<json::Value, core::PhoneError> create_home_folder(const std::optional<std::string>&,
                                                                const std::optional<std::string>&) {
  return std::unexpected(
      core::PhoneError{i18n::Text(T_FOLDERS_UNAVAILABLE), core::code::kUnsupported});
}

std::map<std::string, std::int64_t> load_id_set(std::string_view file) {
  std::lock_guard lock(archive_lock());
  return read_id_set(file);
}

bool is_archived(std::string_view /*key*/, std::int64_t archived_at, bool has_activity,
                 std::int64_t last_activity) {
  // Wide arithmetic: a damaged archive time can't overflow the sum.
  return !has_activity ||
         static_cast<__int128>(last_activity) <= static_cast<__int128>(archived_at) + 5'000;
}

std::expected<void, core::PhoneError> unarchive_id(std::string_view file, std::string_view id) {
  std::lock_guard lock(archive_lock());
  auto ids = read_id_set(file);
  ids.erase(std::string(id));
  json::Value out = json::Value::object();
  for (const auto& [key, at] : ids) out[key] = at;
  if (auto written = state::write_home_file(file, json::write(out)); !written) {
    return std::unexpected(core::PhoneError{
        i18n::Text(T_ARCHIVE_NOT_SAVED, {{"error", i18n::Text::from(written.error().message)}}),
        core::code::kUnknown});
  }
  return {};
}

std::expected<void, core::PhoneError> unarchive_from_phone(std::string_view chat_id) {
  // No agent app keeps archives of its own in this build.
  auto done = unarchive_id(kArchivedChatsFile, chat_id);
  if (!done) return done;
  log::out("{}[archive] unarchived {}\n", log::log_timestamp(), chat_id);
  return {};
}

}  // namespace tovix::hub
