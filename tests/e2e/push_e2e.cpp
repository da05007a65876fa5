// Pushes from `tovix run`: a Claude Code session on the Mac that starts
// waiting for the user reaches the phones that asked for "needsYouOnMac". The
// phone of `tovix client` is registered with the push relay (a stand-in on
// 127.0.0.1 that answers 410, so the daemon forgets that registration); a
// second phone is registered for the simulator, reached through an `xcrun`
// stand-in on the daemon's PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/devices.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/push_relay.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;

class PushE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_home() / ".claude" / "sessions");
    fs::create_directories(bin());
    test::write_script(bin() / "xcrun", "cp \"$5\" \"" + (dir_.path() / "simulator.json").string() + "\"");
    ASSERT_TRUE(relay_.ok());
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{
                                     {"TOVIX_RELAYS", relay_.url()},
                                     {"TOVIX_PUSH_RELAY", push_relay_.url()},
                                     {"CURL_CA_BUNDLE", test::relay_tls_files().ca},
                                     {"PATH", bin().string() + ":" + std::getenv("PATH")},
                                 });
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
  }

  fs::path tovix_home() const { return dir_.path() / "tovix"; }
  fs::path user_home() const { return dir_.path() / "user"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  test::Ran client(const std::vector<std::string>& args) const {
    auto cmd = test::tovix_command(args, tovix_home(), user_home());
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    return test::run_to_end(cmd);
  }

  test::TempDir dir_{"tovix-e2e-push", "/var/tmp"};
  test::RelayProcess relay_;
  test::PushRelayStandIn push_relay_;
  std::optional<test::DaemonProcess> daemon_;
};

TEST_F(PushE2E, AChatWaitingOnTheMacReachesTheRegisteredPhones) {
  const std::string relay_key = util::base64_encode(std::vector<std::uint8_t>(32, 0x21));
  const std::string credential = "e2e-credential-0123456789";
  auto registered = client({"client", "register_push",
                            Json{{"pushEnv", "relay"}, {"credential", credential}, {"pushKey", relay_key},
                                 {"kinds", {"needsYouOnMac"}}}
                                .dump()});
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
  EXPECT_NE(registered.out.find(R"("ok": true)"), std::string::npos) << registered.out;

  // A second phone, registered for the simulator (written as `tovix unpair`
  // would, from another process, under the devices lock).
  const std::string simulator_key = util::base64_encode(std::vector<std::uint8_t>(32, 0x33));
  {
    test::EnvGuard home("TOVIX_HOME", tovix_home().string());
    const std::string key(64, 'e');
    ASSERT_TRUE(state::add_device(key, "Simulator", std::nullopt).has_value());
    state::PushRegistration simulator;
    simulator.env = "simulator";
    simulator.token = "booted";
    simulator.key = simulator_key;
    simulator.kinds = {"needsYouOnMac"};
    ASSERT_TRUE(state::store_push_registration(key, simulator).value_or(false));
  }
  push_relay_.answer_with(410);

  // The daemon's first look at the Mac's sessions comes 15 s after its start
  // and only records what waits then; nothing in the daemon tells when it ran,
  // so the session starts waiting well after it.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  test::write_file(user_home() / ".claude" / "sessions" / (std::to_string(::getpid()) + ".json"),
                   Json{{"pid", ::getpid()}, {"sessionId", "mac-chat-1"}, {"status", "waiting"}}.dump());

  auto posts = push_relay_.wait_for_posts(1, std::chrono::seconds(45));
  ASSERT_EQ(posts.size(), 1u) << daemon_->out();
  const auto body = Json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["credential"], credential);
  EXPECT_EQ(body["urgent"], true);
  const Json expected = {{"chat", "mac-chat-1"},
                         {"kind", "needsYouOnMac"},
                         {"text", "Waiting for you on your Mac"},
                         {"title", "Tovix"}};
  EXPECT_EQ(test::open_sealed(relay_key, body["sealed"]), expected);

  // The relay answered 410: the daemon forgets that phone's registration (just
  // after its log line).
  EXPECT_TRUE(daemon_->wait_for("[push] CLI test client no longer takes notifications; forgot its registration\n"))
      << daemon_->out();
  Json devices;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    devices = Json::parse(test::read_file(tovix_home() / "devices.json"));
    if (devices.size() != 2 || !devices[0].contains("pushKey") || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0].contains("pushCredential")) << devices[0];
  EXPECT_FALSE(devices[0].contains("pushKey")) << devices[0];
  EXPECT_TRUE(devices[1].contains("pushKey")) << devices[1];

  // The simulator got the same notification through xcrun.
  EXPECT_TRUE(daemon_->wait_for("[push] needsYouOnMac for mac-chat \u2192 Simulator\n")) << daemon_->out();
  auto payload = Json::parse(test::read_file(dir_.path() / "simulator.json"), nullptr, false);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(test::open_sealed(simulator_key, payload["e"]), expected);
  EXPECT_EQ(payload["aps"]["interruption-level"], "time-sensitive");
  EXPECT_EQ(push_relay_.posts().size(), 1u) << "the forgotten registration is not sent to again";
}

}  // namespace
