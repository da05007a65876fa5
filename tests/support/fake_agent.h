#pragma once
// An agent of the test's own making: every answer comes from its public
// fields. Its chats, which of them are open on the Mac, whether a turn runs and
// its usage windows are scripted (set them before the agent is in use, or
// through the setters); it counts its listings. The other chat operations are
// those of a built-in agent whose chat modules haven't landed. Header-only
// because it needs the daemon library.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/builtin.h"
#include "runtime/time.h"

namespace tovix::test {

// A call counter that may be read from any thread; copying an agent copies the
// count.
struct CallCount {
  mutable std::atomic<int> value{0};
  CallCount() = default;
  CallCount(const CallCount& other) : value(other.value.load()) {}
  CallCount& operator=(const CallCount& other) {
    value = other.value.load();
    return *this;
  }
  int operator++() const { return ++value; }
  operator int() const { return value.load(); }
};

class FakeAgent : public agents::BuiltinAgent {
 public:
  std::string agent_id = "fake";
  std::string display_name = "Fake";
  std::string short_word = "Fake";
  std::optional<std::string> base_agent;
  std::vector<std::string> words;
  std::optional<std::string> version_text;
  json::Value fields = json::Value::object();
  std::optional<json::Value> status_object;
  agents::AgentStatus agent_status{agents::AgentState::ready, std::nullopt, std::nullopt};
  std::string setup_page;
  bool app_chats = false;
  bool listed_missing = true;
  std::optional<std::string> holder;
  std::chrono::seconds idle{60};
  mutable int warm_ups = 0;

  std::string id() const override { return agent_id; }
  std::string name() const override { return display_name; }
  std::optional<std::string> base() const override { return base_agent; }
  i18n::Text app_text() const override { return i18n::Text::from(short_word); }
  std::string short_name() const override { return short_word; }
  std::vector<std::string> capabilities() const override { return words; }
  std::optional<std::string> version() const override { return version_text; }
  json::Value sign_in_fields() const override { return fields; }
  std::optional<json::Value> status_json() const override { return status_object; }
  agents::AgentStatus status() const override { return agent_status; }
  std::string setup_url() const override { return setup_page; }
  void warm_up() const override { ++warm_ups; }
  bool has_app_chats() const override { return app_chats; }
  bool listed_when_missing() const override { return listed_missing; }
  std::chrono::seconds idle_timeout() const override { return idle; }
  bool skip_elsewhere_watch() const override { return false; }
  std::optional<std::string> holder_app(std::string_view) const override { return holder; }
  std::string mode_name(int level) const override { return agents::mode_of_level(level, {"ask", "edits", "full"}); }
  std::optional<i18n::Text> mode_warning(std::string_view) const override { return std::nullopt; }
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary&) const override { return std::nullopt; }

  // ---- scripted chat operations ----

  // What list_chats answers.
  void set_chats(std::vector<model::ChatSummary> list) {
    std::lock_guard lock(*script_mutex_);
    chats_ = std::move(list);
  }
  // What open_chats answers; none: the agent can't tell.
  void set_open(std::optional<agents::OpenChats> open) {
    std::lock_guard lock(*script_mutex_);
    open_ = std::move(open);
  }
  // Called inside list_chats before it answers (may block, to stand in for a
  // slow listing).
  std::function<void()> on_list;
  CallCount list_calls;
  CallCount open_calls;
  // is_running's answer.
  std::optional<bool> running;
  // usage(): waits `usage_delay`, then answers `usage_answer`.
  std::expected<std::vector<model::UsageLimit>, std::string> usage_answer{std::vector<model::UsageLimit>{}};
  std::chrono::milliseconds usage_delay{0};
  CallCount usage_calls;

  std::vector<model::ChatSummary> list_chats() const override {
    ++list_calls;
    if (on_list) on_list();
    std::lock_guard lock(*script_mutex_);
    return chats_;
  }
  std::optional<agents::OpenChats> open_chats(const std::vector<model::ChatSummary>&,
                                              agents::ProcessSnapshot&) const override {
    ++open_calls;
    std::lock_guard lock(*script_mutex_);
    return open_;
  }
  std::optional<bool> is_running(const model::ChatSummary&) const override { return running; }
  Async<std::expected<std::vector<model::UsageLimit>, std::string>> usage() const override {
    ++usage_calls;
    if (usage_delay.count() > 0) co_await runtime::sleep_for(usage_delay);
    co_return usage_answer;
  }

 private:
  std::shared_ptr<std::mutex> script_mutex_ = std::make_shared<std::mutex>();
  std::vector<model::ChatSummary> chats_;
  std::optional<agents::OpenChats> open_{agents::OpenChats{}};
};

}  // namespace tovix::test
