#pragma once
// Set-up of the push tests: a home of the test's own, a scripted agent with one
// chat in the hub index, paired phones registered for pushes, and the push
// relay stand-in trusted through the test certificate authority.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "hub/index.h"
#include "push/sender.h"
#include "roster/roster.h"
#include "state/devices.h"
#include "support/files.h"
#include "support/push_relay.h"
#include "support/relay_tls.h"
#include "support/turn_agent.h"
#include "util/encoding.h"

namespace tovix::push {

// Standard output and error captured for a scope: `take` ends the capture and
// answers (out, err); a test that stops early ends it on the way out.
class CapturedOutput {
 public:
  CapturedOutput() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~CapturedOutput() {
    if (!taken_) take();
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::pair<std::string, std::string> take() {
    taken_ = true;
    std::string err = testing::internal::GetCapturedStderr();
    return {testing::internal::GetCapturedStdout(), std::move(err)};
  }

 private:
  bool taken_ = false;
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    agent->agent_id = "scripted";
    agent->short_word = "Scripty";
    roster::set_extra_agents({agent});
    auto index = std::make_shared<hub::HubIndex>();
    model::ChatSummary chat;
    chat.id = kChat;
    chat.agent = "scripted";
    chat.title = "Fix the parser";
    index->chats.push_back(chat);
    hub::store_hub_index(std::move(index));
  }
  void TearDown() override {
    roster::set_extra_agents({});
    hub::store_hub_index(nullptr);
  }

  static constexpr const char* kChat = "chat-0123456789";

  // A phone key of 64 hex characters made of `c`.
  static std::string phone_key(char c) { return std::string(64, c); }
  // The base64 push key of `fill` bytes.
  static std::string push_key(std::uint8_t fill, std::size_t bytes = 32) {
    return util::base64_encode(std::vector<std::uint8_t>(bytes, fill));
  }

  // Pairs a phone and stores its registration; the device as the file has it.
  state::Device pair(char c, const std::string& name, state::PushRegistration registration,
                     std::optional<std::string> lang = std::nullopt) {
    EXPECT_TRUE(state::add_device(phone_key(c), name, std::nullopt).has_value());
    if (lang) {
      EXPECT_TRUE(state::note_device_seen(phone_key(c), *lang, false).has_value());
    }
    EXPECT_TRUE(state::store_push_registration(phone_key(c), registration).has_value());
    return device(c).value_or(state::Device{});
  }
  static state::PushRegistration relay_registration(std::vector<std::string> kinds, std::uint8_t key_fill = 1) {
    state::PushRegistration registration;
    registration.env = "relay";
    registration.credential = std::string("cred-") + std::string(20, static_cast<char>('a' + key_fill % 26));
    registration.key = push_key(key_fill);
    registration.kinds = std::move(kinds);
    return registration;
  }
  std::optional<state::Device> device(char c) const { return state::find_device(phone_key(c)); }

  test::TempDir dir{"tovix-push"};
  test::EnvGuard home_guard{"HOME", dir.path().string()};
  test::EnvGuard tovix_home_guard{"TOVIX_HOME", (dir.path() / ".tovix").string()};
  test::EnvGuard trust{"CURL_CA_BUNDLE", test::relay_tls_files().ca};
  std::shared_ptr<test::TurnAgent> agent = std::make_shared<test::TurnAgent>();
};

}  // namespace tovix::push
