// `tovix run` from start to stop: the relay wait, the status block, control.json,
// the relay state of GET /status, and the stop on Ctrl+C and SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/http.h"
#include "support/relay_process.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// GET with the bearer token; the status (0 when unreachable) and body.
std::pair<int, std::string> http_get(std::uint16_t port, const std::string& target, const std::string& token) {
  // Sends the token as an Authorization bearer header and keeps only the status and body of the
  // reply.
  auto a = tovix::test::http(port, "GET", target, {"Authorization: Bearer " + token});
  return {a.status, a.body};
}

// True only for exactly count lowercase hex characters; uppercase fails, so the checks below also
// pin the case of printed ids and tokens.
bool is_hex(const std::string& text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

// The lines after their time stamps ("YYYY-MM-DD HH:MM:SS ").
std::vector<std::string> unstamped_lines(const std::string& out) {
  // Each 'd' must be a digit and every other character must match exactly, so "2025-03-01 10:00:01
  // " passes while "2025-3-01 ..." fails where the digit is missing.
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  auto stamped = [&](const std::string& line) {
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // Every output line is expected to be stamped; a failing line is reported but kept whole so
    // the later checks still run.
    EXPECT_TRUE(stamped(line)) << line;
    // Only a stamped line loses its first 20 characters, so has_line compares the message text
    // alone.
    lines.push_back(stamped(line) ? line.substr(shape.size()) : line);
    // Stepping past the newline means a trailing "\n" ends the loop instead of adding an empty
    // last line.
    start = end + 1;
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using Daemon = tovix::test::DaemonProcess;

// Each test gets its own temporary directory under /var/tmp with "user" and "tovix" folders; the
// daemon runs on that directory and the tests read its files from "tovix".
class ServeE2E : public ::testing::Test {
 protected:
  ServeE2E() {
    fs::create_directories(dir_.path() / "user");
    fs::create_directories(dir_.path() / "tovix");
  }
  fs::path tovix_home() const { return dir_.path() / "tovix"; }
  // Empty text gives a null Json instead of a parse error, so callers can check is_object().
  Json control_file() const {
    auto text = tovix::test::read_file(tovix_home() / "control.json");
    return text.empty() ? Json() : Json::parse(text);
  }

  tovix::test::TempDir dir_{"tovix-e2e-serve", "/var/tmp"};
};

TEST_F(ServeE2E, ServesThroughTheRelayAndStopsOnCtrlC) {
  tovix::test::RelayProcess relay;
  ASSERT_TRUE(relay.ok());
  // Two paired devices with 64-character keys; the second name holds a newline followed by text
  // shaped like a stamped line, to check the daemon escapes it instead of printing a forged log
  // line.
  std::ofstream(tovix_home() / "devices.json") << R"([
  {"key": ")" << std::string(64, 'b') << R"(", "name": "Ann's phone", "addedAt": 1},
  {"key": ")" << std::string(64, 'c') << R"(", "name": "Bob\n2026-01-01 00:00:00 forged", "addedAt": 2}
])";
  // A dead daemon's file is overwritten.
  tovix::test::write_file(tovix_home() / "control.json", R"({"pid":1,"port":1,"token":"old"})");

  std::string first_token;
  {
    // The block scopes the first daemon so it is gone before the second one starts on the same
    // home.
    Daemon d(dir_.path(), {{"TOVIX_RELAYS", relay.url()}});
    ASSERT_TRUE(d.wait_for("Waiting for connections. Ctrl+C to stop.\n")) << d.out();
    auto lines = unstamped_lines(d.out());
    EXPECT_TRUE(has_line(lines, "Relays: " + relay.url())) << d.out();
    EXPECT_TRUE(has_line(lines, "Connecting to the relay...")) << d.out();
    EXPECT_TRUE(has_line(lines, "Relay: " + relay.url())) << d.out();
    // A phone's name is escaped: it can't start a line of its own.
    EXPECT_TRUE(has_line(lines, "Paired phones: Ann's phone, Bob\\n2026-01-01 00:00:00 forged")) << d.out();
    // With a working relay none of the lost, unreachable or delayed-reach messages may appear.
    EXPECT_EQ(d.out().find("Lost the relay"), std::string::npos);
    EXPECT_EQ(d.out().find("Can't reach"), std::string::npos);
    EXPECT_EQ(d.out().find("Reached the relay"), std::string::npos);
    std::string all = d.out();
    bool has_id = false;
    // Only the last "Endpoint id: " line decides; its text after the 13-character prefix must be
    // 64 lowercase hex characters.
    for (const auto& l : lines) {
      if (l.starts_with("Endpoint id: ")) has_id = is_hex(l.substr(13), 64);
    }
    EXPECT_TRUE(has_id) << all;
    // Pins the order of the status block: the Mac line, then the endpoint id, then the relay line.
    auto mac_at = all.find("Mac: ");
    EXPECT_TRUE(mac_at != std::string::npos && mac_at < all.find("Endpoint id: ") &&
                all.find("Endpoint id: ") < all.find("Relay: " + relay.url()));

    // One line of compact JSON: exactly "pid", "port" and "token", in that order.
    auto text = tovix::test::read_file(tovix_home() / "control.json");
    auto control = nlohmann::ordered_json::parse(text);
    // Exactly three keys; any extra key fails here.
    ASSERT_EQ(control.size(), 3u) << text;
    first_token = control["token"].get<std::string>();
    EXPECT_TRUE(is_hex(first_token, 32)) << text;
    auto port = control["port"].get<std::uint16_t>();
    // Rebuilt from the parsed values, so any whitespace, extra key or other key order makes the
    // text differ.
    EXPECT_EQ(text, "{\"pid\":" + std::to_string(control["pid"].get<long>()) + ",\"port\":" +
                        std::to_string(port) + ",\"token\":\"" + first_token + "\"}");

    auto [status, body] = http_get(port, "/status", first_token);
    ASSERT_EQ(status, 200) << body;
    auto answer = Json::parse(body);
    EXPECT_EQ(answer["relayStatus"], "online");
    EXPECT_EQ(answer["relay"], relay.url());
    EXPECT_EQ(answer["relayChoice"], nullptr);  // TOVIX_RELAYS decides
    EXPECT_EQ(answer["relayOurs"], true);        // a relay named there counts as our own

    // SIGINT must end the process with status 0 inside the 7 s allowance, and control.json must be
    // gone afterwards.
    auto started = Clock::now();
    EXPECT_EQ(d.stop(SIGINT, std::chrono::seconds(7)), 0) << d.out();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(7));
    EXPECT_TRUE(has_line(unstamped_lines(d.out()), "Stopping\u2026")) << d.out();
    EXPECT_FALSE(fs::exists(tovix_home() / "control.json"));
  }

  // The next start draws a new token; no phones now.
  fs::remove(tovix_home() / "devices.json");
  // A second start with no devices.json must print the no-phones hint and write a token different
  // from the first run's.
  Daemon d(dir_.path(), {{"TOVIX_RELAYS", relay.url()}});
  ASSERT_TRUE(d.wait_for("Waiting for connections. Ctrl+C to stop.\n")) << d.out();
  EXPECT_TRUE(has_line(unstamped_lines(d.out()), "Paired phones: none (run `tovix pair`)")) << d.out();
  auto control = control_file();
  ASSERT_TRUE(control.is_object());
  EXPECT_NE(control["token"], first_token);
  // SIGTERM ends this run the same way SIGINT ended the first.
  EXPECT_EQ(d.stop(SIGTERM, std::chrono::seconds(7)), 0) << d.out();
  EXPECT_FALSE(fs::exists(tovix_home() / "control.json"));
}

// With only a dead relay and an empty fallback, the daemon keeps trying: /status says connecting
// at first and unreachable once the 15 s warning is printed.
TEST_F(ServeE2E, WarnsAfterFifteenSecondsWithoutARelayAndStopsOnSigterm) {
  // Nothing listens at port 1, and no own relay to fall back to.
  Daemon d(dir_.path(), {{"TOVIX_RELAYS", "https://127.0.0.1:1/"}, {"TOVIX_FALLBACK_RELAY", ""}});
  // control.json is written while the relay is still being sought, so /status answers before any
  // relay connection exists.
  ASSERT_TRUE(d.wait_for("Connecting to the relay...\n")) << d.out();
  ASSERT_TRUE(control_file().is_object());
  auto port = static_cast<std::uint16_t>(control_file()["port"].get<int>());
  auto token = control_file()["token"].get<std::string>();
  auto [status, body] = http_get(port, "/status", token);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(Json::parse(body)["relayStatus"], "connecting");

  // 40 s leaves room above the 15 s warning for a loaded machine.
  ASSERT_TRUE(d.wait_for("still trying.\n", std::chrono::seconds(40))) << d.out();
  EXPECT_TRUE(has_line(unstamped_lines(d.out()), "Can't reach the relay after 15 s; still trying.")) << d.out();
  auto [status2, body2] = http_get(port, "/status", token);
  ASSERT_EQ(status2, 200);
  EXPECT_EQ(Json::parse(body2)["relayStatus"], "unreachable");

  EXPECT_EQ(d.stop(SIGTERM, std::chrono::seconds(7)), 0) << d.out();
  auto lines = unstamped_lines(d.out());
  EXPECT_TRUE(has_line(lines, "Stopping\u2026")) << d.out();
  // The status block is printed only after a relay is reached, so without one no "Mac: " line
  // appears.
  EXPECT_EQ(d.out().find("Mac: "), std::string::npos);  // no status block
  // Searching again from just past the first match proves the warning was printed only once.
  EXPECT_EQ(d.out().find("Can't reach", d.out().find("Can't reach") + 1), std::string::npos);
  EXPECT_FALSE(fs::exists(tovix_home() / "control.json"));
}

// The stop arrives right after "Relays: " appears, during start-up; the run must still end with
// status 0, print "Stopping…" and remove control.json.
TEST_F(ServeE2E, SigtermDuringTheStartIsKeptUntilTheRelayWait) {
  Daemon d(dir_.path(), {{"TOVIX_RELAYS", "https://127.0.0.1:1/"}, {"TOVIX_FALLBACK_RELAY", ""}});
  // SIGTERM is caught before the first line; it is heeded once the wait begins.
  ASSERT_TRUE(d.wait_for("Relays: ")) << d.out();
  EXPECT_EQ(d.stop(SIGTERM, std::chrono::seconds(7)), 0) << d.out();
  auto lines = unstamped_lines(d.out());
  EXPECT_TRUE(has_line(lines, "Stopping\u2026")) << d.out();
  EXPECT_FALSE(fs::exists(tovix_home() / "control.json"));
}

// With the listed relay dead and a local fallback given, the daemon switches to the fallback for
// this run after about 15 s.
TEST_F(ServeE2E, FallsBackToTheOwnRelayAfterFifteenSeconds) {
  tovix::test::RelayProcess own;
  ASSERT_TRUE(own.ok());
  Daemon d(dir_.path(), {{"TOVIX_RELAYS", "https://127.0.0.1:1/"}, {"TOVIX_FALLBACK_RELAY", own.url()}});
  ASSERT_TRUE(d.wait_for("Waiting for connections. Ctrl+C to stop.\n", std::chrono::seconds(40))) << d.out();
  auto lines = unstamped_lines(d.out());
  EXPECT_TRUE(has_line(lines, "Fallback relay: " + own.url())) << d.out();
  EXPECT_TRUE(has_line(lines, "k7's relays not reached after 15 s; using only " + own.url() + " for this run"))
      << d.out();
  // The elapsed time is reported in whole seconds and may read 15 or 16 on a loaded machine, so
  // both are accepted.
  bool reached = has_line(lines, "Reached the relay after 15 s.") || has_line(lines, "Reached the relay after 16 s.");
  EXPECT_TRUE(reached) << d.out();
  EXPECT_TRUE(has_line(lines, "Relay: " + own.url())) << d.out();
  EXPECT_EQ(d.out().find("Can't reach"), std::string::npos);

  // The own relay carried this run: the next start adds it beside the others.
  auto state = Json::parse(tovix::test::read_file(tovix_home() / "relay.json"));
  EXPECT_EQ(state["useOurs"], true);
  auto control = control_file();
  auto [status, body] = http_get(static_cast<std::uint16_t>(control["port"].get<int>()), "/status",
                                 control["token"].get<std::string>());
  ASSERT_EQ(status, 200);
  auto answer = Json::parse(body);
  EXPECT_EQ(answer["relayStatus"], "online");
  // /status gives the reason for the fallback as the code "k7Unreachable".
  EXPECT_EQ(answer["relayFallback"]["reason"], "k7Unreachable");
  EXPECT_EQ(d.stop(SIGINT, std::chrono::seconds(7)), 0) << d.out();
}

}  // namespace
