// Phone turns through the real connection, stream and dispatcher code: a phone
// on 127.0.0.1 starts a chat with a scripted agent, answers its question,
// meets a busy chat, repeats a request and cancels a turn.
#include <gtest/gtest.h>

#include "scripted_turns.h"
#include "runtime/time.h"

namespace tovix::p2p::test {
namespace {

using namespace std::chrono_literals;

using TurnStreamsTest = ScriptedTurnsTest;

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
