#pragma once
// Phone turns with a scripted agent over the test's phone link: the agent
// ("scripted") that the daemon finds by its id, a project folder in the test's
// home, chats put into the hub index, and clean-up of the live chats.
#include <filesystem>
#include <memory>
#include <string>

#include "agents/agent.h"
#include "harness.h"
#include "hub/index.h"
#include "hub/live.h"
#include "hub/turn_limits.h"
#include "roster/roster.h"
#include "runtime/time.h"
#include "support/turn_agent.h"

namespace tovix::p2p::test {

class ScriptedTurnsTest : public ConnectionTest {
 public:
  void SetUp() override {
    ConnectionTest::SetUp();
    std::filesystem::create_directories(project);
    agent->agent_id = "scripted";
    agent->display_name = "Scripted";
    roster::set_extra_agents({agent});
    hub::TurnLimits limits;
    limits.store_settle_poll = std::chrono::milliseconds(5);
    limits.store_settle_limit = std::chrono::milliseconds(20);
    hub::set_turn_limits(limits);
  }
  void TearDown() override {
    for (const auto& live : hub::take_all_live_chats()) {
      if (auto* fake = dynamic_cast<tovix::test::FakeTurnDriver*>(live->session.get())) {
        fake->end_turn(json::Value("end_turn"));
      }
    }
    roster::set_extra_agents({});
    hub::store_hub_index(nullptr);
    hub::set_turn_limits(hub::TurnLimits{});
    ConnectionTest::TearDown();
  }

  // Waits until the agent's newest session runs a turn.
  asio::awaitable<std::shared_ptr<tovix::test::FakeTurnDriver>> session_in_turn(int sends) {
    const auto deadline = runtime::Clock::now() + std::chrono::seconds(10);
    while (runtime::Clock::now() < deadline) {
      auto session = agent->last_session();
      if (session && session->in_turn() && session->sends == sends) co_return session;
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_return nullptr;
  }

  // The chat as the agent's listing would show it once its files exist.
  void list_chat(const std::string& chat_id, const std::string& title = "") {
    model::ChatSummary chat;
    chat.id = chat_id;
    chat.agent = "scripted";
    chat.title = title;
    chat.project_path = project.string();
    // The agent lists it too, so a scan that ends after this doesn't drop it.
    agent->set_chats({chat});
    auto index = std::make_shared<hub::HubIndex>();
    index->chats.push_back(chat);
    hub::store_hub_index(std::move(index));
  }

  tovix::test::EnvGuard user_home{"HOME", home.path().string()};
  std::filesystem::path project = home.path() / "project";
  std::shared_ptr<tovix::test::TurnAgent> agent = std::make_shared<tovix::test::TurnAgent>();
};

}  // namespace tovix::p2p::test
