// Opening a chat in an agent's app: `open -g` through the stand-in `open`, then
// the app's checks and the waits after them, on a clock of the test's own.
#include "agents/open_in_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/runtime.h"
#include "support/agent_programs.h"
#include "support/files.h"

namespace tovix::agents {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// The test's clock: each wait is noted and passes at once.
runtime::Task<void> note_wait(std::shared_ptr<std::vector<Duration>> waits, Duration d) {
  waits->push_back(d);
  co_return;
}

class OpenInAppWaits : public ::testing::Test {
 protected:
  OpenInAppWaits()
      : open_(test::install_agent_program(dir_.path() / "bin", "open")),
        path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {}

  struct Run {
    bool opened = false;
    int checks = 0;
    std::vector<Duration> waits;
  };
  // Runs with the default limits; the app takes the chat at check `taken_at`
  // (1 for the first; 0: never).
  Run open_chat(int taken_at) {
    Run run;
    auto waits = std::make_shared<std::vector<Duration>>();
    auto checks = std::make_shared<int>(0);
    OpenInAppLimits limits;
    limits.wait = [waits](Duration d) { return note_wait(waits, d); };
    auto taken = [checks, taken_at] { return ++*checks == taken_at; };
    run.opened = rt_.block_on(open_in_app_and_wait("app://chat/1", taken, limits));
    run.checks = *checks;
    run.waits = *waits;
    return run;
  }

  test::TempDir dir_{"tovix-open-in-app"};
  std::filesystem::path open_;
  test::EnvGuard path_;
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 1}};
};

TEST_F(OpenInAppWaits, TheAppHasTenSecondsInTwentyChecks) {
  struct Case {
    const char* name;
    int taken_at;
    bool opened;
    int checks;
    int waits;
  };
  const std::vector<Case> cases = {
      {"never taken: 20 checks, each followed by its wait", 0, false, 20, 20},
      {"taken at the first check", 1, true, 1, 0},
      {"taken at the last check", 20, true, 20, 19},
  };
  for (const auto& c : cases) {
    const Run run = open_chat(c.taken_at);
    EXPECT_EQ(run.opened, c.opened) << c.name;
    EXPECT_EQ(run.checks, c.checks) << c.name;
    EXPECT_EQ(run.waits, std::vector<Duration>(static_cast<std::size_t>(c.waits), 500ms)) << c.name;
  }
  EXPECT_EQ(test::read_file(open_.string() + ".calls"), "-g app://chat/1\n-g app://chat/1\n-g app://chat/1\n");

  // `open` failing: no check, no wait.
  test::write_file(open_.string() + ".exit", "1");
  const Run failed = open_chat(1);
  EXPECT_FALSE(failed.opened);
  EXPECT_EQ(failed.checks, 0);
  EXPECT_TRUE(failed.waits.empty());
}

}  // namespace
}  // namespace tovix::agents
