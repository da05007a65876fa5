#pragma once
// Set-up of the watch-stream tests: the phone-stream fixture of the turn tests
// with an agent whose chat history, mode and recorded worktree the test sets
// and counts, a store file per chat whose time the test moves, and short
// limits.
#include <atomic>
#include <functional>
#include <utility>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/hub/stream_fixture.h"
#include "hub/turn_limits.h"
#include "hub/watch_list.h"
#include "hub/watch_session.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/files.h"

namespace tovix::hub {

// The scripted agent with a history of the test's own.
class HistoryAgent : public test::TurnAgent {
 public:
  void set_history(agents::ChatHistory history) {
    std::lock_guard lock(mutex_);
    history_ = std::move(history);
  }
  void fail_reads(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::optional<std::string> mode;
  // Runs inside the next read, once (set before the stream starts).
  mutable std::function<void()> during_read;
  std::atomic<std::chrono::milliseconds> worktree_delay{std::chrono::milliseconds(0)};
  std::atomic<int> branch_number{1};

  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> mode_reads{0};

  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary&) const override {
    ++reads;
    std::unique_lock lock(mutex_);
    if (failure_) return std::unexpected(i18n::Text::from(*failure_));
    auto read = history_;
    if (auto hook = std::exchange(during_read, nullptr)) {
      lock.unlock();
      hook();
    }
    return read;
  }
  std::optional<std::string> chat_mode(const model::ChatSummary&) const override {
    ++mode_reads;
    return mode;
  }
  // No folder on disk: the git facts are the recorded worktree, "branch-N".
  std::optional<Path> chat_folder(const model::ChatSummary&) const override { return Path("/nonexistent/watch-test"); }
  std::optional<agents::Worktree> worktree(const model::ChatSummary&) const override {
    std::this_thread::sleep_for(worktree_delay.load());
    return agents::Worktree{"branch-" + std::to_string(branch_number.load()), false};
  }

 private:
  mutable std::mutex mutex_;
  agents::ChatHistory history_;
  std::optional<std::string> failure_;
};

class WatchTest : public StreamTest {
 protected:
  void SetUp() override {
    turn_agent = history_agent;
    StreamTest::SetUp();
    TurnLimits limits = turn_limits();
    limits.store_poll = 20ms;
    limits.state_every = 100ms;
    limits.git_wait = 300ms;
    limits.ping_every = 15s;
    limits.list_check = 30ms;
    limits.agents_refresh = 30ms;
    set_turn_limits(limits);
  }

  // Every stream the test started has ended (its phone side is gone by now):
  // a task still parked on the process-wide bus would outlive the runtime.
  void TearDown() override {
    for (auto& task : tasks_) {
      EXPECT_TRUE(run([](runtime::JoinHandle<void>& t) -> runtime::Task<bool> {
        auto ended = t.ready();
        co_return co_await runtime::with_timeout(std::move(ended), 10s);
      }(task))) << "a stream outlived its test";
    }
    tasks_.clear();
    StreamTest::TearDown();
  }

  template <class F>
  void change_limits(F change) {
    TurnLimits limits = turn_limits();
    change(limits);
    set_turn_limits(limits);
  }

  static model::Message text_message(const std::string& id, const std::string& text, const std::string& kind = "assistant") {
    model::Message m;
    m.id = id;
    m.kind = kind;
    m.text = text;
    return m;
  }
  static std::vector<model::Message> numbered(int count, int first = 1) {
    std::vector<model::Message> list;
    for (int i = first; i < first + count; ++i) list.push_back(text_message("m" + std::to_string(i), "text"));
    return list;
  }
  static agents::ChatHistory history_of(std::vector<model::Message> messages, bool truncated = false) {
    agents::ChatHistory h;
    h.messages = std::move(messages);
    h.truncated = truncated;
    return h;
  }

  // A chat of the history agent with its store file written.
  model::ChatSummary watched_chat(const std::string& id) {
    auto chat = add_chat(id);
    test::write_file(chat.store_path, "0");
    return chat;
  }
  // Moves the store file's time forward, as an agent's write does.
  static void touch(const model::ChatSummary& chat) {
    static std::atomic<int> step{1};
    const auto when = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(step++);
    std::filesystem::last_write_time(chat.store_path, when);
  }

  // Starts watch_session on the test's runtime.
  Stream watch(const std::string& chat_id, std::optional<std::string> after = std::nullopt,
               const std::string& phone = "phone-key") {
    auto s = stream();
    tasks_.push_back(runtime::spawn(rt.executor(), stream_chat(phone, chat_id, std::move(after), s.out)));
    s.out.reset();
    return s;
  }
  // Starts watch_list on the test's runtime.
  Stream watch_list(bool include_archived = false) {
    auto s = stream();
    tasks_.push_back(runtime::spawn(rt.executor(), stream_chat_list(include_archived, s.out)));
    s.out.reset();
    return s;
  }

  // Lines until one of type `type`, skipping "state" and "ping" lines; null when none came.
  json::Value next_of(Stream& s, std::string_view type) {
    while (auto line = next(s)) {
      if (line->value("type", "") == type) return *line;
    }
    return json::Value();
  }

  std::shared_ptr<HistoryAgent> history_agent = std::make_shared<HistoryAgent>();

 private:
  std::vector<runtime::JoinHandle<void>> tasks_;
};

}  // namespace tovix::hub
