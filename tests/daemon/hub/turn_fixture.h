#pragma once
// Shared set-up of the turn-engine tests: a runtime, a bus receiver opened
// before anything happens, a fake agent, short time limits, and live chats
// with scripted sessions that are taken out of the map again afterwards.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "hub/live.h"
#include "hub/turn_limits.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/fake_agent.h"
#include "support/fake_turn_driver.h"

namespace tovix::hub {

using namespace std::chrono_literals;
using test::FakeTurnDriver;

class TurnsTest : public ::testing::Test {
 protected:
  struct Live {
    LiveChatHandle chat;
    std::shared_ptr<FakeTurnDriver> session;
  };

  void SetUp() override {
    TurnLimits limits;
    limits.permission_expiry = 10s;  // tests that want expiry shorten it further
    limits.interrupt_wait = 200ms;
    limits.interrupt_settle = 200ms;
    limits.interrupt_poll = 10ms;
    limits.close_wait = 200ms;
    set_turn_limits(limits);
  }

  void TearDown() override {
    for (const auto& id : chats_) take_live_chat(id);
    set_turn_limits(TurnLimits{});
  }

  // A chat id of this test's own (and of this run of it), so that tests sharing
  // a process never meet in the process-wide registries.
  std::string chat_id(std::string_view suffix = "") {
    static std::atomic<int> runs{0};
    if (!run_number_) run_number_ = ++runs;
    std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    id += suffix;
    if (*run_number_ > 1) id += "-" + std::to_string(*run_number_);
    chats_.push_back(id);
    return id;
  }

  // A live chat with a fresh scripted session; in the map unless `put` is false.
  Live add_live(const std::string& id, bool put = true) {
    auto session = std::make_shared<FakeTurnDriver>(id);
    auto live = LiveChat::create(agent, session);
    if (put) {
      EXPECT_EQ(register_live_chat(live), nullptr);
    }
    return {live, session};
  }

  // A phone turn as send_message runs it: claimed, the session's send awaited
  // on a task of its own, the flag cleared and the state published at its end.
  // Returns once the session is in its turn.
  runtime::JoinHandle<agents::TurnOutcome> start_turn(const LiveChatHandle& live) {
    EXPECT_EQ(claim_turn(*live), TurnClaim::claimed);
    auto handle = runtime::spawn(rt.executor(), phone_turn(live));
    run([](FakeTurnDriver& session) -> runtime::Task<void> {
      while (!session.in_turn()) co_await runtime::sleep_for(1ms);
    }(static_cast<FakeTurnDriver&>(*live->session)));
    return handle;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  // The bus events of the chat published so far, without waiting.
  std::vector<json::Value> published(std::string_view chat) {
    std::vector<json::Value> events;
    for (;;) {
      auto next = bus.try_recv();
      if (!next) {
        if (next.error().kind == runtime::RecvError::empty) return events;
        continue;
      }
      if (next->topic == chat) events.push_back(std::move(next->event));
    }
  }

  // The next bus event of the chat, waiting at most 10 s.
  std::optional<json::Value> next_published(std::string_view chat) {
    return run([](bus::BusReceiver& rx, std::string topic) -> runtime::Task<std::optional<json::Value>> {
      const auto deadline = runtime::Clock::now() + 10s;
      while (runtime::Clock::now() < deadline) {
        auto ready = rx.ready();
        if (!co_await runtime::with_timeout(std::move(ready), deadline - runtime::Clock::now())) break;
        auto next = rx.try_recv();
        if (next && next->topic == topic) co_return std::move(next->event);
      }
      co_return std::nullopt;
    }(bus, std::string(chat)));
  }

  using Reply = runtime::OneshotReceiver<std::optional<std::string>>;
  // What the session's end of a permission request was told: the choice (an
  // empty one when it got none), or nothing while it still waits.
  static inline const std::optional<std::optional<std::string>> kNoChoice{std::in_place};
  static std::optional<std::optional<std::string>> told(Reply& answer) {
    auto got = answer.try_recv();
    if (got) return std::optional<std::optional<std::string>>(std::in_place, std::move(*got));
    if (got.error() == runtime::TryRecvError::closed) return std::optional<std::optional<std::string>>(std::in_place);
    return std::nullopt;
  }

  // The "type" and the key that tells events of one type apart.
  static std::pair<std::string, std::string> brief(const json::Value& event) {
    const std::string type = event.value("type", "");
    if (type == "state") return {type, event.value("state", "")};
    if (type == "permission_resolved") return {type, event.value("outcome", "")};
    if (type == "permission") return {type, event.value("permissionId", "")};
    return {type, ""};
  }
  static std::vector<std::pair<std::string, std::string>> briefs(const std::vector<json::Value>& events) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }

  static runtime::Task<agents::TurnOutcome> phone_turn(LiveChatHandle live) {
    auto [events, unused] = runtime::unbounded_channel<agents::TurnEvent>();
    agents::TurnInput message;
    auto outcome = co_await live->session->send(std::move(message), events);
    live->turn_running = false;
    chat_state(*live);
    co_return outcome;
  }

  runtime::Runtime rt{runtime::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  bus::BusReceiver bus = bus::bus_receiver();
  std::shared_ptr<test::FakeAgent> agent = std::make_shared<test::FakeAgent>();

 private:
  std::vector<std::string> chats_;
  std::optional<int> run_number_;
};

}  // namespace tovix::hub
