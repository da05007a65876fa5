#pragma once
// Set-up of the tests that run phone turns: the turn-engine fixture plus a
// scripted agent that the daemon finds by its id, a home folder of the test's
// own (HOME and TOVIX_HOME), chats in the hub index, and phone streams (the
// bounded channel a stream task writes into) read from the test.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "daemon/hub/turn_fixture.h"
#include "hub/index.h"
#include "roster/roster.h"
#include "runtime/mpsc.h"
#include "support/files.h"
#include "support/turn_agent.h"

namespace tovix::hub {

class StreamTest : public TurnsTest {
 protected:
  // One phone stream: the task writes into `out`, the test reads `in`.
  struct Stream {
    EventSender out;
    runtime::Receiver<json::Value> in;
  };

  void SetUp() override {
    TurnsTest::SetUp();
    ASSERT_FALSE(home.path().empty());
    TurnLimits limits = turn_limits();
    limits.elsewhere_poll = 20ms;
    limits.elsewhere_grace = 1s;
    limits.store_settle_poll = 5ms;
    limits.store_settle_limit = 50ms;
    set_turn_limits(limits);
    turn_agent->agent_id = "scripted";
    turn_agent->display_name = "Scripted";
    roster::set_extra_agents({turn_agent});
  }

  void TearDown() override {
    for (const auto& live : take_all_live_chats()) {
      if (auto* fake = dynamic_cast<test::FakeTurnDriver*>(live->session.get())) fake->end_turn(json::Value("end_turn"));
    }
    roster::set_extra_agents({});
    store_hub_index(nullptr);
    TurnsTest::TearDown();
  }

  static Stream stream() {
    auto [out, in] = runtime::mpsc_channel<json::Value>(512);
    return Stream{std::move(out), std::move(in)};
  }

  // Puts a chat of the scripted agent into the hub index and returns it.
  model::ChatSummary add_chat(const std::string& id) {
    model::ChatSummary chat;
    chat.id = id;
    chat.agent = turn_agent->agent_id;
    chat.project_path = project.string();
    chat.store_path = (project / (id + ".jsonl")).string();
    return put_chat(chat);
  }
  // The index and the agent work out a chat's live facts afresh on every
  // lookup: a chat given as held open on the Mac (read_only, send_to_holder or
  // in_use_on_mac) is reported open by both, and live in its holder when it
  // takes messages there.
  model::ChatSummary put_chat(const model::ChatSummary& chat) {
    auto index = std::make_shared<HubIndex>(*current_hub_index());
    std::erase_if(index->chats, [&](const model::ChatSummary& c) { return c.id == chat.id; });
    index->chats.push_back(chat);
    index->open_on_mac.erase(chat.id);
    if (chat.read_only) {
      index->open_on_mac[chat.id] = *chat.read_only == "terminal" ? agents::holder::kTerminal : agents::holder::kApp;
    } else if (chat.send_to_holder || chat.in_use_on_mac) {
      index->open_on_mac[chat.id] = agents::holder::kApp;
    }
    turn_agent->set_open(index->open_on_mac);
    turn_agent->set_holder_live(chat.id, chat.send_to_holder);
    store_hub_index(std::move(index));
    return chat;
  }

  // The next line of the stream, waiting at most 10 s; none when it ended (or
  // nothing came in time).
  std::optional<json::Value> next(Stream& s) {
    return run([](runtime::Receiver<json::Value>& in) -> runtime::Task<std::optional<json::Value>> {
      auto ready = in.ready();
      if (!co_await runtime::with_timeout(std::move(ready), 10s)) co_return std::nullopt;
      auto line = in.try_recv();
      if (!line) co_return std::nullopt;
      co_return std::move(*line);
    }(s.in));
  }
  // The next line with its texts rendered in English; null when the stream ended.
  json::Value rendered(Stream& s) {
    auto line = next(s);
    if (!line) return json::Value();
    i18n::render(*line, i18n::Lang::English);
    return *line;
  }
  // The lines' "type"s up to and including the first of `last`; stops early
  // when the stream ends.
  std::vector<std::string> types_until(Stream& s, std::string_view last, std::vector<json::Value>* lines = nullptr) {
    std::vector<std::string> types;
    while (auto line = next(s)) {
      types.push_back(line->value("type", ""));
      if (lines) lines->push_back(*line);
      if (types.back() == last) break;
    }
    return types;
  }
  // Whether the stream has ended (every sender gone), waiting at most 10 s.
  bool ended(Stream& s) {
    auto line = next(s);
    EXPECT_FALSE(line) << *line;
    return !line;
  }

  // Waits until the agent has a session that runs a turn.
  std::shared_ptr<test::FakeTurnDriver> session_in_turn(std::size_t index = 0) {
    return run([](test::TurnAgent& agent, std::size_t index) -> runtime::Task<std::shared_ptr<test::FakeTurnDriver>> {
      const auto deadline = runtime::Clock::now() + 10s;
      while (runtime::Clock::now() < deadline) {
        auto session = agent.session(index);
        if (session && session->in_turn()) co_return session;
        co_await runtime::sleep_for(1ms);
      }
      co_return nullptr;
    }(*turn_agent, index));
  }

  // Waits until `done` holds, checking every millisecond, at most 10 s.
  template <class F>
  bool eventually(F done) {
    return run([](F& check) -> runtime::Task<bool> {
      const auto deadline = runtime::Clock::now() + 10s;
      while (runtime::Clock::now() < deadline) {
        if (check()) co_return true;
        co_await runtime::sleep_for(1ms);
      }
      co_return check();
    }(done));
  }

  test::TempDir home{"tovix-turns"};
  test::EnvGuard home_guard{"HOME", home.path().string()};
  test::EnvGuard tovix_home_guard{"TOVIX_HOME", (home.path() / ".tovix").string()};
  std::filesystem::path project = [this] {
    auto dir = home.path() / "project";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  std::shared_ptr<test::TurnAgent> turn_agent = std::make_shared<test::TurnAgent>();
};

}  // namespace tovix::hub
