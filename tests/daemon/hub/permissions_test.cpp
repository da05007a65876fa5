#include "hub/permissions.h"

#include "daemon/hub/turn_fixture.h"
#include "hub/events.h"
#include "lib/args.h"
#include "p2p/chat_methods.h"

namespace tovix::hub {
namespace {

using Brief = std::pair<std::string, std::string>;

class PermissionsTest : public TurnsTest {
 protected:
  // Asks through the engine as the turn pump would; the session's end of the
  // reply comes back.
  std::pair<json::Value, Reply> ask(const LiveChatHandle& live, std::string title = "Run npm test?") {
    auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
    agents::PermissionAsk question{i18n::Text::from(std::move(title)), "npm test", {}, std::move(reply)};
    question.options.push_back({"allow", "allow_once", i18n::Text::from("Allow")});
    question.options.push_back({"deny", "reject_once", i18n::Text::from("Deny")});
    auto event = request_permission(rt.executor(), live, std::move(question));
    return {std::move(event), std::move(answer)};
  }

  // The phone's permission_reply, through the phone link's method.
  std::expected<json::Value, core::PhoneError> reply(const std::string& chat, const std::string& id,
                                                    std::optional<std::string> option) {
    core::Args args;
    args.chat_id = chat;
    args.permission_id = id;
    args.option_id = std::move(option);
    return run(p2p::permission_reply(args));
  }

};

TEST_F(PermissionsTest, AskedAndAnswered) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  live->turn_running = true;
  auto [event, answer] = ask(live);

  const std::string pid = event.at("permissionId");
  EXPECT_EQ(pid[0], 'p');
  EXPECT_EQ(json::write(event),
            R"({"chatId":")" + id + R"(","detail":"npm test","options":[{"id":"allow","kind":"allow_once","name":"Allow"},)"
            R"({"id":"deny","kind":"reject_once","name":"Deny"}],"permissionId":")" + pid +
            R"(","title":"Run npm test?","type":"permission"})");
  EXPECT_EQ(live->pending_events(), std::vector<json::Value>{event});
  EXPECT_EQ(told(answer), std::nullopt);

  auto answered = reply(id, pid, "allow");
  ASSERT_TRUE(answered) << answered.error().english();
  EXPECT_EQ(*answered, (json::Value{{"ok", true}}));
  EXPECT_EQ(told(answer), std::optional<std::string>("allow"));
  EXPECT_FALSE(live->has_pending());
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "needsYou"},
                                                       {"permission", pid},
                                                       {"state", "running"},
                                                       {"permission_resolved", "allow"}}));
}

TEST_F(PermissionsTest, TwoAsksStayNeedsYouUntilBothAreSettled) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [first, first_answer] = ask(live);
  auto [second, second_answer] = ask(live);
  const std::string p1 = first.at("permissionId"), p2 = second.at("permissionId");
  EXPECT_EQ(std::stoul(p2.substr(1)), std::stoul(p1.substr(1)) + 1);

  ASSERT_TRUE(reply(id, p2, std::nullopt));  // no choice: announced as cancelled
  EXPECT_EQ(chat_states().at(id), "needsYou");
  EXPECT_EQ(told(second_answer), kNoChoice);
  ASSERT_TRUE(reply(id, p1, "deny"));
  EXPECT_FALSE(chat_states().contains(id));
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "needsYou"},
                                                       {"permission", p1},
                                                       {"permission", p2},
                                                       {"permission_resolved", "cancelled"},
                                                       {"state", "idle"},
                                                       {"permission_resolved", "deny"}}));
}

TEST_F(PermissionsTest, AnsweredTwiceOrTooLate) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [event, answer] = ask(live);
  const std::string pid = event.at("permissionId");
  ASSERT_TRUE(reply(id, pid, "allow"));
  published(id);

  for (const auto& [chat, permission, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {id, pid, "This request was already answered."},
           {id, "p999999", "This request was already answered."},
           {chat_id("-not-live"), pid, "This request is no longer waiting."},
       }) {
    auto again = reply(chat, permission, "deny");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "unknown");
    EXPECT_EQ(again.error().english(), text);
  }
  EXPECT_TRUE(published(id).empty());
}

// Only an option the question offered, compared whole, settles it; anything
// else is refused, reaches neither the session nor the watchers, and leaves the
// question open for a proper answer.
TEST_F(PermissionsTest, OnlyAnOfferedOptionSettlesTheQuestion) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [event, answer] = ask(live);
  const std::string pid = event.at("permissionId");
  published(id);

  std::string hostile(1'300'000, 'a');
  hostile[7] = '\n';
  hostile[8] = '\x1b';
  for (const std::string& option : {std::string(""), std::string("allo"), std::string("allowx"), std::string("Allow"),
                                    std::string("allow\n"), std::string("allow\0", 6), std::string("Deny"), hostile}) {
    auto refused = reply(id, pid, option);
    ASSERT_FALSE(refused) << option.substr(0, 10);
    EXPECT_EQ(refused.error().code, "bad_request");
    EXPECT_EQ(refused.error().english(), "This answer isn't one of the request's choices.");
  }
  EXPECT_TRUE(published(id).empty());
  EXPECT_EQ(live->pending_events(), std::vector<json::Value>{event});
  EXPECT_EQ(chat_states().at(id), "needsYou");

  ASSERT_TRUE(reply(id, pid, "deny"));
  EXPECT_EQ(told(answer), std::optional<std::string>("deny"));
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "idle"}, {"permission_resolved", "deny"}}));
}

TEST_F(PermissionsTest, UnansweredRequestTimesOutOnce) {
  auto limits = turn_limits();
  limits.permission_expiry = 1s;  // room to answer the second question before it
  set_turn_limits(limits);
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [event, answer] = ask(live);
  const std::string pid = event.at("permissionId");
  auto [answered_event, answered] = ask(live);
  ASSERT_TRUE(reply(id, answered_event.at("permissionId"), "allow"));  // settled before its expiry

  std::vector<json::Value> seen;
  while (seen.empty() || brief(seen.back()) != Brief{"permission_resolved", "timed out"}) {
    auto next = next_published(id);
    ASSERT_TRUE(next) << "no time-out announced";
    seen.push_back(*next);
  }
  EXPECT_EQ(seen.back().at("permissionId"), pid);
  EXPECT_EQ(told(answer), kNoChoice);
  EXPECT_FALSE(chat_states().contains(id));
  auto late = reply(id, pid, "allow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().english(), "This request was already answered.");

  // The answered request's expiry says nothing when it comes.
  run([]() -> runtime::Task<void> { co_await runtime::sleep_for(100ms); }());
  for (const auto& e : published(id)) EXPECT_NE(brief(e).first, "permission_resolved") << json::write(e);
}

TEST_F(PermissionsTest, AReplyNeverReachesTheNextSession) {
  const auto id = chat_id();
  auto [old_live, old_session] = add_live(id);
  auto [old_event, old_answer] = ask(old_live);
  take_live_chat(id);  // the session is replaced; its question is never answered
  auto [live, session] = add_live(id);
  auto [event, answer] = ask(live);
  EXPECT_NE(event.at("permissionId"), old_event.at("permissionId"));

  auto late = reply(id, old_event.at("permissionId"), "allow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().english(), "This request was already answered.");
  EXPECT_EQ(told(answer), std::nullopt);      // the new question still waits
  EXPECT_EQ(told(old_answer), std::nullopt);  // and the old one was not reached through the map
}

TEST_F(PermissionsTest, EndOfTurnCancelsIntoTheTurnStreamAndTheBus) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [stream, lines] = runtime::mpsc_channel<json::Value>(8);
  live->set_turn_sender(stream);
  live->turn_running = true;
  auto [event, answer] = ask(live);
  const std::string pid = event.at("permissionId");

  resolve_pending_permissions(*live, kCancelled);
  live->clear_turn_sender();
  EXPECT_EQ(told(answer), kNoChoice);
  auto line = lines.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, events::permission_resolved(id, pid, "cancelled"));
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "needsYou"},
                                                       {"permission", pid},
                                                       {"state", "running"},
                                                       {"permission_resolved", "cancelled"}}));
  resolve_pending_permissions(*live, kCancelled);  // nothing left: nothing said
  EXPECT_TRUE(published(id).empty());
}

TEST_F(PermissionsTest, AFullTurnStreamDropsTheCopyButNotTheBusEvent) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [stream, lines] = runtime::mpsc_channel<json::Value>(1);
  ASSERT_TRUE(stream.try_send(events::ping()));  // the phone is slow: no room
  live->set_turn_sender(stream);
  auto [event, answer] = ask(live);
  resolve_pending_permissions(*live, kCancelled);
  EXPECT_EQ(lines.try_recv()->at("type"), "ping");
  EXPECT_FALSE(lines.try_recv());
  EXPECT_EQ(briefs(published(id)).back(), (Brief{"permission_resolved", "cancelled"}));
}

}  // namespace
}  // namespace tovix::hub
