#pragma once
// A fake agent that opens scripted sessions (FakeTurnDriver) for phone turns,
// for tests of sending, new chats and housekeeping. Its knobs are read when an
// operation runs; set them before the agent is shared, or use the atomic ones.
// Header-only because it needs the daemon library.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "runtime/mpsc.h"
#include "runtime/time.h"
#include "support/fake_agent.h"
#include "support/fake_turn_driver.h"

namespace tovix::test {

class TurnAgent : public FakeAgent {
 public:
  // ---- knobs ----
  std::optional<i18n::Text> start_error;
  std::chrono::milliseconds start_delay{0};
  // Called with each new session before start_turn hands it out.
  std::function<void(FakeTurnDriver&)> on_start;
  bool skip_watch = false;
  // holder_state's answer; FakeAgent::holder names the holding app.
  std::atomic<std::uint8_t> holder_byte{agents::holder::kNobody};
  std::optional<bool> running;  // is_running's answer
  std::optional<std::vector<model::Message>> history;  // read_chat's messages; none: it fails
  // send_to_holder: sends these notes, then fails with `relay_error` or succeeds.
  std::vector<agents::RelayNote> relay_notes;
  std::optional<i18n::Text> relay_error;
  // live_state's answer for the chat: its holder takes messages.
  void set_holder_live(const std::string& chat_id, bool live) {
    std::lock_guard lock(mutex_);
    if (live) {
      holder_live_.insert(chat_id);
    } else {
      holder_live_.erase(chat_id);
    }
  }

  // ---- what happened ----
  mutable std::atomic<int> starts{0};
  mutable std::atomic<int> relays{0};

  std::shared_ptr<FakeTurnDriver> session(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < sessions_.size() ? sessions_[index] : nullptr;
  }
  std::shared_ptr<FakeTurnDriver> last_session() const {
    std::lock_guard lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }

  // ---- Agent ----
  bool skip_elsewhere_watch() const override { return skip_watch; }
  std::uint8_t holder_state(const model::ChatSummary&) const override { return holder_byte.load(); }
  bool live_state(const model::ChatSummary& chat) const override {
    std::lock_guard lock(mutex_);
    return holder_live_.contains(chat.id);
  }
  std::optional<bool> is_running(const model::ChatSummary&) const override { return running; }
  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary&) const override {
    if (!history) return std::unexpected(i18n::Text::from("unreadable"));
    agents::ChatHistory read;
    read.messages = *history;
    return read;
  }

  Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> start_turn(agents::StartMode mode,
                                                                                  Path) const override {
    ++starts;
    if (start_delay.count() > 0) co_await runtime::sleep_for(start_delay);
    if (start_error) co_return std::unexpected(*start_error);
    std::string chat_id;
    if (const auto* resume = std::get_if<agents::StartResume>(&mode)) {
      chat_id = resume->chat.id;
    } else {
      // Unique in the process: the turn engine's registries outlive one test.
      static std::atomic<int> new_chats{0};
      chat_id = agent_id + "-chat-" + std::to_string(++new_chats);
    }
    auto session = std::make_shared<FakeTurnDriver>(chat_id);
    if (on_start) on_start(*session);
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    }
    co_return session;
  }

  Async<std::expected<void, i18n::Text>> send_to_holder(const model::ChatSummary&, std::string,
                                                        std::vector<core::ImageArg>,
                                                        agents::RelayNoteSender notes) const override {
    ++relays;
    for (const auto& note : relay_notes) (void)co_await notes.send(note);
    notes.reset();
    if (relay_error) co_return std::unexpected(*relay_error);
    co_return std::expected<void, i18n::Text>{};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<FakeTurnDriver>> sessions_;
  std::set<std::string> holder_live_;
};

}  // namespace tovix::test
