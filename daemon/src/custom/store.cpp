/*
 * Keeps the list of custom agents both in memory and in custom-agents.json. The constructor loads
 * the file. add, update and remove each hold the change lock, take a snapshot of the list, build
 * the whole new list and save it, and only then change agents_ under the write lock. Removed
 * agents are marked and kept in removed_ so that by_id still finds them. made_ keeps every agent
 * ever built alive. The free functions at the end serve the control routes and the framework's
 * registry.
 */
#include "custom/store.h"

#include <array>
#include <mutex>

#include "agents/helpers.h"
#include "agents/sign_in.h"
#include "custom/launch.h"
#include "custom/registry.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/runtime.h"
#include "state/home.h"
#include "util/encoding.h"

namespace tovix::custom {
namespace {

namespace fs = std::filesystem;

// The stored records; an unparsable file is logged and moved aside.
std::vector<Settings> load_custom_agents(const fs::path& path) {
  // A failed read or no content gives an empty list without logging; only a parse failure is
  // logged and moved aside.
  auto bytes = state::read_state_file(path);
  if (!bytes || !*bytes) return {};
  auto list = parse_custom_agents(**bytes);
  if (list) return std::move(*list);
  set_aside_unreadable(path, "[custom]", list.error());
  return {};
}

std::vector<Settings> settings_of(const std::vector<CustomAgentHandle>& agents) {
  std::vector<Settings> list;
  list.reserve(agents.size());
  for (const auto& agent : agents) list.push_back(agent->settings());
  return list;
}

}  // namespace

// Records are kept in file order, with repeated ids or names taken as they are.
CustomAgentStore::CustomAgentStore(fs::path path, CheckLimits limits) : path_(std::move(path)), limits_(limits) {
  for (auto& settings : load_custom_agents(path_)) agents_.push_back(make(std::move(settings)));
}

CustomAgentHandle CustomAgentStore::make(Settings settings) {
  auto agent = CustomAgent::make(std::move(settings));
  std::lock_guard lock(made_mutex_);
  made_.push_back(agent);
  return agent;
}

// Returns a copy of the handles, so callers can go through it without holding the lock.
std::vector<CustomAgentHandle> CustomAgentStore::agents() const {
  std::shared_lock lock(agents_mutex_);
  return agents_;
}

// The live list is searched before the removed ones, and the first match wins in each.
CustomAgentHandle CustomAgentStore::by_id(std::string_view id) const {
  {
    std::shared_lock lock(agents_mutex_);
    for (const auto& agent : agents_) {
      if (agent->id() == id) return agent;
    }
  }
  std::shared_lock lock(removed_mutex_);
  for (const auto& agent : removed_) {
    if (agent->id() == id) return agent;
  }
  return nullptr;
}

// Always rewrites the whole list, and checks the UTF-8 of paths before writing.
std::expected<void, ControlErrorBody> CustomAgentStore::save(const std::vector<Settings>& list) const {
  auto text = custom_agents_text(list);
  if (!text) return std::unexpected(save_failed(text.error()));
  if (auto written = state::write_private_file(path_, *text); !written) {
    return std::unexpected(save_failed(written.error().message));
  }
  return {};
}

// The snapshot is taken while the change lock is held, so the list can't change while the check
// runs. Other agents' names and data folders are passed on to validation and to the check.
runtime::Task<std::expected<Settings, ControlErrorBody>> CustomAgentStore::add(Draft draft) {
  auto guard = co_await change_lock_.lock();
  const auto list = agents();
  // Applied before any validation, so a full list refuses even a valid draft.
  if (list.size() >= kMaxCustomAgents) co_return std::unexpected(ControlErrorBody{"input", "tooMany", std::nullopt});
  std::vector<std::string> taken;
  std::vector<fs::path> folders;
  for (const auto& agent : list) {
    taken.push_back(agent->settings().name);
    folders.emplace_back(agent->settings().data_folder);
  }
  auto validated = validate_custom_name(draft, taken);
  if (!validated) co_return std::unexpected(validated.error());
  // Built before the wait: g++ 12 mishandles temporaries inside a co_await.
  FolderRules rules{standard_claude_folder(), folders, std::nullopt};
  auto checking = run_custom_check(*validated, std::move(rules), limits_);
  auto passed = co_await std::move(checking);
  if (!passed) co_return std::unexpected(passed.error());
  // Each agent gets a new random id, and its engine is always "claude".
  Settings settings{new_custom_agent_id(), validated->name,  "claude",         validated->command.string(),
                    validated->args,       validated->env,   passed->data_folder, passed->version};
  auto all = settings_of(list);
  all.push_back(settings);
  // The file is written before agents_ changes, so a failed save leaves both the file and the list
  // as they were.
  if (auto saved = save(all); !saved) co_return std::unexpected(saved.error());
  auto agent = make(settings);
  {
    std::unique_lock lock(agents_mutex_);
    agents_.push_back(std::move(agent));
  }
  log::out("{}[custom] added {} ({})\n", log::log_timestamp(), settings.id, log::log_safe(settings.name));
  co_return settings;
}

// The edited agent's own name and folder are left out of taken and folders, so keeping its name
// does not clash. Its current folder is passed as the third folder rule.
runtime::Task<std::expected<Settings, ControlErrorBody>> CustomAgentStore::update(std::string id, Draft draft) {
  auto guard = co_await change_lock_.lock();
  const auto list = agents();
  CustomAgentHandle edited;
  std::vector<std::string> taken;
  std::vector<fs::path> folders;
  for (const auto& agent : list) {
    if (agent->id() == id) {
      // If an id repeats, the first match is the one used for the folder rule. The loops below
      // then replace every entry with that id, both in the file and in memory.
      if (!edited) edited = agent;
      continue;
    }
    taken.push_back(agent->settings().name);
    folders.emplace_back(agent->settings().data_folder);
  }
  if (!edited) co_return std::unexpected(ControlErrorBody{"input", "unknownAgent", std::nullopt});
  auto validated = validate_custom_name(draft, taken);
  if (!validated) co_return std::unexpected(validated.error());
  FolderRules rules{standard_claude_folder(), folders, fs::path(edited->settings().data_folder)};
  auto checking = run_custom_check(*validated, std::move(rules), limits_);
  auto passed = co_await std::move(checking);
  if (!passed) co_return std::unexpected(passed.error());
  Settings settings{id, validated->name, "claude", validated->command.string(), validated->args, validated->env,
                    passed->data_folder, passed->version};
  auto all = settings_of(list);
  for (auto& entry : all) {
    if (entry.id == id) entry = settings;
  }
  if (auto saved = save(all); !saved) co_return std::unexpected(saved.error());
  // Dropped only after a successful save, so a refused edit keeps the old sign-in result.
  agents::forget_sign_in(custom_sign_in_key(id));
  auto agent = make(settings);
  {
    std::unique_lock lock(agents_mutex_);
    for (auto& entry : agents_) {
      if (entry->id() == id) entry = agent;
    }
  }
  log::out("{}[custom] edited {}\n", log::log_timestamp(), log::log_safe(id));
  co_return settings;
}

// Every entry with the id is dropped from the file and from agents_. Only the first match is
// marked and kept in removed_.
runtime::Task<std::expected<void, ControlErrorBody>> CustomAgentStore::remove(std::string id) {
  auto guard = co_await change_lock_.lock();
  const auto list = agents();
  CustomAgentHandle gone;
  std::vector<Settings> others;
  for (const auto& agent : list) {
    if (agent->id() == id) {
      if (!gone) gone = agent;
    } else {
      others.push_back(agent->settings());
    }
  }
  if (!gone) co_return std::unexpected(ControlErrorBody{"input", "unknownAgent", std::nullopt});
  if (auto saved = save(others); !saved) co_return std::unexpected(saved.error());
  agents::forget_sign_in(custom_sign_in_key(id));
  {
    std::unique_lock lock(agents_mutex_);
    std::erase_if(agents_, [&](const CustomAgentHandle& agent) { return agent->id() == id; });
  }
  // Marked before it is added to removed_, so by_id never finds it there unmarked.
  gone->mark_removed();
  {
    std::unique_lock lock(removed_mutex_);
    removed_.push_back(gone);
  }
  log::out("{}[custom] removed {}\n", log::log_timestamp(), log::log_safe(id));
  co_return std::expected<void, ControlErrorBody>{};
}

CustomAgentStore& custom_agent_store() {
  static CustomAgentStore store(state::home_dir() / kCustomAgentsFile);
  return store;
}

// Each of the 8 random bytes picks a letter or digit by remainder; for example, byte 40 gives 40 %
// 36 = 4, which is 'e'.
std::string new_custom_agent_id() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 8> bytes{};
  util::random_bytes(bytes);
  std::string id = "custom-";
  for (auto byte : bytes) id.push_back(kAlphabet[byte % kAlphabet.size()]);
  return id;
}

runtime::Task<std::expected<Settings, ControlErrorBody>> add_custom_agent(Draft draft) {
  return custom_agent_store().add(std::move(draft));
}

runtime::Task<std::expected<Settings, ControlErrorBody>> update_custom_agent(std::string id, Draft draft) {
  return custom_agent_store().update(std::move(id), std::move(draft));
}

runtime::Task<std::expected<void, ControlErrorBody>> remove_custom_agent(std::string id) {
  return custom_agent_store().remove(std::move(id));
}

std::vector<json::Value> custom_agents_json() {
  std::vector<json::Value> list;
  for (const auto& agent : custom_agent_store().agents()) list.push_back(custom_agent_json(agent->settings()));
  return list;
}

// ---- The framework's view (agents/custom/registry.h) ----

std::vector<agents::AgentHandle> custom_agents() {
  auto list = custom_agent_store().agents();
  // Converts each custom agent handle to the framework's agent handle type, keeping the list
  // order.
  return std::vector<agents::AgentHandle>(list.begin(), list.end());
}

agents::AgentHandle custom_agent_by_id(std::string_view id) { return custom_agent_store().by_id(id); }

namespace {
// Claude Code's own listings (agents::claude_config_dirs) cover the custom
// agents' folders too; they sit below this registry and learn them here.
[[maybe_unused]] const bool kFoldersListed = [] {
  agents::set_custom_data_folders_lister(&custom_agent_data_folders);
  return true;
}();
}  // namespace

// One folder per live agent in list order, with repeats kept.
std::vector<fs::path> custom_agent_data_folders() {
  std::vector<fs::path> folders;
  for (const auto& agent : custom_agent_store().agents()) folders.emplace_back(agent->settings().data_folder);
  return folders;
}

void reset_engine_caches() {
  for (const auto& agent : custom_agent_store().agents()) agent->reset_caches();
  // The launch agent's caches are reset too, when launch settings are set.
  if (auto launch = launch_settings()) launch->reset_caches();
}

}  // namespace tovix::custom
