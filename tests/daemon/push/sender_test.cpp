#include "push/sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/push/fixture.h"
#include "hub/events.h"
#include "json/value.h"

namespace tovix::push {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Fields are built in declaration order, so relay exists before relay_env reads its url().
class SenderTest : public PushTest {
 protected:
  // send_pushes with standard output and error captured: (out, err).
  std::pair<std::string, std::string> send(const std::vector<state::Device>& recipients, PushKind kind,
                                           const nlohmann::json& event, RecentPushes& recent) {
    // The capture starts before the call, so every line send_pushes prints lands in it; take()
    // returns the pair (out, err).
    CapturedOutput output;
    send_pushes(recipients, kChat, kind, event, recent);
    return output.take();
  }
  std::pair<std::string, std::string> send(const std::vector<state::Device>& recipients, PushKind kind,
                                           const nlohmann::json& event) {
    // A fresh RecentPushes per call means no hold-back carries over between sends made through
    // this overload.
    RecentPushes recent;
    return send(recipients, kind, event, recent);
  }

  test::PushRelayStandIn relay;
  test::EnvGuard relay_env{kPushRelayVariable, relay.url()};
};

TEST_F(SenderTest, ARelayPushIsOnePostThatOnlyThePhoneCanOpen) {
  // The history holds a single assistant answer, so the finished text previews it with its **
  // marks stripped.
  agent->history = std::vector<model::Message>{};
  model::Message answer;
  answer.kind = "assistant";
  answer.text = "**All** tests pass";
  agent->history->push_back(answer);
  // The phone's language is ja, so its texts come out in Japanese, unlike the English of phones
  // paired without one.
  const auto ann = pair('a', "Ann's phone", relay_registration({"finished", "needsYou"}, 1), "ja");

  // The log line names the kind, the chat and the device's name, joined by a U+2192 arrow.
  auto [out, err] = send({ann}, PushKind::finished, hub::events::done(kChat, 10, nlohmann::json("end_turn")));
  EXPECT_EQ(out, "[push] finished for chat-012 \u2192 Ann's phone\n");
  EXPECT_EQ(err, "");
  auto posts = relay.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["path"], "/v1/push");
  EXPECT_EQ(posts[0]["contentType"], "application/json");
  // The body has exactly four fields: credential, urgent, collapseId and sealed. The chat, kind,
  // text and title travel only inside sealed, which open_sealed opens with this phone's push key.
  const auto body = Json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["credential"], *ann.push_credential);
  EXPECT_EQ(body["urgent"], false);
  // collapse_id is derived from the phone's key and the chat, so the expected value can be
  // computed here.
  EXPECT_EQ(body["collapseId"], collapse_id(*ann.push_key, kChat));
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(test::open_sealed(*ann.push_key, body["sealed"]),
            Json({{"chat", kChat}, {"kind", "finished"}, {"text", "完了: All tests pass"}, {"title", "Fix the parser"}}));

  // An urgent push: no collapse id.
  std::tie(out, err) = send({ann}, PushKind::needs_you, Json{{"type", "permission"}, {"title", "Run ls"}});
  // needs_you is urgent, so its body says urgent true and carries no collapse id.
  posts = relay.posts();
  ASSERT_EQ(posts.size(), 2u);
  const auto urgent = Json::parse(posts[1]["body"].get<std::string>());
  EXPECT_EQ(urgent["urgent"], true);
  EXPECT_TRUE(urgent["collapseId"].is_null());
  EXPECT_EQ(test::open_sealed(*ann.push_key, urgent["sealed"])->at("text"), "承認が必要です: Run ls");
  // The same chat for the same phone collapses to the same id every time.
  send({ann}, PushKind::finished, Json{{"type", "done"}});
  // The third post is another finished push for the same chat and phone, and it carries the same
  // collapse id as the first.
  EXPECT_EQ(Json::parse(relay.posts().at(2)["body"].get<std::string>())["collapseId"], body["collapseId"]);
}

// A 410 answer means the phone no longer takes notifications. The sender says so on standard
// output and clears every push field and kind of the stored device. A 500 answer is reported on
// standard error with its status, and Bob's stored device stays equal to what was paired.
TEST_F(SenderTest, A410ForgetsTheRegistrationAndOtherFailuresKeepIt) {
  const auto ann = pair('a', "Ann", relay_registration({"finished"}, 1));
  const auto bob = pair('b', "Bob", relay_registration({"finished"}, 2));
  relay.answer_with(410);
  auto [out, err] = send({ann}, PushKind::finished, Json{{"type", "done"}});
  EXPECT_EQ(out, "[push] Ann no longer takes notifications; forgot its registration\n");
  auto forgotten = device('a');
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(forgotten->push_env || forgotten->push_key || forgotten->push_credential || forgotten->push_token);
  EXPECT_TRUE(forgotten->push_kinds.empty());

  relay.answer_with(500);
  std::tie(out, err) = send({bob}, PushKind::finished, Json{{"type", "done"}});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[push] failed for Bob: relay 500: relay trouble\n");
  EXPECT_EQ(device('b'), bob);
}

// Each case breaks one precondition, either on the device or in TOVIX_PUSH_RELAY. The send must
// fail before any POST, with one standard-error line naming the cause and nothing on standard
// output.
TEST_F(SenderTest, FailuresAreLoggedPerPhoneAndLeaveTheRegistration) {
  struct Case {
    const char* name;
    std::function<void(state::Device&)> change;
    std::optional<std::string> relay_url;  // TOVIX_PUSH_RELAY; none: the stand-in's
    std::string error;
  };
  // An empty relay URL counts as none. Plain http to another host is refused, and so is a text
  // without a scheme. A simulator token starting with - is refused, as is a missing push_env and
  // the apns transport.
  const std::vector<Case> cases = {
      {"push key not base64", [](state::Device& d) { d.push_key = "%%%"; }, {}, "bad push key"},
      {"push key of 16 bytes", [](state::Device& d) { d.push_key = push_key(1, 16); }, {}, "bad push key length"},
      {"no credential", [](state::Device& d) { d.push_credential.reset(); }, {}, "no relay credential"},
      {"empty credential", [](state::Device& d) { d.push_credential = ""; }, {}, "no relay credential"},
      {"no push relay", {}, "", "no push relay is set (TOVIX_PUSH_RELAY holds none)"},
      {"http to another computer", {}, "http://example.com",
       "TOVIX_PUSH_RELAY must be an https address (http only on this computer): http://example.com"},
      {"not a URL", {}, "relay.example.com",
       "TOVIX_PUSH_RELAY must be an https address (http only on this computer): relay.example.com"},
      {"simulator id beginning with -", [](state::Device& d) { d.push_env = "simulator"; d.push_token = "-x"; }, {},
       "bad simulator id"},
      {"no transport", [](state::Device& d) { d.push_env.reset(); }, {}, "unknown push transport (none)"},
      {"another transport", [](state::Device& d) { d.push_env = "apns"; }, {}, "unknown push transport \"apns\""},
  };
  const auto ann = pair('a', "Ann", relay_registration({"finished"}));
  for (const auto& c : cases) {
    // Each case changes a copy of the paired device, so the store itself never changes, as the
    // check after the loop confirms.
    auto changed = ann;
    if (c.change) c.change(changed);
    // The optional guard overrides the relay variable only for this iteration and goes out of
    // scope at its end.
    std::optional<test::EnvGuard> url;
    if (c.relay_url) url.emplace(kPushRelayVariable, *c.relay_url);
    auto [out, err] = send({changed}, PushKind::finished, Json{{"type", "done"}});
    EXPECT_EQ(err, "[push] failed for Ann: " + c.error + "\n") << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
  // No case got as far as the relay.
  EXPECT_TRUE(relay.posts().empty());
  EXPECT_EQ(device('a'), ann);

  // One phone's failure doesn't stop the next.
  auto broken = ann;
  broken.push_key = "%%%";
  // The broken phone comes first and still one POST goes out, so the loop over recipients goes on
  // after a failure; the error still names the bad key.
  auto [out, err] = send({broken, ann}, PushKind::finished, Json{{"type", "done"}});
  EXPECT_EQ(relay.posts().size(), 1u);
  EXPECT_NE(err.find("bad push key"), std::string::npos);
}

TEST_F(SenderTest, PlainHttpIsAllowedOnlyOnThisComputer) {
  test::PushRelayStandIn plain(false);
  test::EnvGuard url(kPushRelayVariable, plain.url());
  const auto ann = pair('a', "Ann", relay_registration({"needsYou"}));
  auto [out, err] = send({ann}, PushKind::needs_you, Json{{"type", "permission"}});
  EXPECT_EQ(err, "");
  EXPECT_EQ(plain.posts().size(), 1u);
}

// The fake curl writes its arguments and its standard input to files and prints 200, and the
// sender reports no error for that answer. The credential must appear in the input and not in the
// arguments, while the URL is in the arguments.
TEST_F(SenderTest, TheCredentialGoesToCurlOnItsStandardInput) {
  // A curl of our own records its arguments and its input, and answers 200.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  test::write_script(bin / "curl", "echo \"$@\" > \"" + (dir.path() / "argv").string() + "\"\ncat > \"" +
                                       (dir.path() / "stdin").string() + "\"\nprintf 200");
  // The bin directory goes onto PATH for this test, so the sender's curl resolves to the script.
  test::PathGuard path(bin);
  const auto ann = pair('a', "Ann", relay_registration({"finished"}));
  auto [out, err] = send({ann}, PushKind::finished, Json{{"type", "done"}});
  EXPECT_EQ(err, "");
  const std::string argv = test::read_file(dir.path() / "argv");
  const std::string input = test::read_file(dir.path() / "stdin");
  EXPECT_EQ(argv.find(*ann.push_credential), std::string::npos) << argv;
  EXPECT_NE(argv.find(relay.url() + "/v1/push"), std::string::npos) << argv;
  EXPECT_NE(input.find(*ann.push_credential), std::string::npos) << input;
  // The content-type header also reaches curl through its standard input, as a config line.
  EXPECT_NE(input.find("header = \"content-type: application/json\""), std::string::npos) << input;
}

// A simulator registration is delivered through xcrun simctl push with a payload file, not through
// the relay.
TEST_F(SenderTest, TheSimulatorGetsAPrivatePayloadFileThroughXcrun) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = dir.path() / "xcrun";
  // Records its arguments, the payload file's mode and content; fails when told to.
  test::write_script(bin / "xcrun", "echo \"$@\" > \"" + record.string() + ".args\"\nstat -c %a \"$5\" > \"" +
                                        record.string() + ".mode\"\ncp \"$5\" \"" + record.string() +
                                        ".payload\"\nif [ -e \"" + record.string() +
                                        ".fail\" ]; then echo 'no booted device' >&2; exit 3; fi");
  test::PathGuard path(bin);
  // TMPDIR points into the test directory, so the payload file is made where its path can be
  // matched below.
  test::EnvGuard tmp("TMPDIR", (dir.path()).string());
  state::PushRegistration registration;
  registration.env = "simulator";
  registration.token = "booted";
  registration.key = push_key(5);
  registration.kinds = {"needsYou"};
  const auto sim = pair('s', "Simulator", registration);

  // No language was given when pairing, so the texts are English.
  auto [out, err] = send({sim}, PushKind::needs_you, Json{{"type", "permission"}, {"title", "Edit main.cpp"}});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "[push] needsYou for chat-012 \u2192 Simulator\n");
  const std::string args = test::read_file(record.string() + ".args");
  // The arguments are simctl push, the token, the app's bundle id and the payload path, a
  // tovix-push-*.json file directly under TMPDIR.
  const std::string prefix = "simctl push booted app.tovix.phone " + dir.path().string() + "/tovix-push-";
  EXPECT_TRUE(args.starts_with(prefix)) << args;
  EXPECT_TRUE(args.ends_with(".json\n")) << args;
  // The script recorded mode 600 while the file existed, so only its owner could read the payload.
  EXPECT_EQ(test::read_file(record.string() + ".mode"), "600\n");
  // The text from the directory up to the trailing newline is the payload path, and the file must
  // be gone once send returns.
  EXPECT_FALSE(fs::exists(args.substr(args.find(dir.path().string()), args.size() - 1 - args.find(dir.path().string()))));
  const auto payload = Json::parse(test::read_file(record.string() + ".payload"));
  // A needsYou push is time-sensitive. The simulator target key names the bundle, and the sealed
  // content sits under e instead of sealed.
  EXPECT_EQ(payload["aps"]["interruption-level"], "time-sensitive");
  EXPECT_EQ(payload["Simulator Target Bundle"], "app.tovix.phone");
  EXPECT_EQ(test::open_sealed(*sim.push_key, payload["e"]),
            Json({{"chat", kChat}, {"kind", "needsYou"}, {"text", "Needs approval: Edit main.cpp"},
                  {"title", "Fix the parser"}}));

  // With the .fail file present, the script prints to standard error and exits 3. That text
  // becomes the failure reason, and the stored device stays as paired.
  test::write_file(record.string() + ".fail", "");
  std::tie(out, err) = send({sim}, PushKind::needs_you, Json{{"type", "permission"}});
  EXPECT_EQ(err, "[push] failed for Simulator: no booted device\n");
  EXPECT_EQ(device('s'), sim);
}

// recently_pushed reserves a pair when it misses. A failed send must release that reservation, and
// only a delivered push keeps the pair held back.
TEST_F(SenderTest, OnlyADeliveredPushHoldsThePairBack) {
  const auto ann = pair('a', "Ann", relay_registration({"finished"}));
  RecentPushes recent;
  relay.answer_with(500);
  ASSERT_FALSE(recent.recently_pushed(ann.key, kChat));  // reserved as a recipient
  send({ann}, PushKind::finished, Json{{"type", "done"}}, recent);
  EXPECT_FALSE(recent.recently_pushed(ann.key, kChat)) << "a failed push must free the pair";

  relay.answer_with(200);
  send({ann}, PushKind::finished, Json{{"type", "done"}}, recent);
  // After a delivered push, the pair answers held back.
  EXPECT_TRUE(recent.recently_pushed(ann.key, kChat));
}

}  // namespace
}  // namespace tovix::push
