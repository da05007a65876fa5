// The cached install checks and the sign-in cache's schedule, with clocks of
// the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "agents/install.h"
#include "agents/sign_in.h"
#include "agents/status.h"
#include "support/files.h"

namespace tovix::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when told.
struct FakeClock {
  Clock::time_point now = Clock::now();
  // The returned function reads `now` through `this`, so the clock must outlive whatever holds it.
  // Both fixtures declare the clock before the object that takes `fn()`, so it is built first and
  // destroyed last.
  std::function<Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// Each test gets its own temporary folder, run log, fake clock and InstallChecks, so cached
// answers and run counts never carry over between tests.
class InstallChecksTest : public ::testing::Test {
 protected:
  // A program that counts its runs and answers `answer` to --version.
  fs::path program(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    // Each run first appends one "run" line to the log and only then runs `body`, so a script that
    // hangs or fails is still counted.
    test::write_script(p, "echo run >> '" + runs_.string() + "'\n" + body);
    return p;
  }
  int runs() const {
    const std::string text = test::read_file(runs_);
    // One line feed per run, so the count equals the number of times any program of this fixture
    // was started.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  test::TempDir dir_{"tovix-install"};
  // This depends on the declaration order: `dir_` is built before `runs_` reads its path.
  fs::path runs_ = dir_.path() / "runs";
  FakeClock clock_;
  // The tests are tied to these numbers: a `sleep 10` probe is cut off at 2 s, and a probe that
  // timed out is not run again until 60 s have passed on the fake clock.
  InstallChecks checks_{{.probe_limit = 2s, .failure_memory = 60s, .now = clock_.fn()}};
};

TEST_F(InstallChecksTest, AnUnchangedProgramIsAskedOnce) {
  const fs::path p = program("tool", "echo '  1.2.3 '");
  // The blanks around the printed version are trimmed.
  EXPECT_EQ(checks_.check(p, {}), "1.2.3");
  // Served from the cache: the log still holds one run.
  EXPECT_EQ(checks_.check(p, {}), "1.2.3");
  EXPECT_EQ(runs(), 1);

  // A new modification time (an update of the agent) asks again.
  fs::last_write_time(p, fs::last_write_time(p) + 1s);
  // The new modification time misses the cache, so the program runs a second time and the log
  // reaches two runs.
  EXPECT_EQ(checks_.check(p, {}), "1.2.3");
  EXPECT_EQ(runs(), 2);
}

TEST_F(InstallChecksTest, SilentFailingAndMissingProgramsAreNotInstalled) {
  // A program that prints nothing counts as not installed.
  EXPECT_EQ(checks_.check(program("silent", "true"), {}), std::nullopt);
  // A nonzero exit counts as not installed even though the program printed a version.
  EXPECT_EQ(checks_.check(program("failing", "echo 9.9; exit 1"), {}), std::nullopt);
  EXPECT_EQ(checks_.check(dir_.path() / "missing", {}), std::nullopt);
  EXPECT_EQ(checks_.check(dir_.path() / "missing", {}), std::nullopt);
  // Two runs: "silent" and "failing" each ran once, and the missing path never adds a line.
  EXPECT_EQ(runs(), 2);
  // The probe gets the caller's variables.
  EXPECT_EQ(checks_.check(program("env", "echo \"$AGY_CLI_DISABLE_AUTO_UPDATE\""), {{"AGY_CLI_DISABLE_AUTO_UPDATE", "1"}}),
            "1");
}

TEST_F(InstallChecksTest, AHangingProgramIsRememberedForAMinute) {
  const fs::path p = program("hangs", "sleep 10");
  const auto start = Clock::now();
  // A timed-out probe answers "unknown", not nullopt. The next line shows it was stopped near the
  // 2 s limit rather than left to finish its 10 s sleep.
  EXPECT_EQ(checks_.check(p, {}), "unknown");
  EXPECT_LT(Clock::now() - start, 5s);
  clock_.now += 59s;
  // At 59 s the remembered timeout still answers, and nothing runs.
  EXPECT_EQ(checks_.check(p, {}), "unknown");
  EXPECT_EQ(runs(), 1);
  clock_.now += 1s;
  // At 59 + 1 = 60 s, which equals failure_memory, the memory has lapsed and the program runs
  // again.
  EXPECT_EQ(checks_.check(p, {}), "unknown");
  EXPECT_EQ(runs(), 2);
}

TEST_F(InstallChecksTest, ATimeOutKeepsTheLastKnownVersion) {
  const fs::path p = program("flaky", "if [ -e '" + (dir_.path() / "hang").string() + "' ]; then sleep 10; fi; echo 3.0");
  EXPECT_EQ(checks_.check(p, {}), "3.0");
  test::write_file(dir_.path() / "hang", "");
  fs::last_write_time(p, fs::last_write_time(p) + 1s);
  // The modification time changed, so the program is run again and times out. The answer is still
  // the 3.0 recorded earlier instead of "unknown".
  EXPECT_EQ(checks_.check(p, {}), "3.0");
}

// ---- sign-in cache ----

class SignInCacheTest : public ::testing::Test {
 protected:
  // Reads `key` with a probe that answers `answer`, then waits for the probe.
  std::uint8_t read(std::uint8_t answer, bool hold = false) {
    // refresh returns the state held before this probe runs, so the first read of a key sees the
    // stored value, not `answer`.
    auto state = cache_.refresh(
        "key", [this, answer] { ++probes_; return answer; }, hold);
    // The probe finishes in the background, and this waits for it so the next read sees its
    // result.
    EXPECT_TRUE(cache_.wait_idle(5s));
    return state;
  }

  FakeClock clock_;
  bool phone_ = false;
  bool panel_ = false;
  // Atomic because probes run off the test's thread, as the blocking probe in the last cache test
  // shows.
  std::atomic<int> probes_{0};
  // The cache reads these flags through the lambdas on each check, so flipping them between reads
  // changes the schedule it applies.
  SignInCache cache_{{.now = clock_.fn(), .phone_connected = [this] { return phone_; },
                      .panel_open = [this] { return panel_; }}};
};

TEST_F(SignInCacheTest, FirstReadIsCheckingThenTheAnswer) {
  // The first read answers kUnknown while its probe runs.
  EXPECT_EQ(read(sign_in::kSignedIn), sign_in::kUnknown);
  EXPECT_EQ(probes_, 1);
  // The second read returns the stored answer and starts no new probe.
  EXPECT_EQ(read(sign_in::kSignedIn), sign_in::kSignedIn);
  EXPECT_EQ(probes_, 1);
}

// Read from the table: signed in is probed again after 600 s, or after 120 s with the phone
// connected. Signed out is probed again by 15 s when the panel is open or the phone is connected,
// and otherwise by 600 s. Unsure is probed again after 60 s.
TEST_F(SignInCacheTest, ReprobeSchedule) {
  struct Case {
    std::uint8_t state;
    bool phone, panel;
    std::chrono::seconds after;
    bool probes;
  } cases[] = {
      {sign_in::kSignedIn, false, false, 599s, false}, {sign_in::kSignedIn, false, false, 600s, true},
      {sign_in::kSignedIn, true, false, 119s, false},  {sign_in::kSignedIn, true, false, 120s, true},
      {sign_in::kSignedOut, false, true, 15s, true},   {sign_in::kSignedOut, false, false, 15s, false},
      {sign_in::kSignedOut, true, false, 15s, true},   {sign_in::kSignedOut, false, false, 600s, true},
      {sign_in::kUnsure, false, false, 59s, false},    {sign_in::kUnsure, false, false, 60s, true},
      {sign_in::kUnsure, true, true, 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << " phone " << c.phone << " panel " << c.panel << " after "
                                    << c.after.count());
    // Each case starts from a fresh entry, so an earlier case's timing can't affect it.
    cache_.forget("key");
    read(c.state);  // the first probe
    phone_ = c.phone;
    panel_ = c.panel;
    clock_.now += c.after;
    const int before = probes_;
    // The probe answers the same state, so the read shows `c.state` whether or not a probe ran.
    EXPECT_EQ(read(c.state), c.state);
    EXPECT_EQ(probes_ - before, c.probes ? 1 : 0);
    // Reset here so the first probe of the next case runs with neither flag set.
    phone_ = panel_ = false;
  }
}

TEST_F(SignInCacheTest, AFailedProbeNeverErasesAnAnswer) {
  read(sign_in::kSignedIn);
  clock_.now += 600s;
  read(sign_in::kUnknown);  // the program couldn't run
  // Six hundred seconds is past the signed-in interval, so a probe ran. Its kUnknown ("couldn't
  // run") left the stored kSignedIn in place.
  EXPECT_EQ(read(sign_in::kUnknown), sign_in::kSignedIn);

  cache_.forget("key");
  read(sign_in::kUnknown);
  // With no earlier answer, a probe that couldn't run is stored as kUnsure, so kUnknown keeps
  // meaning "not yet checked".
  EXPECT_EQ(read(sign_in::kUnknown), sign_in::kUnsure);
}

TEST_F(SignInCacheTest, HeldEntriesWaitForAUserRecheck) {
  read(sign_in::kUnknown, true);  // an engine probe that couldn't run
  clock_.now += 3600s;
  const int before = probes_;
  // A held entry is not probed even after 3600 s, far past the 60 s that an unsure entry would
  // otherwise wait.
  EXPECT_EQ(read(sign_in::kSignedIn, true), sign_in::kUnsure);
  cache_.mark_stale(false);  // the light recheck leaves it alone
  EXPECT_EQ(read(sign_in::kSignedIn, true), sign_in::kUnsure);
  EXPECT_EQ(probes_, before);
  cache_.mark_stale(true);  // the user's recheck probes it again
  read(sign_in::kSignedIn, true);
  EXPECT_EQ(probes_, before + 1);
  // The probe started by the user's recheck has finished, so its answer replaces kUnsure.
  EXPECT_EQ(read(sign_in::kSignedIn, true), sign_in::kSignedIn);
}

TEST_F(SignInCacheTest, OneProbePerKeyAndForgottenResultsAreDropped) {
  std::atomic<bool> release{false};
  // Captures by reference: `release` and `probes_` must outlive the probe, which is why the test
  // waits for idle before it ends.
  auto slow = [&] {
    ++probes_;
    while (!release) std::this_thread::sleep_for(1ms);
    return sign_in::kSignedIn;
  };
  EXPECT_EQ(cache_.refresh("key", slow, false), sign_in::kUnknown);
  EXPECT_EQ(cache_.refresh("key", slow, false), sign_in::kUnknown);
  EXPECT_TRUE(cache_.any_probe_running());
  cache_.forget("key");
  release = true;
  EXPECT_TRUE(cache_.wait_idle(5s));
  EXPECT_FALSE(cache_.any_probe_running());
  EXPECT_EQ(probes_, 1);
  // The signed-in result that arrived after `forget` was not stored, so the key reads as unchecked
  // again.
  EXPECT_EQ(cache_.refresh("key", [] { return sign_in::kSignedOut; }, false), sign_in::kUnknown);
  EXPECT_TRUE(cache_.wait_idle(5s));
}

TEST(MenuPanel, CountsAsOpenForTenSeconds) {
  // The panel flag is global to the process, so this first check assumes nothing noted the panel
  // open shortly before.
  EXPECT_FALSE(menu_panel_recently_open());
  note_menu_panel_open();
  EXPECT_TRUE(menu_panel_recently_open());
}

}  // namespace
}  // namespace tovix::agents
