/*
 * Runs the phone's one-off Codex requests outside a chat session. Usage, rename and new-chat
 * options each start a short-lived app-server through start_codex_app_server or codex_request, and
 * the two parse functions shape the JSON answers. Opening a chat in the app instead opens the
 * thread's link and waits until another process holds its lock. Only the options are kept, in one
 * process-wide cache whose async lock is held across a whole build.
 */
#include "codex/app_requests.h"

#include <limits>
#include <mutex>
#include <utility>

#include "agents/helpers.h"
#include "codex/app_server.h"
#include "codex/in_use.h"
#include "codex/install.h"
#include "codex/policies.h"
#include "codex/records.h"
#include "runtime/mutex.h"

namespace tovix::codex {
namespace {

using i18n::Text;

// Every phone error built here carries the kUnknown code.
core::PhoneError unknown(Text text) { return core::PhoneError{std::move(text), core::code::kUnknown}; }

const json::Value* field(const json::Value& object, std::string_view key) { return json_member(&object, key); }

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Unsigned values above the signed maximum give no value: 9223372036854775807 passes,
  // 9223372036854775808 is rejected.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

// The async lock serialises whole builds across coroutines. slot_mutex guards only the slot, so
// clear_codex_options can reset it without taking the async lock.
struct OptionsCache {
  runtime::AsyncMutex lock;
  std::mutex slot_mutex;  // `slot` alone, for the test hook
  std::optional<json::Value> slot;
};

OptionsCache& options_cache() {
  static OptionsCache cache;
  return cache;
}

}  // namespace

json::Value codex_parse_models(const json::Value& list, const json::Value& config) {
  const auto models = visible_codex_models(field(list, "data"));
  const json::Value* wanted = field(config, "model");
  // A missing "model" is compared as null on both sides, so a config without a model matches an
  // entry without one.
  const json::Value null_value;
  const json::Value& wanted_model = wanted != nullptr ? *wanted : null_value;
  const json::Value* chosen = nullptr;
  for (const auto& model : models) {
    const json::Value* name = field(model, "model");
    if ((name != nullptr ? *name : null_value) == wanted_model) {
      chosen = &model;
      break;
    }
  }
  // Example: config {"model":"m2"} picks the m2 entry. With no matching entry, the first entry
  // whose "isDefault" is boolean true wins; with neither, chosen stays null and both defaults are
  // null.
  if (chosen == nullptr) {
    for (const auto& model : models) {
      const json::Value* is_default = field(model, "isDefault");
      if (is_default != nullptr && is_default->is_boolean() && is_default->get<bool>()) {
        chosen = &model;
        break;
      }
    }
  }
  json::Value effort(nullptr);
  if (chosen != nullptr) {
    // The effort is the configured one only when some listed element names it, else the model's
    // default. If "supportedReasoningEfforts" isn't an array, the effort stays null even when a
    // default is present.
    if (const auto* efforts = array_elements(field(*chosen, "supportedReasoningEfforts"))) {
      const auto configured = json_member_text(&config, "model_reasoning_effort");
      for (const auto& element : *efforts) {
        if (configured && json_member_text(&element, "reasoningEffort") == configured) effort = *configured;
      }
      if (effort.is_null()) {
        if (auto fallback = json_member_text(chosen, "defaultReasoningEffort")) effort = *fallback;
      }
    }
  }
  json::Value options = json::Value::object();
  options["defaultEffort"] = std::move(effort);
  json::Value default_model(nullptr);
  if (chosen != nullptr) {
    if (const json::Value* name = field(*chosen, "model")) default_model = *name;
  }
  options["defaultModel"] = std::move(default_model);
  options["models"] = codex_model_choices(models);
  return options;
}

std::optional<model::UsageLimit> codex_parse_rate_limits(const json::Value& window) {
  const auto minutes = integer_of(field(window, "windowDurationMins"));
  if (!minutes) return std::nullopt;
  const json::Value* used = field(window, "usedPercent");
  // usedPercent may be an integer or a fraction; it is read as a double either way.
  if (used == nullptr || !used->is_number()) return std::nullopt;
  model::UsageLimit limit;
  limit.name = model::usage_window_label(*minutes);
  limit.used_percent = used->get<double>();
  limit.resets_at = integer_of(field(window, "resetsAt"));
  return limit;
}

std::string codex_thread_link(std::string_view thread_id) { return "codex://threads/" + std::string(thread_id); }

runtime::Task<std::expected<std::vector<model::UsageLimit>, std::string>> read_codex_usage() {
  auto program = find_codex_binary();
  if (!program) co_return std::unexpected(std::string("Codex isn't installed on this Mac."));
  auto answer = co_await codex_request(*program, "codex usage", "account/rateLimits/read", json::Value::object());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<model::UsageLimit> windows;
  const json::Value* limits = field(*answer, "rateLimits");
  // A missing "rateLimits" or window is skipped, so an answer without either still succeeds with
  // an empty list.
  for (const char* key : {"primary", "secondary"}) {
    const json::Value* window = limits != nullptr ? field(*limits, key) : nullptr;
    if (window == nullptr) continue;
    if (auto parsed = codex_parse_rate_limits(*window)) windows.push_back(std::move(*parsed));
  }
  co_return windows;
}

runtime::Task<std::expected<void, core::PhoneError>> rename_codex_chat(model::ChatSummary chat, std::string name) {
  auto program = find_codex_binary();
  if (!program) co_return std::unexpected(unknown(Text(T_CODEX_NOT_INSTALLED)));
  json::Value params = json::Value::object();
  params["name"] = std::move(name);
  params["threadId"] = chat.id;
  auto answer = co_await codex_request(*program, "codex rename", "thread/name/set", std::move(params));
  if (!answer) co_return std::unexpected(unknown(Text::from(std::move(answer.error()))));
  co_return std::expected<void, core::PhoneError>{};
}

runtime::Task<std::expected<json::Value, core::PhoneError>> codex_options() {
  auto& cache = options_cache();
  // The guard stays held until the coroutine returns, so a second caller waits for the first build
  // and then finds the slot filled instead of starting its own child.
  auto guard = co_await cache.lock.lock();
  {
    std::lock_guard lock(cache.slot_mutex);
    if (cache.slot) co_return *cache.slot;
  }
  auto program = find_codex_binary();
  if (!program) co_return std::unexpected(unknown(Text(T_CODEX_NOT_INSTALLED)));
  std::vector<AppServerRequest> requests;
  requests.push_back(AppServerRequest{"model/list", json::Value::object()});
  requests.push_back(AppServerRequest{"config/read", json::Value::object()});
  auto answers = co_await start_codex_app_server(*program, "codex options", std::move(requests));
  if (!answers) co_return std::unexpected(unknown(Text::from(std::move(answers.error()))));
  if (answers->empty()) co_return std::unexpected(unknown(Text::from("no answer")));
  // Only the "model/list" answer is required; a failed or absent "config/read" answer leaves
  // config null.
  if (!answers->front()) co_return std::unexpected(unknown(Text::from(std::move(answers->front().error()))));
  json::Value config(nullptr);
  if (answers->size() > 1 && (*answers)[1]) {
    if (const json::Value* value = field(*(*answers)[1], "config")) config = *value;
  }
  json::Value options = codex_parse_models(*answers->front(), config);
  // An empty or missing model list is an error and isn't cached, so the next call asks Codex
  // again.
  if (!options["models"].is_array() || options["models"].empty()) {
    co_return std::unexpected(unknown(Text(T_NO_CODEX_MODELS)));
  }
  options["modes"] = codex_mode_choices();
  std::lock_guard lock(cache.slot_mutex);
  cache.slot = options;
  co_return options;
}

void clear_codex_options() {
  auto& cache = options_cache();
  std::lock_guard lock(cache.slot_mutex);
  cache.slot.reset();
}

runtime::Task<std::expected<void, core::PhoneError>> open_codex_chat_in_app(model::ChatSummary chat,
                                                                            agents::OpenInAppLimits limits) {
  const core::PhoneError not_opened{Text(T_CODEX_NOT_OPENED), kNotOpened};
  // The id goes into a link: only a thread id's own shape may.
  if (!agents::is_session_id(chat.id)) co_return std::unexpected(not_opened);
  // The check used while waiting: it is true once the thread's id is among the locked Codex
  // threads. It holds its own copy of the id.
  auto taken = [id = chat.id] { return locked_codex_threads({id}).contains(id); };
  if (!co_await agents::open_in_app_and_wait(codex_thread_link(chat.id), std::move(taken), limits)) {
    co_return std::unexpected(not_opened);
  }
  co_return std::expected<void, core::PhoneError>{};
}

}  // namespace tovix::codex
