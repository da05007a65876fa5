#pragma once
// A scripted agent session for turn-engine tests: no agent program, every
// answer comes from the knobs below. Set the knobs before the session is
// shared with other tasks; the counters and `end_turn` may be used at any time.
//
// A turn (`send`) runs until the test ends it (`end_turn`), an interrupt ends it
// (when `interrupt_ends_turn`), or the session is closed or yielded; it then
// completes with the given outcome, or "cancelled". Header-only because it
// needs the daemon library.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/turn_driver.h"
#include "model/model.h"
#include "runtime/oneshot.h"
#include "runtime/time.h"

namespace tovix::test {

class FakeTurnDriver : public agents::TurnDriver {
 public:
  explicit FakeTurnDriver(std::string chat) : chat_(std::move(chat)) {}

  // ---- knobs ----
  std::atomic<bool> open{true};
  // A turn that no phone turn started (the user's own, on the Mac) is running.
  std::atomic<bool> own_turn{false};
  std::optional<Instant> newest_task;
  std::optional<Instant> last_activity;
  std::optional<std::vector<model::Task>> tasks;
  std::optional<std::string> suggestion;
  // interrupt(): fails with this text when set; answers after the delay; ends
  // the running turn on success when `interrupt_ends_turn`.
  std::optional<i18n::Text> interrupt_error;
  std::chrono::milliseconds interrupt_delay{0};
  bool interrupt_ends_turn = true;
  // close() and yield_chat() take this long before they end the session.
  std::chrono::milliseconds close_delay{0};
  // set_permission_mode(): fails with this text when set; otherwise applies
  // what it was given, with these notes.
  std::optional<i18n::Text> settings_error;
  std::vector<agents::StatusNote> settings_notes;
  // take_store_written() answers this once.
  std::atomic<bool> store_written{false};

  // ---- what happened ----
  std::atomic<int> sends{0};
  std::atomic<int> interrupts{0};
  std::atomic<int> closes{0};
  std::atomic<int> yields{0};
  std::optional<agents::TurnSettings> last_settings;  // guarded by the test's own ordering
  std::optional<agents::TurnInput> last_input;

  // Ends the running turn with this outcome; false when no turn runs.
  bool end_turn(agents::TurnOutcome outcome) {
    runtime::OneshotSender<agents::TurnOutcome> end;
    {
      std::lock_guard lock(mutex_);
      if (!turn_end_) return false;
      end = std::move(turn_end_);
    }
    (void)end.send(std::move(outcome));
    return true;
  }
  bool in_turn() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(turn_end_);
  }
  // Sends an event of the running turn, as the agent would; false when no turn
  // runs or its pump is gone.
  bool emit(agents::TurnEvent event) {
    std::lock_guard lock(mutex_);
    if (!events_) return false;
    return events_->try_send(std::move(event)).has_value();
  }
  // Asks the phone a question during the running turn; the answer arrives on
  // the returned receiver (none: no choice).
  std::optional<runtime::OneshotReceiver<std::optional<std::string>>> ask(std::string title,
                                                                          std::vector<std::string> option_ids) {
    auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
    agents::PermissionAsk question{i18n::Text::from(std::move(title)), "detail", {}, std::move(reply)};
    for (auto& id : option_ids) question.options.push_back({id, "allow_once", i18n::Text::from("Option " + id)});
    if (!emit(agents::turn_event::Permission{std::move(question)})) return std::nullopt;
    return std::move(answer);
  }

  // ---- TurnDriver ----
  std::string chat_id() const override { return chat_; }
  bool is_open() const override { return open.load(); }
  bool is_busy() const override { return own_turn.load(); }
  std::optional<Instant> newest_task_started_at() const override { return newest_task; }
  std::optional<std::vector<model::Task>> background_tasks() const override { return tasks; }
  std::optional<Instant> last_activity_at() const override { return last_activity; }
  std::optional<std::string> prompt_suggestion() const override { return suggestion; }

  bool take_store_written() override { return store_written.exchange(false); }

  Async<std::expected<agents::AppliedSettings, i18n::Text>> set_permission_mode(agents::TurnSettings settings) override {
    last_settings = settings;
    if (settings_error) co_return std::unexpected(*settings_error);
    agents::AppliedSettings applied;
    applied.notes = settings_notes;
    applied.mode = settings.mode;
    applied.model = settings.model;
    applied.effort = settings.effort;
    co_return applied;
  }

  Async<agents::TurnOutcome> send(agents::TurnInput input, agents::TurnEventSender events) override {
    last_input = std::move(input);
    auto [end, ended] = runtime::oneshot<agents::TurnOutcome>();
    {
      std::lock_guard lock(mutex_);
      turn_end_ = std::move(end);
      events_ = std::move(events);
    }
    ++sends;
    auto outcome = co_await ended.recv();
    {
      std::lock_guard lock(mutex_);
      events_.reset();
    }
    if (!outcome) co_return json::Value("cancelled");
    co_return std::move(*outcome);
  }

  Async<std::expected<void, i18n::Text>> interrupt() override {
    ++interrupts;
    if (interrupt_delay.count() > 0) co_await runtime::sleep_for(interrupt_delay);
    if (interrupt_error) co_return std::unexpected(*interrupt_error);
    if (interrupt_ends_turn) {
      end_turn(json::Value("cancelled"));
      own_turn = false;
    }
    co_return std::expected<void, i18n::Text>{};
  }

  Async<void> close() override {
    ++closes;
    co_await finish();
  }

  Async<void> yield_chat() override {
    ++yields;
    co_await finish();
  }

  std::string command_label() const override { return "fake-agent"; }

 private:
  Async<void> finish() {
    if (close_delay.count() > 0) co_await runtime::sleep_for(close_delay);
    open = false;
    own_turn = false;
    end_turn(json::Value("cancelled"));
  }

  std::string chat_;
  mutable std::mutex mutex_;
  runtime::OneshotSender<agents::TurnOutcome> turn_end_;  // set while a turn runs
  std::optional<agents::TurnEventSender> events_;         // the running turn's event channel
};

}  // namespace tovix::test
