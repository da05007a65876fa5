/*
 * Tests sending a message to a chat whose agent's app holds it. handle_send_message relays the
 * message through turn_agent instead of starting a turn, and turns each relay note into a
 * "delivery" line on the stream. Counting relays shows when a request id's answer comes from
 * memory and when the message goes again. Repeats within request_memory, for the same chat, reuse
 * the answer. Failures, refused photos and expired ids do not. The helpers build a held chat, run
 * one delivery and collect its rendered lines, and build an expected delivery line.
 */
#include "hub/deliveries.h"

#include "daemon/hub/stream_fixture.h"
#include "hub/send.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

using agents::RelayNote;

class DeliveriesTest : public StreamTest {
 protected:
  // A send_message to a chat that the agent's app holds; the lines it wrote,
  // rendered in English.
  std::vector<json::Value> deliver(const std::string& chat_id, std::optional<std::string> request_id,
                                   bool with_image = false) {
    // A fresh stream for each call, so lines from an earlier delivery never show up in this one.
    Stream s = stream();
    core::MessageInput message;
    message.text = "hello app";
    if (with_image) message.images.push_back(core::MessageImage{"image/png", {1, 2, 3}});
    run(handle_send_message(chat_id, std::move(message), {}, std::move(request_id), s.out));
    s.out = {};
    std::vector<json::Value> lines;
    // Reads until next gives nothing. Each line is rendered into English so tests compare plain
    // text.
    while (auto line = next(s)) {
      i18n::render(*line, i18n::Lang::English);
      lines.push_back(std::move(*line));
    }
    return lines;
  }

  std::string held_chat(std::string_view suffix = "") {
    auto id = chat_id(suffix);
    auto chat = add_chat(id);
    // send_to_holder makes sends to this chat go to the app that holds it instead of a daemon
    // turn.
    chat.send_to_holder = true;
    put_chat(chat);
    return id;
  }

  json::Value delivery(const std::string& chat_id, std::optional<std::string> id, std::string_view status) {
    json::Value line = json::Value::object();
    line["chatId"] = chat_id;
    // A missing id becomes JSON null, which differs from the empty string a held note carries.
    line["deliveryId"] = id ? json::Value(*id) : json::Value();
    line["status"] = status;
    line["type"] = "delivery";
    return line;
  }
};

TEST_F(DeliveriesTest, NotesBecomeDeliveryEventsInOrder) {
  const auto id = held_chat();
  // Traced: a "sending" line with null id comes first. The accepted note "m1" becomes "sent" with
  // deliveryId m1, and the held note becomes "waiting" with deliveryId "".
  turn_agent->relay_notes = {{RelayNote::Kind::accepted, "m1"}, {RelayNote::Kind::held, ""}};
  EXPECT_EQ(deliver(id, std::nullopt),
            (std::vector<json::Value>{delivery(id, {}, "sending"), delivery(id, "m1", "sent"), delivery(id, "", "waiting")}));
  EXPECT_EQ(turn_agent->relays, 1);
  EXPECT_EQ(turn_agent->starts, 0);  // no turn in the daemon
  // Without a request id nothing is remembered: the same message goes again.
  deliver(id, std::nullopt);
  EXPECT_EQ(turn_agent->relays, 2);
}

TEST_F(DeliveriesTest, ARepeatedRequestIsAnsweredFromTheRegistry) {
  const auto id = held_chat();
  const auto other = held_chat("-other");
  turn_agent->relay_notes = {{RelayNote::Kind::accepted, "m1"}};
  // The first call gives "sending" and "sent". The repeat with r1 gets only the remembered final
  // line and makes no new relay.
  EXPECT_EQ(deliver(id, "r1").size(), 2u);
  EXPECT_EQ(deliver(id, "r1"), std::vector<json::Value>{delivery(id, "m1", "sent")});
  EXPECT_EQ(turn_agent->relays, 1);
  // The same request id for another chat is another request.
  EXPECT_EQ(deliver(other, "r1").size(), 2u);
  EXPECT_EQ(turn_agent->relays, 2);
}

TEST_F(DeliveriesTest, AFailureIsReportedAndForgotten) {
  const auto id = held_chat();
  turn_agent->relay_notes = {{RelayNote::Kind::accepted, "m1"}};
  // An error after an accepted note: the lines still show "sent", then an error with code
  // not_sent.
  turn_agent->relay_error = i18n::Text::from("The app didn't take it.");
  json::Value error = json::Value::parse(R"({"code":"not_sent","message":"The app didn't take it.","type":"error"})");
  auto expected = std::vector<json::Value>{delivery(id, {}, "sending"), delivery(id, "m1", "sent"), error};
  // Stdout is captured to check the failure is also logged, naming the chat.
  testing::internal::CaptureStdout();
  EXPECT_EQ(deliver(id, "r1"), expected);
  // A failed answer is not kept for r1, so the repeat relays again and gives the same lines.
  EXPECT_EQ(deliver(id, "r1"), expected);  // tried again
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("send to the holder of " + id + ": not sent ("), std::string::npos) << out;
  EXPECT_EQ(turn_agent->relays, 2);
}

TEST_F(DeliveriesTest, PhotosAreRefusedBeforeAnything) {
  const auto id = held_chat();
  // The image is refused before any relay or "sending" line, so the answer is one error line.
  auto lines = deliver(id, "r1", /*with_image=*/true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("code"), "not_sent");
  EXPECT_EQ(lines[0].at("message"),
            "Photos can't go to a chat that's open on your Mac. Send text only, or fork the chat.");
  EXPECT_EQ(turn_agent->relays, 0);
  EXPECT_EQ(deliver(id, "r1").size(), 1u);  // nothing was remembered: this one is sent
  EXPECT_EQ(turn_agent->relays, 1);
}

TEST_F(DeliveriesTest, ARequestIdIsRememberedOnlyForAWhile) {
  auto limits = turn_limits();
  limits.request_memory = 1s;  // the second delivery comes well within it, even on a loaded machine
  set_turn_limits(limits);
  const auto id = held_chat();
  // With no relay notes set, each answer is one line. relays stays at 1 because the second r1 is
  // answered from memory.
  EXPECT_EQ(deliver(id, "r1").size(), 1u);
  EXPECT_EQ(deliver(id, "r1").size(), 1u);
  EXPECT_EQ(turn_agent->relays, 1);
  // 1100 ms outlasts the 1 s memory by 100 ms, so the next r1 relays again.
  run(runtime::sleep_for(1100ms));
  deliver(id, "r1");
  EXPECT_EQ(turn_agent->relays, 2);
}

TEST_F(DeliveriesTest, TheDaemonsOwnSessionOfTheChatIsClosedFirst) {
  const auto id = chat_id();
  auto chat = add_chat(id);
  auto session = std::make_shared<test::FakeTurnDriver>(id);
  // A daemon session for the same chat is registered before the chat is marked held. Delivering
  // must close it once and drop it from the live chats.
  ASSERT_EQ(register_live_chat(LiveChat::create(turn_agent, session)), nullptr);
  chat.send_to_holder = true;
  put_chat(chat);
  deliver(id, std::nullopt);
  EXPECT_EQ(session->closes, 1);
  EXPECT_FALSE(live_chat(id));
}

}  // namespace
}  // namespace tovix::hub
