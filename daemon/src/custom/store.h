#pragma once
// The custom agents of this daemon: "custom-agents.json" read once, the live
// agent objects in file order, the ones removed since the start, and the
// operations that add, edit and remove an agent for the control API.
//
// Every change takes the store's change lock (one holder, held across the
// program check of up to 45 s and the file write), writes the whole file, and
// only then changes the live list under its write lock; on any refusal the
// file, the list and the sign-in cache are as before. Readers never wait for
// a change: they copy the list under its read lock.
//
// A file that can't be parsed is logged and moved aside to
// "custom-agents.json.bad" before anything new is written, so no stored agent
// is silently overwritten; the daemon then starts with no custom agents.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "custom/check.h"
#include "custom/custom_agent.h"
#include "custom/draft.h"
#include "custom/settings.h"
#include "runtime/mutex.h"

namespace tovix::custom {

using CustomAgentHandle = std::shared_ptr<CustomAgent>;

inline constexpr std::size_t kMaxCustomAgents = 16;

class CustomAgentStore {
 public:
  // Reads the file at `path` (no file or an unreadable one: no agents, silently).
  explicit CustomAgentStore(std::filesystem::path path, CheckLimits limits = {});
  CustomAgentStore(const CustomAgentStore&) = delete;
  CustomAgentStore& operator=(const CustomAgentStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The live agents in store order (a copy).
  std::vector<CustomAgentHandle> agents() const;
  // The live agent with exactly this id, else a removed one, else none.
  CustomAgentHandle by_id(std::string_view id) const;

  boost::asio::awaitable<std::expected<Settings, ControlErrorBody>> add(Draft draft);
  boost::asio::awaitable<std::expected<Settings, ControlErrorBody>> update(std::string id, Draft draft);
  boost::asio::awaitable<std::expected<void, ControlErrorBody>> remove(std::string id);

  // Writes the whole file from `list`; {"save", "failed", detail} on failure.
  std::expected<void, ControlErrorBody> save(const std::vector<Settings>& list) const;

 private:
  CustomAgentHandle make(Settings settings);

  std::filesystem::path path_;
  CheckLimits limits_;
  mutable std::shared_mutex agents_mutex_;
  std::vector<CustomAgentHandle> agents_;
  mutable std::shared_mutex removed_mutex_;
  std::vector<CustomAgentHandle> removed_;
  // Every object made, so that none is ever freed while a session may hold it.
  std::mutex made_mutex_;
  std::vector<CustomAgentHandle> made_;
  runtime::AsyncMutex change_lock_;
};

// The process-wide store over home_dir()/"custom-agents.json", made on first use.
CustomAgentStore& custom_agent_store();

// A new agent id: "custom-" and 8 characters of a-z0-9 (random byte mod 36).
std::string new_custom_agent_id();

// The control API's operations on the process-wide store.
boost::asio::awaitable<std::expected<Settings, ControlErrorBody>> add_custom_agent(Draft draft);
boost::asio::awaitable<std::expected<Settings, ControlErrorBody>> update_custom_agent(std::string id, Draft draft);
boost::asio::awaitable<std::expected<void, ControlErrorBody>> remove_custom_agent(std::string id);
// custom_agent_json of every live agent, in store order.
std::vector<json::Value> custom_agents_json();

}  // namespace tovix::custom
