/*
 * Tests request dispatch for a paired phone without any network. DispatchTest points TOVIX_HOME at
 * a temporary folder, pairs a fixed phone id, and blocks on dispatch_phone_request through its
 * runtime. It checks the method tables, refusal codes and English texts, and what settings and
 * push registration store. Two free-standing tests cover stream_summary's wording and
 * start_phone_stream refusing bad streaming requests before any task holds the event sender.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/args.h"
#include "p2p/dispatch.h"
#include "p2p/stream_start.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "support/files.h"

namespace tovix::p2p {
namespace {

// Sixty-four characters added as a paired device in SetUp. Dispatch calls pass it directly, so no
// envelope or signature is involved.
const std::string kPhone(64, 'a');

class DispatchTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so home_guard has already set TOVIX_HOME before add_device
  // writes the device list there.
  void SetUp() override {
    ASSERT_FALSE(home.path().empty());
    ASSERT_TRUE(state::add_device(kPhone, "Anna", std::nullopt).has_value());
  }

  // Parse failures are reported but do not stop the test. The call then runs with empty Args and
  // blocks until dispatch_phone_request finishes.
  Outcome dispatch(const std::string& method, const std::string& args_json) {
    auto args = core::Args::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return runtime.block_on(dispatch_phone_request(kPhone, method, args.value_or(core::Args{})));
  }

  // Declaration order matters: `home` must exist before `home_guard` reads its path.
  tovix::test::TempDir home{"tovix-dispatch"};
  tovix::test::EnvGuard home_guard{"TOVIX_HOME", home.path().string()};
  runtime::Runtime runtime{runtime::Runtime::Options{1, 2}};
};

TEST_F(DispatchTest, EveryMethodOfTheTableIsServed) {
  // Each one-shot method except unpair is called with empty args. A refusal is fine (many need a
  // chatId), but it must not be the unknown-command entry, which would mean the table lists a
  // method the dispatcher does not handle.
  for (auto method : kOneShotMethods) {
    if (method == "unpair") continue;  // below: it removes the phone
    auto outcome = dispatch(std::string(method), "{}");
    if (!outcome) {
      EXPECT_NE(outcome.error().text.entry(), &T_UNKNOWN_COMMAND) << method;
    }
    EXPECT_FALSE(is_streaming_method(method)) << method;
  }
  for (auto method : {"watch_list", "new_session", "send_message", "watch_session"}) {
    EXPECT_TRUE(is_streaming_method(method)) << method;
    EXPECT_FALSE(is_one_shot_method(method)) << method;
  }
  EXPECT_FALSE(is_one_shot_method("pair"));
  // unpair runs last because it removes kPhone, after which every other method would be refused.
  auto unpaired = dispatch("unpair", "{}");
  ASSERT_TRUE(unpaired.has_value()) << unpaired.error().english();
  EXPECT_EQ(*unpaired, json::Value::parse(R"({"ok":true})"));
  EXPECT_FALSE(state::find_device(kPhone).has_value());
}

TEST_F(DispatchTest, Refusals) {
  struct Case {
    std::string method;
    std::string args;
    std::string_view code;
    std::string english;
  };
  // Names are case-sensitive ("Hello", "Claude", "Full" and "Relay" are all refused), an empty
  // chatId counts as missing, and a missing agent leaves an empty name in the text. The two
  // push-key strings differ only by the trailing "=" present in the accepted key further down.
  const Case cases[] = {
      {"Hello", "{}", "unsupported",
       "This Mac doesn't know the command Hello. Update Tovix on your Mac."},
      {"get_messages", "{}", "unknown_chat", "chatId is missing"},
      {"get_messages", R"({"chatId":""})", "unknown_chat", "chatId is missing"},
      {"get_messages", R"({"chatId":"c1"})", "unknown_chat",
       "This chat doesn't exist on the Mac anymore."},
      {"get_diff", R"({"chatId":"c1"})", "unknown_chat",
       "This chat doesn't exist on the Mac anymore."},
      {"fork_session", R"({"chatId":"c1"})", "unknown_chat",
       "This chat doesn't exist on the Mac anymore."},
      {"rename", R"({"chatId":"c1","text":" \n \n"})", "bad_request", "The title is empty."},
      {"permission_reply", R"({"chatId":"c1"})", "unknown", "This request is no longer waiting."},
      {"cancel", R"({"chatId":"c1"})", "unknown", "Nothing is running in this chat."},
      {"archive_project", "{}", "bad_request", "path is missing"},
      {"unarchive_project", R"({"path":"/nowhere"})", "unknown_chat",
       "This project isn't on the Mac's list anymore."},
      {"get_options", "{}", "unsupported",
       "This Mac doesn't know the agent . Update Tovix on your Mac."},
      {"get_usage", R"({"agent":"Claude"})", "unsupported",
       "This Mac doesn't know the agent Claude. Update Tovix on your Mac."},
      {"set_settings", R"({"access":"Full"})", "unknown", "Unknown access level Full."},
      {"register_push", R"({"pushEnv":"relay","credential":"too-short"})", "bad_request",
       "Notifications: bad relay credential."},
      {"register_push", R"({"pushEnv":"Relay"})", "bad_request",
       "Notifications: unknown push service."},
      {"register_push",
       R"({"pushEnv":"simulator","token":"booted","pushKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       "bad_request", "Notifications: bad push key."},
  };
  for (const auto& c : cases) {
    auto outcome = dispatch(c.method, c.args);
    // ASSERT stops at the first case that unexpectedly succeeds, before error() is read from a
    // value that holds none.
    ASSERT_FALSE(outcome.has_value()) << c.method << " " << c.args;
    EXPECT_EQ(outcome.error().code, c.code) << c.method << " " << c.args;
    EXPECT_EQ(outcome.error().english(), c.english) << c.method << " " << c.args;
  }
}

TEST_F(DispatchTest, SettingsAndPushRegistrationAreStored) {
  // The reply holds the stored access level and three choices; the third, "full", is the one
  // flagged as a risk.
  auto set = dispatch("set_settings", R"({"access":"edits"})");
  ASSERT_TRUE(set.has_value()) << set.error().english();
  EXPECT_EQ((*set)["access"], "edits");
  ASSERT_EQ((*set)["accessChoices"].size(), 3u);
  EXPECT_EQ((*set)["accessChoices"][2]["value"], "full");
  EXPECT_EQ((*set)["accessChoices"][2]["risk"], true);
  // Settings are written as indented JSON with no trailing newline.
  EXPECT_EQ(tovix::test::read_file(home.path() / "settings.json"), "{\n  \"access\": \"edits\"\n}");
  // get_settings ignores an "access" argument and returns the stored value.
  auto got = dispatch("get_settings", R"({"access":"full"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["access"], "edits");

  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // For the simulator service, env, token and kinds are stored, but the credential is not: it is
  // read back as nullopt.
  auto registered = dispatch(
      "register_push",
      R"({"pushEnv":"simulator","token":"booted","credential":"ignored","pushKey":")" + key +
          R"(","kinds":["needsYou"]})");
  ASSERT_TRUE(registered.has_value()) << registered.error().english();
  auto device = state::find_device(kPhone);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->push_env, "simulator");
  EXPECT_EQ(device->push_token, "booted");
  EXPECT_EQ(device->push_credential, std::nullopt);
  EXPECT_EQ(device->push_kinds, std::vector<std::string>{"needsYou"});
  // An empty service withdraws the registration without any check.
  ASSERT_TRUE(dispatch("register_push", R"({"pushEnv":""})").has_value());
  EXPECT_EQ(state::find_device(kPhone)->push_env, std::nullopt);

  ASSERT_TRUE(state::remove_device(kPhone).has_value());
  // The device is looked up on each call, so once it is removed, register_push is refused as
  // unauthorized.
  auto gone = dispatch("register_push", "{}");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "unauthorized");
  EXPECT_EQ(gone.error().english(), "This iPhone isn't paired with this Mac.");
}

TEST(StreamStatsTest, SummaryCountsEventsBytesAndFirstTimes) {
  const auto event = [](const char* type) {
    json::Value e = json::Value::object();
    e["type"] = type;
    return e;
  };
  StreamStats list;
  // The third argument adds bytes and the fourth is milliseconds. 1000 + 1047 = 2047 bytes shows
  // as 1 KB, so bytes are divided by 1024 and rounded down. The watch_list summary has no timing
  // part.
  note_stream_event(list, event("list_changed"), 1000, 5);
  note_stream_event(list, event("ping"), 1047, 15000);
  EXPECT_EQ(stream_summary(list, "watch_list"), "watch_list: streamed 2 events, 1 KB");

  StreamStats early;
  note_stream_event(early, event("delivery"), 100, 7);
  EXPECT_EQ(stream_summary(early, "send_message"),
            "send_message: streamed 1 events, 0 KB (first after 7 ms, the agent's after none)");
  // The first time stays 7 ms from the delivery event. The agent's time is 12 ms, from text_start:
  // neither status at 9 ms nor the later text at 20 ms sets it.
  note_stream_event(early, event("status"), 100, 9);
  note_stream_event(early, event("text_start"), 100, 12);
  note_stream_event(early, event("text"), 100, 20);
  EXPECT_EQ(stream_summary(early, "new_session"),
            "new_session: streamed 4 events, 0 KB (first after 7 ms, the agent's after 12 ms)");
}

TEST(StreamStartTest, RefusalsComeBeforeAnyTaskAndInOrder) {
  struct Case {
    std::string method;
    std::string args;
    std::string_view code;
    std::string english;
  };
  // Builds a JSON array of nine identical image objects, one more than the limit of 8.
  const std::string nine_images = [] {
    std::string images = "[";
    for (int i = 0; i < 9; ++i) images += std::string(i ? "," : "") + R"({"mimeType":"image/png","data":"AA=="})";
    return images + "]";
  }();
  // Checks run in a fixed order: the chatId comes first, then the agent (the unknown agent wins
  // over nine images), then the images. The "image/jpg" type is refused as unreadable.
  const Case cases[] = {
      {"send_message", R"({"text":"hi"})", "unknown_chat", "chatId is missing"},
      {"watch_session", R"({"chatId":""})", "unknown_chat", "chatId is missing"},
      // The agent is checked before the images.
      {"new_session", R"({"agent":"nobody","images":)" + nine_images + "}", "unsupported",
       "This Mac doesn't know the agent nobody. Update Tovix on your Mac."},
      {"new_session", R"({"agent":"claude","images":)" + nine_images + "}", "bad_request",
       "Send at most 8 images at once."},
      {"send_message", R"({"chatId":"c1","images":[{"mimeType":"image/jpg","data":"AA=="}]})",
       "bad_request", "One of the images can't be read. Try another one."},
  };
  for (const auto& c : cases) {
    auto args = core::Args::parse(c.args);
    ASSERT_TRUE(args.has_value()) << c.args;
    auto channel = runtime::mpsc_channel<json::Value>(kStreamEventCapacity);
    auto started = start_phone_stream(kPhone, c.method, *args, std::move(channel.first));
    ASSERT_FALSE(started.has_value()) << c.method << " " << c.args;
    EXPECT_EQ(started.error().code, c.code) << c.args;
    EXPECT_EQ(started.error().english(), c.english) << c.args;
    // No task holds the sender.
    EXPECT_EQ(channel.second.try_recv().error(), runtime::TryRecvError::closed) << c.args;
  }
}

}  // namespace
}  // namespace tovix::p2p
