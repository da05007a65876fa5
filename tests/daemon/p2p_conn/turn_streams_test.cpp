// Phone turns through the real connection, stream and dispatcher code: a phone
// on 127.0.0.1 starts a chat with a scripted agent, answers its question,
// meets a busy chat, repeats a request and cancels a turn.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/agent.h"
#include "harness.h"
#include "hub/index.h"
#include "hub/live.h"
#include "hub/turn_limits.h"
#include "runtime/time.h"
#include "support/turn_agent.h"

namespace tovix::p2p::test {
namespace {

using namespace std::chrono_literals;

// One streaming request as the phone reads it: line by line, as they come.
class PhoneStream {
 public:
  explicit PhoneStream(endpoint::BiStream stream) : stream_(std::move(stream)) {}

  static asio::awaitable<std::optional<PhoneStream>> open(endpoint::Connection& connection, const std::string& request) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return std::nullopt;
    if (!co_await stream->send.write_all(request)) co_return std::nullopt;
    (void)stream->send.finish();
    co_return PhoneStream(std::move(*stream));
  }

  // The next line, or none when the stream ended (or nothing came for 10 s).
  asio::awaitable<std::optional<json::Value>> next() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = json::Value::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        co_return line;
      }
      auto chunk = co_await runtime::with_timeout(stream_.recv.read_chunk(), 10s);
      if (!chunk || !*chunk || !**chunk) co_return std::nullopt;
      buffer_ += ***chunk;
    }
  }
  // The "type"s up to and including the first `last`.
  asio::awaitable<std::vector<std::string>> types_until(std::string_view last, std::vector<json::Value>& lines) {
    std::vector<std::string> types;
    while (auto line = co_await next()) {
      types.push_back(line->value("type", ""));
      lines.push_back(std::move(*line));
      if (types.back() == last) break;
    }
    co_return types;
  }

 private:
  endpoint::BiStream stream_;
  std::string buffer_;
};

class TurnStreamsTest : public ConnectionTest {
 public:
  void SetUp() override {
    ConnectionTest::SetUp();
    std::filesystem::create_directories(project);
    agent->agent_id = "scripted";
    agent->display_name = "Scripted";
    agents::set_extra_agents({agent});
    hub::TurnLimits limits;
    limits.store_settle_poll = 5ms;
    limits.store_settle_limit = 20ms;
    hub::set_turn_limits(limits);
  }
  void TearDown() override {
    for (const auto& live : hub::take_all_live_chats()) {
      if (auto* fake = dynamic_cast<tovix::test::FakeTurnDriver*>(live->session.get())) {
        fake->end_turn(json::Value("end_turn"));
      }
    }
    agents::set_extra_agents({});
    hub::store_hub_index(nullptr);
    hub::set_turn_limits(hub::TurnLimits{});
    ConnectionTest::TearDown();
  }

  // Waits until the agent's newest session runs a turn.
  asio::awaitable<std::shared_ptr<tovix::test::FakeTurnDriver>> session_in_turn(int sends) {
    const auto deadline = runtime::Clock::now() + 10s;
    while (runtime::Clock::now() < deadline) {
      auto session = agent->last_session();
      if (session && session->in_turn() && session->sends == sends) co_return session;
      co_await runtime::sleep_for(1ms);
    }
    co_return nullptr;
  }

  // The chat as the agent's listing would show it once its files exist.
  void list_chat(const std::string& chat_id) {
    hub::ChatSummary chat;
    chat.id = chat_id;
    chat.agent = "scripted";
    chat.project_path = project.string();
    auto index = std::make_shared<hub::HubIndex>();
    index->chats.push_back(chat);
    hub::store_hub_index(std::move(index));
  }

  tovix::test::EnvGuard user_home{"HOME", home.path().string()};
  std::filesystem::path project = home.path() / "project";
  std::shared_ptr<tovix::test::TurnAgent> agent = std::make_shared<tovix::test::TurnAgent>();
};

TEST_F(TurnStreamsTest, APhoneStartsAChatAnswersItsQuestionAndCancelsALaterTurn) {
  testing::internal::CaptureStdout();
  auto body = [](TurnStreamsTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    // The daemon remembers request ids for the whole process: one of this run's own.
    static int runs = 0;
    const std::string request_id = "r" + std::to_string(++runs);
    const std::string start_args = R"({"agent":"scripted","projectPath":")" + t.project.string() +
                                   R"(","text":"Hi","requestId":")" + request_id + R"("})";

    // A new chat: its id first, then the turn's settings and status, text and a question.
    auto chat_stream = co_await PhoneStream::open(connection, envelope(t.phone, "new_session", start_args));
    CO_ASSERT_TRUE(chat_stream);
    auto created = co_await chat_stream->next();
    CO_ASSERT_TRUE(created);
    EXPECT_EQ(created->value("type", ""), "session_created");
    EXPECT_EQ(created->value("agent", ""), "scripted");
    const std::string chat_id = created->value("chatId", "");
    auto session = co_await t.session_in_turn(1);
    CO_ASSERT_TRUE(session);
    EXPECT_EQ(session->last_input->text, "Hi");
    session->emit(agents::turn_event::Text{"Let me look."});
    auto answer = session->ask("Run ls?", {"yes", "no"});
    CO_ASSERT_TRUE(answer);
    std::vector<json::Value> lines;
    auto types = co_await chat_stream->types_until("permission", lines);
    EXPECT_EQ(types, (std::vector<std::string>{"settings", "status", "text_start", "text", "permission"}));
    CO_ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].value("title", ""), "Run ls?");  // rendered for the phone
    const std::string permission_id = lines[4].value("permissionId", "");

    // The same request again: only the chat's id.
    auto repeat = co_await exchange(connection, envelope(t.phone, "new_session", start_args));
    CO_ASSERT_EQ(repeat.lines.size(), 1u);
    EXPECT_EQ(repeat.lines[0], *created);

    // A message while the first turn runs.
    t.list_chat(chat_id);
    const std::string send_args = R"({"chatId":")" + chat_id + R"(","text":"And then?"})";
    auto busy = co_await exchange(connection, envelope(t.phone, "send_message", send_args));
    CO_ASSERT_EQ(busy.lines.size(), 1u);
    EXPECT_EQ(busy.lines[0].value("code", ""), "busy");
    EXPECT_EQ(busy.lines[0].value("message", ""), "Scripted is already working on a message in this chat.");

    // The phone answers the question; the turn ends.
    auto replied = co_await exchange(
        connection, envelope(t.phone, "permission_reply",
                             R"({"chatId":")" + chat_id + R"(","permissionId":")" + permission_id + R"(","optionId":"yes"})"));
    CO_ASSERT_EQ(replied.lines.size(), 1u);
    EXPECT_EQ(replied.lines[0], json::Value::parse(R"({"ok":true})"));
    EXPECT_EQ(answer->try_recv().value_or(std::nullopt), "yes");
    session->end_turn(json::Value("end_turn"));
    lines.clear();
    types = co_await chat_stream->types_until("done", lines);
    EXPECT_EQ(types, (std::vector<std::string>{"permission_resolved", "done"}));
    CO_ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].value("outcome", ""), "yes");
    EXPECT_EQ(lines[1].value("stopReason", ""), "end_turn");
    EXPECT_FALSE(co_await chat_stream->next());  // the stream ended

    // A later message reuses the session; cancel stops its turn.
    auto later = co_await PhoneStream::open(connection, envelope(t.phone, "send_message", send_args));
    CO_ASSERT_TRUE(later);
    CO_ASSERT_TRUE(co_await t.session_in_turn(2));
    auto cancelled = co_await exchange(connection, envelope(t.phone, "cancel", R"({"chatId":")" + chat_id + R"("})"));
    CO_ASSERT_EQ(cancelled.lines.size(), 1u);
    EXPECT_EQ(cancelled.lines[0], json::Value::parse(R"({"ok":true})"));
    lines.clear();
    types = co_await later->types_until("done", lines);
    EXPECT_EQ(types, (std::vector<std::string>{"settings", "status", "done"}));
    CO_ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].value("text", "").substr(0, 14), "Session reused");
    EXPECT_EQ(lines[2].value("stopReason", ""), "cancelled");
    EXPECT_FALSE(co_await later->next());
    EXPECT_EQ(t.agent->starts, 1);
    EXPECT_EQ(session->interrupts, 1);
  };
  run(body(*this));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("new_session (scripted) in " + project.string() + ": 2 chars, 0 images"), std::string::npos) << out;
}

}  // namespace
}  // namespace tovix::p2p::test
