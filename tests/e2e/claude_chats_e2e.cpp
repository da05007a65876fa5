// The list of the phone's Claude chats as `tovix run` keeps it at start: chats
// whose transcript is gone are dropped, and a damaged list is moved aside for a
// new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ClaudeChatsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tovix_home());
    fs::create_directories(projects() / "-work-p");
    ASSERT_TRUE(relay_.ok());
  }
  fs::path tovix_home() const { return dir_.path() / "tovix"; }
  fs::path projects() const { return dir_.path() / "user/.claude/projects"; }
  fs::path list() const { return tovix_home() / "claude-phone-chats.json"; }
  // Runs the daemon until it serves, then stops it.
  void run_once() {
    tovix::test::DaemonProcess daemon(dir_.path(), {{"TOVIX_RELAYS", relay_.url()}});
    ASSERT_TRUE(daemon.wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon.out();
    EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(7)), 0) << daemon.out();
  }

  tovix::test::TempDir dir_{"tovix-e2e-claude", "/var/tmp"};
  tovix::test::RelayProcess relay_;
};

TEST_F(ClaudeChatsE2E, StartDropsChatsWhoseTranscriptsAreGone) {
  tovix::test::write_file(projects() / "-work-p/kept.jsonl", "");
  tovix::test::write_file(list(), R"({"since":7,"ids":["kept","gone"],"desktop_forks":["gone"]})");
  run_once();
  EXPECT_EQ(tovix::test::read_file(list()), R"({"since":7,"ids":["kept"]})");
}

TEST_F(ClaudeChatsE2E, DamagedListIsMovedAsideAtStart) {
  tovix::test::write_file(list(), R"({"since":7,"ids":["kept"]},)");
  run_once();
  EXPECT_EQ(tovix::test::read_file(fs::path(list()) += ".bad"), R"({"since":7,"ids":["kept"]},)");
  auto fresh = Json::parse(tovix::test::read_file(list()));
  EXPECT_EQ(fresh, Json::parse(R"({"since":0,"ids":[]})")) << "no phones paired: a list from the beginning";
}

}  // namespace
