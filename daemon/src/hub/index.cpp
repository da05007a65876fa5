// The hub scan, chat lookups and the live facts of a chat.
#include "hub/index.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "agents/processes.h"
#include "hub/archive.h"
#include "hub/folders.h"
#include "hub/index_scan.h"
#include "hub/snapshot.h"
#include "lib/keys.h"
#include "platform/files.h"
#include "roster/roster.h"

namespace tovix::hub {
namespace {

struct IndexSets {
  std::mutex ambiguous_mutex;
  std::unordered_set<std::string> ambiguous;  // ids two agents listed in the last scan
  std::mutex unanswered_mutex;
  std::set<std::string, std::less<>> unanswered;  // agents that couldn't tell which chats are open
};

IndexSets& index_sets() {
  static IndexSets sets;
  return sets;
}

// Whether the last scan's agents read the process listing. Then the next scan
// starts `ps` before the listings, and it runs while they read files.
std::atomic<bool>& scans_read_processes() {
  static std::atomic<bool> read{false};
  return read;
}

void set_unanswered(const std::string& agent_id, bool unanswered) {
  auto& sets = index_sets();
  std::lock_guard lock(sets.unanswered_mutex);
  if (unanswered) {
    sets.unanswered.insert(agent_id);
  } else {
    sets.unanswered.erase(agent_id);
  }
}

// Who holds the chat open, from an open map: kTerminal, kApp, or none (an agent
// that answers "nobody" for a chat doesn't hold it open).
std::optional<std::uint8_t> holder_in(const agents::OpenChats& open, const std::string& chat_id) {
  auto it = open.find(chat_id);
  if (it == open.end()) return std::nullopt;
  if (it->second != agents::holder::kTerminal && it->second != agents::holder::kApp) return std::nullopt;
  return it->second;
}

bool same_time(const std::optional<platform::FileTime>& file, const StoreTime& stored) {
  if (stored.settling) return true;  // the store shows the session's own last turn
  return file && file->seconds == stored.seconds && file->nanoseconds == stored.nanoseconds;
}

}  // namespace

void publish_index_sets(std::unordered_set<std::string> ambiguous, std::set<std::string> unanswered) {
  auto& sets = index_sets();
  {
    std::lock_guard lock(sets.unanswered_mutex);
    sets.unanswered = std::set<std::string, std::less<>>(unanswered.begin(), unanswered.end());
  }
  std::lock_guard lock(sets.ambiguous_mutex);
  sets.ambiguous = std::move(ambiguous);
}

HubIndexHandle scan_agents() {
  auto index = std::make_shared<HubIndex>();
  agents::ProcessSnapshot processes;
  if (scans_read_processes().load()) processes.prefetch();
  struct Listing {
    agents::AgentHandle agent;
    std::string id;
    std::vector<model::ChatSummary> chats;
    bool only_own = true;  // every chat of the listing names this agent
  };
  std::vector<Listing> listings;
  for (auto& agent : roster::all_agents()) {
    Listing listing{agent, agent->id(), {}, true};
    try {
      listing.chats = agent->list_chats();
    } catch (const std::exception&) {
      // A listing that fails contributes nothing.
    }
    for (const auto& chat : listing.chats) listing.only_own = listing.only_own && chat.agent == listing.id;
    listings.push_back(std::move(listing));
  }

  // Archives. A chat worked on after its archive comes back by itself; desktop
  // chats keep the flags their app gives them.
  const auto archived = model::load_id_set(model::kArchivedChatsFile);
  if (!archived.empty()) {
    std::vector<StaleArchive> stale;
    for (auto& listing : listings) {
      for (auto& chat : listing.chats) {
        if (chat.source == "desktop") continue;
        auto it = archived.find(chat.id);
        if (it == archived.end()) continue;
        if (model::is_archived(chat.id, it->second, chat.last_activity_at.has_value(), chat.last_activity_at.value_or(0))) {
          chat.is_archived = true;
        } else {
          stale.emplace_back(chat.id, it->second);
        }
      }
    }
    unarchive_chats(stale);
  }

  // Which chats the Mac holds open; the process listing is taken once, and only
  // when some agent reads it (or, started early, when the last scan's did). An agent is asked about the chats that name it:
  // usually exactly its own listing, which is then passed as it is.
  bool all_own = true;
  for (const auto& listing : listings) all_own = all_own && listing.only_own;
  for (const auto& listing : listings) {
    std::vector<model::ChatSummary> gathered;
    const std::vector<model::ChatSummary>* own = &listing.chats;
    if (!all_own) {
      for (const auto& other : listings) {
        for (const auto& chat : other.chats) {
          if (chat.agent == listing.id) gathered.push_back(chat);
        }
      }
      own = &gathered;
    }
    if (own->empty()) continue;
    std::optional<agents::OpenChats> answer;
    try {
      answer = listing.agent->open_chats(*own, processes);
    } catch (const std::exception&) {
      answer.reset();
    }
    if (!answer) {
      index->unanswered_agents.insert(listing.id);
      continue;
    }
    for (const auto& [chat_id, holder] : *answer) {
      if (holder == agents::holder::kTerminal || holder == agents::holder::kApp) {
        index->open_on_mac[chat_id] = holder;
      } else {
        index->open_on_mac.erase(chat_id);
      }
    }
  }

  scans_read_processes() = processes.asked();

  // One chat per id: the first listing (in agent order) stays.
  std::size_t total = 0;
  for (const auto& listing : listings) total += listing.chats.size();
  std::unordered_map<std::string_view, std::string_view> seen;  // chat id -> agent id
  seen.reserve(total);
  std::vector<bool> keep;
  keep.reserve(total);
  for (const auto& listing : listings) {
    for (const auto& chat : listing.chats) {
      auto [it, fresh] = seen.try_emplace(chat.id, chat.agent);
      keep.push_back(fresh);
      if (!fresh && it->second != chat.agent) index->ambiguous_chats.insert(chat.id);
    }
  }
  seen.clear();
  index->chats.reserve(total);
  std::size_t position = 0;
  for (auto& listing : listings) {
    for (auto& chat : listing.chats) {
      if (keep[position++]) index->chats.push_back(std::move(chat));
    }
  }

  publish_index_sets(index->ambiguous_chats, index->unanswered_agents);
  return index;
}

bool is_ambiguous_chat(const model::ChatSummary& chat) {
  auto& sets = index_sets();
  std::lock_guard lock(sets.ambiguous_mutex);
  return sets.ambiguous.contains(chat.id);
}

bool open_state_unknown(const model::ChatSummary& chat) {
  auto& sets = index_sets();
  std::lock_guard lock(sets.unanswered_mutex);
  return sets.unanswered.contains(chat.agent);
}

bool is_open_on_mac(const model::ChatSummary& chat) {
  auto last = last_index();
  return last && holder_in(last->open_on_mac, chat.id).has_value();
}

namespace {

// apply_live_state with the store's time read already (`known`), or read here
// when it is needed (`known` null).
void live_state_of(model::ChatSummary& chat, const agents::Agent& agent_ref, const agents::OpenChats& open,
                   const ChatStates& states, const StoreTimes& store_times,
                   const std::optional<platform::FileTime>* known) {
  const auto* agent = &agent_ref;
  const auto holder = holder_in(open, chat.id);
  const auto state = states.find(chat.id);
  if (holder) {
    chat.read_only = *holder == agents::holder::kTerminal ? "terminal" : "app";
    chat.in_use_on_mac = true;
    chat.send_to_holder = !is_ambiguous_chat(chat) && agent->live_state(chat);
    chat.waiting_on_mac = state == states.end() && agent->is_live(chat);
  } else {
    chat.read_only.reset();
    chat.in_use_on_mac = false;
    chat.send_to_holder = false;
    chat.waiting_on_mac = false;
  }
  if (state != states.end()) {
    chat.state = state->second;
    return;
  }
  std::optional<platform::FileTime> read;
  const auto changed = [&]() -> const std::optional<platform::FileTime>& {
    if (known != nullptr) return *known;
    if (!read && !chat.store_path.empty()) read = platform::mtime_with_wal(std::filesystem::path(chat.store_path));
    return read;
  };
  if (!holder) {
    // The daemon's own idle session has read everything the store holds.
    if (auto stored = store_times.find(chat.id); stored != store_times.end() && same_time(changed(), stored->second)) {
      chat.state = "idle";
      return;
    }
  }
  if (chat.waiting_on_mac) {
    chat.state = "running";
    return;
  }
  if (auto at = changed() ? changed()->to_ms() : std::nullopt) {
    const auto limits = index_limits();
    const auto window = holder ? limits.running_window_open : limits.running_window;
    const std::int64_t now = core::now_ms();
    const bool recent = *at > now || now - *at < window.count();
    if (recent && agent->is_running(chat) == std::optional<bool>(true)) {
      chat.state = "running";
      return;
    }
  }
  chat.state = holder == agents::holder::kTerminal ? "inUseOnMac" : "idle";
}

}  // namespace

void apply_live_state(model::ChatSummary& chat, const agents::OpenChats& open, const ChatStates& states,
                      const StoreTimes& store_times) {
  live_state_of(chat, *roster::chat_agent(chat.agent), open, states, store_times, nullptr);
}

void apply_live_state_with(model::ChatSummary& chat, const agents::Agent& agent, const agents::OpenChats& open,
                           const ChatStates& states, const StoreTimes& store_times,
                           const std::optional<platform::FileTime>& store_time) {
  live_state_of(chat, agent, open, states, store_times, &store_time);
}

std::optional<model::ChatSummary> refresh_chat_state(const std::vector<model::ChatSummary>& chats, std::string_view chat_id,
                                              agents::ProcessSnapshot& processes) {
  const model::ChatSummary* found = nullptr;
  for (const auto& chat : chats) {
    if (chat.id == chat_id) {
      found = &chat;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  model::ChatSummary chat = *found;
  const auto agent = roster::chat_agent(chat.agent);
  std::optional<agents::OpenChats> answer;
  try {
    answer = agent->open_chats(chats, processes);
  } catch (const std::exception&) {
    answer.reset();
  }
  set_unanswered(agent->id(), !answer);
  apply_live_state(chat, answer ? *answer : agents::OpenChats{}, chat_states(), live_store_times());
  return chat;
}

runtime::Task<std::optional<model::ChatSummary>> fetch_chat(std::string chat_id) {
  auto job = [chat_id] { return find_chat(chat_id); };
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

runtime::Task<std::optional<model::ChatSummary>> fetch_chat_for_turn(std::string chat_id) {
  auto job = [chat_id]() -> std::optional<model::ChatSummary> {
    auto fresh = load_fresh_chats();
    if (!fresh) return find_chat(chat_id);
    const auto& all = fresh->index->chats;
    const model::ChatSummary* found = nullptr;
    for (const auto& chat : all) {
      if (chat.id == chat_id) {
        found = &chat;
        break;
      }
    }
    if (found == nullptr) return find_chat(chat_id);
    std::vector<model::ChatSummary> own;
    for (const auto& chat : all) {
      if (chat.agent == found->agent) own.push_back(chat);
    }
    agents::ProcessSnapshot processes;
    return refresh_chat_state(own, chat_id, processes);
  };
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

bool is_folder_for_new_chat(std::string_view folder) {
  if (folder.empty()) return false;
  return is_known_project_path(folder) || is_pickable_folder(folder);
}

HubIndexHandle current_hub_index() {
  if (auto last = last_index()) return last;
  return std::make_shared<const HubIndex>();
}

}  // namespace tovix::hub
