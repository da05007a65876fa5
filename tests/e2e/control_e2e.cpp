// The control API of a running `tovix run`, driven as the CLI and the menu-bar app
// drive it, and the CLI subcommands that call it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/files.h"
#include "support/http.h"
#include "support/relay_process.h"
#include "support/tovix_run.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

using tovix::test::Ran;
using tovix::test::read_file;

using tovix::test::Answer;
using tovix::test::http;

// One `tovix run` daemon serves every test in the suite, so its state carries over between tests:
// Ann's phone, removed in PairingCodesAndDevices, stays removed for any test that runs after it.
class ControlE2E : public ::testing::Test {
 protected:
  // Fatal assertions here return only from this function, so control_ stays null and each test's
  // SetUp then fails with its own message instead of the run crashing.
  static void SetUpTestSuite() {
    dir_ = new tovix::test::TempDir("tovix-e2e-ctl", "/var/tmp");
    ASSERT_FALSE(dir_->path().empty());
    home_ = new fs::path(dir_->path());
    fs::create_directories(*home_ / "user");
    fs::create_directories(*home_ / "tovix");
    // Two paired phones, one with push secrets.
    std::ofstream(*home_ / "tovix" / "devices.json") << R"([
  {"key": ")" << std::string(64, 'b') << R"(", "name": "Ann's phone", "addedAt": 1, "pushEnv": "relay", "pushCredential": "cred", "pushKey": "pk", "pushKinds": []},
  {"key": ")" << std::string(64, 'c') << R"(", "name": "Bob", "addedAt": 2}
])";

    // The daemon gets the same two folders that cli() passes, so the CLI subcommands find this
    // daemon's control.json and token.
    auto cmd = tovix::test::with_test_relay(tovix::test::tovix_command({"run"}, *home_ / "tovix", *home_ / "user"));
    // Daemon logs go straight to the test's stderr, where a failed start can be read.
    cmd.stderr_mode(tovix::platform::Stdio::inherit);
    auto child = tovix::test::spawn_child(cmd);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    daemon_ = new tovix::platform::Child(std::move(*child));
    // The raw descriptor is kept so read_until can poll it, and TearDownTestSuite closes it.
    out_fd_ = daemon_->take_stdout().release();

    // Ready once the daemon says how to stop it: the relay was reached and the
    // Mac's identity is known.
    std::string seen;
    // If the deadline passes without the stop hint, setup goes on; control.json may then be
    // missing, and SetUp reports that.
    tovix::test::read_until(
        out_fd_, seen, [](const std::string& text) { return text.find("to stop.") != std::string::npos; },
        std::chrono::steady_clock::now() + std::chrono::seconds(180));  // the test build starts slowly under load
    auto text = read_file(*home_ / "tovix" / "control.json");
    // An empty read leaves control_ null, which SetUp treats as no control file.
    if (!text.empty()) control_ = new Json(Json::parse(text));
  }

  // SIGTERM first; if the wait for an exit status times out or the status tests false, the daemon
  // is killed, and then the heap objects are freed in reverse order of creation.
  static void TearDownTestSuite() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      auto status = daemon_->wait_for(std::chrono::seconds(10));
      if (!status || !*status) daemon_->kill();
      delete daemon_;
      daemon_ = nullptr;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    delete control_;
    control_ = nullptr;
    delete home_;
    home_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(control_, nullptr) << "`tovix run` wrote no control.json";
    // Each test copies the port and token out of the shared control.json.
    port_ = (*control_)["port"].get<std::uint16_t>();
    token_ = (*control_)["token"].get<std::string>();
  }

  // `extra` is taken by value, so the bearer header is put first without changing the caller's
  // list.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "Authorization: Bearer " + token_);
    return http(port_, method, target, extra, body);
  }

  // Runs a CLI subcommand against this daemon.
  Ran cli(const std::vector<std::string>& args) {
    return tovix::test::run_to_end(tovix::test::tovix_command(args, *home_ / "tovix", *home_ / "user"));
  }

  static tovix::test::TempDir* dir_;
  static fs::path* home_;
  static tovix::platform::Child* daemon_;
  static int out_fd_;
  static Json* control_;
  std::uint16_t port_ = 0;
  std::string token_;
};

tovix::test::TempDir* ControlE2E::dir_ = nullptr;
fs::path* ControlE2E::home_ = nullptr;
tovix::platform::Child* ControlE2E::daemon_ = nullptr;
int ControlE2E::out_fd_ = -1;
Json* ControlE2E::control_ = nullptr;

TEST_F(ControlE2E, ControlFileAndStatus) {
  std::string text = read_file(*home_ / "tovix" / "control.json");
  // The exact bytes are checked: compact JSON with pid, port and token in that order.
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(daemon_->pid()) + R"(,"port":)" + std::to_string(port_) +
                      R"(,"token":")" + token_ + R"("})");
  // The token may contain only lowercase hex digits.
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto s = call("GET", "/status");
  ASSERT_EQ(s.status, 200);
  auto status = Json::parse(s.body);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  // nlohmann's default object sorts its keys, so this checks which keys are present; the byte
  // comparison on the next line checks their order and compactness in the daemon's own output.
  EXPECT_EQ(keys, (std::vector<std::string>{"agentsChecking", "busy", "checks", "connectedPhones", "devices", "mac",
                                            "macName", "relay", "relayChoice", "relayCustom", "relayCustomKey",
                                            "relayFallback", "relayOurs", "relayStatus", "running", "version"}));
  EXPECT_EQ(s.body, status.dump());  // compact, every object's keys in byte order
  ASSERT_EQ(status["devices"].size(), 2u);
  EXPECT_EQ(status["devices"][0]["name"], "Ann's phone");
  // Push secrets stored in devices.json are never echoed in the status.
  EXPECT_FALSE(status["devices"][0].contains("pushKey"));
  EXPECT_FALSE(status["devices"][0].contains("pushCredential"));
  // No phone has connected to this daemon, so each device reports false.
  EXPECT_EQ(status["devices"][0]["connected"], false);

  // The entity tag round trip.
  auto tag = s.header("ETag");
  ASSERT_TRUE(tag.has_value());
  // A matching tag gives 304 with an empty body, while the same tag with a weak "W/" prefix does
  // not match and returns the full 200.
  auto again = call("GET", "/status", "", {"If-None-Match: " + *tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(call("GET", "/status", "", {"If-None-Match: W/" + *tag}).status, 200);
}

TEST_F(ControlE2E, TokenIsRequired) {
  // The four cases each give 401 with an empty body: no header, a lowercase scheme, two spaces
  // after the scheme, and a wrong token placed ahead of a right one.
  for (std::vector<std::string> headers : std::vector<std::vector<std::string>>{
           {}, {"Authorization: bearer " + token_}, {"Authorization: Bearer  " + token_},
           {"Authorization: Bearer wrong", "Authorization: Bearer " + token_}}) {
    auto a = http(port_, "GET", "/status", headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "");
  }
  // No token is sent here, so an unknown path answers 404 and an oversized body answers 413 before
  // any token check.
  EXPECT_EQ(http(port_, "GET", "/nothing", {}).status, 404);
  // 3 * 1024 * 1024 = 3,145,728 bytes.
  EXPECT_EQ(http(port_, "POST", "/relay/automatic", {}, std::string(3 * 1024 * 1024, ' ')).status, 413);
}

TEST_F(ControlE2E, PairingCodesAndDevices) {
  auto made = call("POST", "/pair");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string code = Json::parse(made.body)["code"];
  EXPECT_EQ(call("GET", "/pair/" + code).body, R"({"live":true})");
  EXPECT_EQ(call("DELETE", "/pair/" + code).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/pair/" + code).body, R"({"live":false})");

  // The name is percent-encoded: %27 and %20 stand for the apostrophe and the space in "Ann's
  // phone".
  auto removed = call("DELETE", "/devices/Ann%27s%20phone");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true,"removed":"Ann's phone"})");
  auto again = call("DELETE", "/devices/Ann%27s%20phone");
  // Deleting the same device again returns 404 with a plain-text message instead of JSON.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no paired phone matches Ann's phone");
  // Only Bob remains.
  EXPECT_EQ(Json::parse(call("GET", "/status").body)["devices"].size(), 1u);
}

TEST_F(ControlE2E, RelayAgentAndLaunchRoutes) {
  // Only the body is checked here, not the status.
  EXPECT_EQ(call("POST", "/relay/Custom").body, R"({"error":"unknown relay choice Custom"})");
  auto relay = call("POST", "/relay/automatic");
  // The outcome of an automatic relay switch is not checked, only that the route answered with a
  // status and that status is not 404.
  EXPECT_NE(relay.status, 0);
  EXPECT_NE(relay.status, 404);

  EXPECT_EQ(call("GET", "/agents/custom").body, R"({"agents":[]})");
  auto bad = call("POST", "/agents/custom", "{}");
  EXPECT_EQ(bad.status, 400);
  // An empty JSON object is rejected at the input step.
  EXPECT_EQ(bad.body, R"({"error":{"code":"badRequest","step":"input"}})");
  auto unknown = call("DELETE", "/agents/custom/nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"code":"unknownAgent","step":"input"}})");
  EXPECT_EQ(call("GET", "/agents/claude/launch").body, R"({"launch":null})");
  // Clearing a launch returns ok even when none was set.
  EXPECT_EQ(call("DELETE", "/agents/claude/launch").body, R"({"ok":true})");
  EXPECT_EQ(call("POST", "/agents/recheck?user=1").body, R"({"ok":true})");
}

// Each subcommand finds the running daemon through the shared home folders; the output is checked
// for fixed phrases only.
TEST_F(ControlE2E, CliSubcommands) {
  auto relay = cli({"relay"});
  EXPECT_EQ(relay.status, 0) << relay.err;
  EXPECT_NE(relay.out.find("Home relay: "), std::string::npos) << relay.out;

  auto doctor = cli({"doctor"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_NE(doctor.out.find("ok       daemon: running as "), std::string::npos) << doctor.out;

  auto pair = cli({"pair"});
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_NE(pair.out.find("Scan this with Tovix on your iPhone"), std::string::npos);
  EXPECT_NE(pair.out.find("tovix://pair?v=1&mac="), std::string::npos) << pair.out;
}

}  // namespace
