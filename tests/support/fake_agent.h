#pragma once
// An agent of the test's own making: every answer comes from its public
// fields, and the chat operations are those of a built-in agent whose chat
// modules haven't landed (no chats). Header-only because it needs the daemon
// library.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agents/builtin.h"

namespace tovix::test {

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
  std::optional<i18n::Text> rename_blocker(const hub::ChatSummary&) const override { return std::nullopt; }
};

}  // namespace tovix::test
