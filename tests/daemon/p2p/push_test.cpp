// Pushes of a phone's chat through the real connection, dispatcher, turn
// engine, bus, push tasks and sender: a phone registers over the link, its
// chat's question and end reach the push relay stand-in sealed with the
// phone's key, a 410 answer forgets the registration, and a registration for
// the simulator goes through `xcrun` (a stand-in on PATH).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "scripted_turns.h"
#include "push/payload.h"
#include "push/sender.h"
#include "push/triggers.h"
#include "runtime/time.h"
#include "state/devices.h"
#include "support/push_relay.h"
#include "util/encoding.h"

namespace tovix::p2p::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PushLinkTest : public ScriptedTurnsTest {
 public:
  void SetUp() override {
    ScriptedTurnsTest::SetUp();
    fs::create_directories(bin);
    model::Message answer;
    answer.kind = "assistant";
    answer.text = "## All done\n- tests pass";
    agent->history = std::vector<model::Message>{answer};
    // Records the payload file it is given, whole: the test reads it as soon as it exists.
    const std::string record = (home.path() / "simulator.json").string();
    tovix::test::write_script(bin / "xcrun", "cp \"$5\" \"" + record + ".part\" && mv \"" + record + ".part\" \"" + record + "\"");
  }

  // Waits until the phone's stored registration satisfies `done`.
  asio::awaitable<bool> registration_becomes(std::function<bool(const state::Device&)> done) {
    const auto deadline = runtime::Clock::now() + 20s;
    while (runtime::Clock::now() < deadline) {
      if (auto device = state::find_device(phone_id); device && done(*device)) co_return true;
      co_await runtime::sleep_for(5ms);
    }
    co_return false;
  }
  // The relay's requests once there are `count` of them (or after its limit),
  // waited for off the runtime's workers, which serve the daemon's side.
  asio::awaitable<std::vector<nlohmann::json>> posts_reach(std::size_t count) {
    co_return co_await runtime::run_blocking([this, count] { return relay.wait_for_posts(count); });
  }
  // The sealed notification of a relay request, opened with `key`.
  static json::Value opened(const nlohmann::json& post, const std::string& key) {
    auto body = nlohmann::json::parse(post["body"].get<std::string>());
    return tovix::test::open_sealed(key, body["sealed"]).value_or(json::Value());
  }

  fs::path bin = home.path() / "bin";
  tovix::test::PathGuard path{bin};
  tovix::test::PushRelayStandIn relay;
  tovix::test::EnvGuard relay_env{push::kPushRelayVariable, relay.url()};
  tovix::test::EnvGuard trust{"CURL_CA_BUNDLE", tovix::test::relay_tls_files().ca};
  const std::string relay_key = util::base64_encode(std::vector<std::uint8_t>(32, 0x42));
  const std::string simulator_key = util::base64_encode(std::vector<std::uint8_t>(32, 0x17));
};

TEST_F(PushLinkTest, AChatsQuestionAndEndReachTheRegisteredPhoneSealed) {
  testing::internal::CaptureStdout();
  push::start_push_tasks(runtime.executor(), [] { return true; });
  auto body = [](PushLinkTest& t) -> asio::awaitable<void> {
    auto connection = co_await t.connect(t.phone);
    const std::string credential = "phone-credential.0123456789_abc";
    auto registered = co_await exchange(
        connection, envelope(t.phone, "register_push",
                             R"({"pushEnv":"relay","credential":")" + credential + R"(","pushKey":")" + t.relay_key +
                                 R"(","kinds":["needsYou","finished"]})"));
    CO_ASSERT_EQ(registered.lines.size(), 1u);
    EXPECT_EQ(registered.lines[0], json::Value::parse(R"({"ok":true})"));

    // A new chat asks a question: one urgent push.
    static int runs = 0;
    const std::string start_args = R"({"agent":"scripted","projectPath":")" + t.project.string() +
                                   R"(","text":"Tidy up","requestId":"push-)" + std::to_string(++runs) + R"("})";
    auto chat_stream = co_await PhoneStream::open(connection, envelope(t.phone, "new_session", start_args));
    CO_ASSERT_TRUE(chat_stream);
    auto created = co_await chat_stream->next();
    CO_ASSERT_TRUE(created);
    const std::string chat_id = created->value("chatId", "");
    t.list_chat(chat_id, "Tidy the tests");
    auto session = co_await t.session_in_turn(1);
    CO_ASSERT_TRUE(session);
    auto answer = session->ask("Run ls?", {"yes"});
    CO_ASSERT_TRUE(answer);
    std::vector<json::Value> lines;
    (void)co_await chat_stream->types_until("permission", lines);
    const std::string permission_id = lines.back().value("permissionId", "");
    auto posts = co_await t.posts_reach(1);
    CO_ASSERT_EQ(posts.size(), 1u);
    auto request = nlohmann::json::parse(posts[0]["body"].get<std::string>());
    EXPECT_EQ(request["credential"], credential);
    EXPECT_EQ(request["urgent"], true);
    EXPECT_TRUE(request["collapseId"].is_null());
    EXPECT_EQ(opened(posts[0], t.relay_key),
              json::Value::parse(R"({"chat":")" + chat_id +
                                 R"(","kind":"needsYou","text":"Needs approval: Run ls?","title":"Tidy the tests"})"));

    // The phone answers and the turn ends: a "finished" push with the answer's start.
    (void)co_await exchange(connection, envelope(t.phone, "permission_reply",
                                                 R"({"chatId":")" + chat_id + R"(","permissionId":")" + permission_id +
                                                     R"(","optionId":"yes"})"));
    session->end_turn(json::Value("end_turn"));
    (void)co_await chat_stream->types_until("done", lines);
    posts = co_await t.posts_reach(2);
    CO_ASSERT_EQ(posts.size(), 2u);
    request = nlohmann::json::parse(posts[1]["body"].get<std::string>());
    EXPECT_EQ(request["urgent"], false);
    EXPECT_EQ(request["collapseId"], push::collapse_id(t.relay_key, chat_id));
    EXPECT_EQ(opened(posts[1], t.relay_key).value("text", ""), "Finished: All done tests pass");

    // The relay says the phone is gone: its registration is forgotten.
    t.relay.answer_with(410);
    const std::string send_args = R"({"chatId":")" + chat_id + R"(","text":"Once more"})";
    auto again = co_await PhoneStream::open(connection, envelope(t.phone, "send_message", send_args));
    CO_ASSERT_TRUE(again);
    session = co_await t.session_in_turn(2);
    CO_ASSERT_TRUE(session);
    auto second = session->ask("Edit main.cpp?", {"yes"});
    CO_ASSERT_TRUE(second);
    EXPECT_TRUE(co_await t.registration_becomes([](const state::Device& d) { return !d.push_env && !d.push_key; }));
    EXPECT_EQ(t.relay.posts().size(), 3u);

    // The phone registers its simulator instead: the next question goes through xcrun.
    registered = co_await exchange(
        connection, envelope(t.phone, "register_push",
                             R"({"pushEnv":"simulator","token":"booted","pushKey":")" + t.simulator_key +
                                 R"(","kinds":["needsYou"]})"));
    CO_ASSERT_EQ(registered.lines.size(), 1u);
    auto third = session->ask("Delete build/?", {"yes"});
    CO_ASSERT_TRUE(third);
    const auto deadline = runtime::Clock::now() + 20s;
    while (!fs::exists(t.home.path() / "simulator.json") && runtime::Clock::now() < deadline) {
      co_await runtime::sleep_for(5ms);
    }
    auto payload = nlohmann::json::parse(tovix::test::read_file(t.home.path() / "simulator.json"), nullptr, false);
    CO_ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(tovix::test::open_sealed(t.simulator_key, payload["e"]).value_or(json::Value()).value("text", ""),
              "Needs approval: Delete build/?");
    session->end_turn(json::Value("end_turn"));
    (void)co_await again->types_until("done", lines);
  };
  run(body(*this));
  const std::string out = testing::internal::GetCapturedStdout();
  // What failed inside the body was written to the captured output.
  if (HasFailure()) std::cout << out;
  EXPECT_NE(out.find("[push] needsYou for "), std::string::npos) << out;
  EXPECT_NE(out.find("[push] Anna no longer takes notifications; forgot its registration\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tovix::p2p::test
