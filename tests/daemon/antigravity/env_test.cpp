// The environment of `agy` children: the allowed variables, the login shell's
// capture and its cache.
#include "antigravity/env.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/process.h"
#include "support/files.h"
#include "support/process_ends.h"
#include "util/number.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pairs = EnvPairs;

// The lengths are given so the NUL bytes at each end are kept; construction from a plain C string
// would stop at the first one.
const std::string kStart{"\0tovix-env\0", 11};
const std::string kEnd{"\0tovix-end\0", 11};

Pairs sorted(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(AgyEnv, AllowedNames) {
  // The listed names match exactly, and any name starting with "AGY_LLM_GATEWAY_", even the bare
  // prefix, is allowed.
  for (const char* name : {"AGY_ADC_AUTH", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT",
                           "GOOGLE_CLOUD_LOCATION", "GOOGLE_GEMINI_BASE_URL", "GOOGLE_APPLICATION_CREDENTIALS",
                           "AGY_LLM_GATEWAY_", "AGY_LLM_GATEWAY_URL"}) {
    EXPECT_TRUE(antigravity_env_allowed(name)) << name;
  }
  // The prefix without its underscore, a lowercase name, a longer name and the empty name are
  // refused.
  for (const char* name : {"AGY_LLM_GATEWAY", "agy_adc_auth", "PATH", "GEMINI_API_KEY2", ""}) {
    EXPECT_FALSE(antigravity_env_allowed(name)) << name;
  }
  EXPECT_TRUE(login_pair_allowed("GOOGLE_API_KEY", "k"));
  EXPECT_FALSE(login_pair_allowed("GOOGLE_API_KEY", "")) << "an empty login value is dropped";
}

TEST(AgyEnv, TheShellToAsk) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/bin/zsh"}, {"", "/bin/zsh"}, {"bash", "/bin/zsh"}, {"/usr/bin/fish", "/usr/bin/fish"}};
  for (const auto& [shell, expected] : cases) {
    test::EnvGuard guard("SHELL", shell);
    EXPECT_EQ(login_shell_path(), fs::path(expected)) << shell.value_or("(unset)");
  }
}

TEST(AgyEnv, CapturedOutput) {
  // A value may hold '=', an empty value is dropped, PATH is not an allowed name, the value with
  // byte 0xff is dropped, and an entry with no '=' is ignored.
  const std::string entries = std::string("GEMINI_API_KEY=a=b") + '\0' + "GOOGLE_API_KEY=" + '\0' + "PATH=/bin" + '\0' +
                              "AGY_ADC_AUTH=\xff" + '\0' + "no equals sign" + '\0' + "AGY_LLM_GATEWAY_X=1" + '\0';
  struct Case {
    const char* name;
    std::string output;
    Pairs expected;
  };
  // Only bytes after the start marker count, so the noisy key before it is ignored; with no end
  // marker the entries run to the end and a cut last entry without '=' is dropped; with no start
  // marker nothing is read.
  const std::vector<Case> cases = {
      {"startup noise before the marker", "Welcome!\nGEMINI_API_KEY=noise\n" + kStart + entries + kEnd + "after",
       {{"GEMINI_API_KEY", "a=b"}, {"AGY_LLM_GATEWAY_X", "1"}}},
      {"no end marker: to the end", kStart + "GOOGLE_CLOUD_PROJECT=p" + '\0' + "GOOGLE_CLOUD_LOC",
       {{"GOOGLE_CLOUD_PROJECT", "p"}}},
      {"no start marker", "GEMINI_API_KEY=x" + std::string(1, '\0') + kEnd, {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_login_environment(c.output), c.expected) << c.name;
}

class LoginShell : public ::testing::Test {
 protected:
  fs::path shell(const std::string& body) {
    // Each call writes a new numbered script, so earlier ones stay untouched.
    const fs::path path = dir_.path() / ("shell" + std::to_string(++count_));
    test::write_script(path, body);
    return path;
  }
  test::TempDir dir_{"tovix-agy-shell", "/var/tmp"};
  int count_ = 0;
};

TEST_F(LoginShell, RunsTheCommandInALoginShell) {
  // A stand-in shell: startup files that talk, then the command it was given.
  const fs::path stand_in = shell("echo \"$1\" > \"$(dirname \"$0\")/flags\"; pwd > \"$(dirname \"$0\")/cwd\"\n"
                                  "echo 'Last login: today'\nexec /bin/sh -c \"$2\"");
  test::EnvGuard key("GEMINI_API_KEY", "from-the-shell");
  test::EnvGuard empty("GOOGLE_API_KEY", "");
  test::EnvGuard gateway("AGY_LLM_GATEWAY_TOKEN", "t");
  // The shell, the folder it runs in and the time it is given.
  const auto pairs = run_login_shell(stand_in, dir_.path(), 10s);
  // Allowed variables of this environment reach the shell; the empty GOOGLE_API_KEY is dropped and
  // nothing unallowed comes back.
  EXPECT_EQ(sorted(pairs), (Pairs{{"AGY_LLM_GATEWAY_TOKEN", "t"}, {"GEMINI_API_KEY", "from-the-shell"}}));
  // The shell got "-ilc" as its first argument and ran in the given folder.
  EXPECT_EQ(test::read_file(dir_.path() / "flags"), "-ilc\n");
  EXPECT_EQ(test::read_file(dir_.path() / "cwd"), fs::canonical(dir_.path()).string() + "\n");
  // A missing shell gives no variables.
  EXPECT_TRUE(run_login_shell(dir_.path() / "no-such-shell", dir_.path(), 10s).empty());
}

TEST_F(LoginShell, AShellThatNeverFinishesIsKilledWithItsGroup) {
  // It reports its group (its pid) and the helper it leaves running as allowed
  // variables, and never prints the end marker.
  const fs::path stand_in = shell(
      "sleep 600 &\n"
      "printf 'noise\\0tovix-env\\0AGY_LLM_GATEWAY_GROUP=%s\\0AGY_LLM_GATEWAY_HELPER=%s\\0GEMINI_API_KEY=k\\0' "
      "$$ $!\n"
      "exec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  // The shell never ends, so only the 300 ms limit stops the capture.
  const auto pairs = run_login_shell(stand_in, dir_.path(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the limit didn't stop the capture";
  // The entries printed before the limit are kept, in the order printed.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"GEMINI_API_KEY", "k"}));
  const auto group = util::parse_decimal<std::uint32_t>(pairs[0].second);
  const auto helper = util::parse_decimal<std::uint32_t>(pairs[1].second);
  ASSERT_TRUE(group && helper);
  // The capture has returned: the group's kill has been sent, so the helper is
  // killed by now, not some time later.
  ASSERT_TRUE(test::killed_now(static_cast<pid_t>(*helper)))
      << "the helper the shell left running wasn't sent SIGKILL with the shell";
  // The killed helper is reaped by whoever adopted it: nothing to await but its end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls up to 10 s for the group to vanish.
  while (platform::process_group_exists(static_cast<pid_t>(*group)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(platform::process_group_exists(static_cast<pid_t>(*group))) << "the helper outlived the capture";
}

TEST_F(LoginShell, OutputPastTheLimitIsNotKept) {
  // After the entry the shell prints zeros without end; the capture stops taking output at its
  // limit and still gives the entry read before it.
  const fs::path stand_in = shell("printf '\\0tovix-env\\0GEMINI_API_KEY=k\\0'; exec cat /dev/zero");
  const auto pairs = run_login_shell(stand_in, dir_.path(), 20s);
  EXPECT_EQ(pairs, (Pairs{{"GEMINI_API_KEY", "k"}}));
}

// The daemon's own capture gives the shell 5 s: a shell that never prints the
// end marker is cut off then, and what it printed after the start marker is
// used.
TEST_F(LoginShell, TheDaemonsCaptureGivesTheShellFiveSeconds) {
  const fs::path pid_file = dir_.path() / "shell.pid";
  const fs::path stand_in = shell("echo $$ > '" + pid_file.string() +
                                  "'\nprintf '\\0tovix-env\\0GEMINI_API_KEY=k\\0'\nexec sleep 600");
  test::EnvGuard use_shell("SHELL", stand_in.string());
  test::EnvGuard home("HOME", dir_.path().string());
  refresh_login_environment();
  const auto started = std::chrono::steady_clock::now();
  // Runs on its own thread so the wait can be bounded at 20 s.
  auto capture = std::async(std::launch::async, [] { return capture_login_environment(true); });
  constexpr auto kWait = 5s + 15s;
  const bool ended = capture.wait_for(kWait) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  if (!ended) {
    // Ends the capture's read, so that the test can end.
    const std::string pid = test::read_file(pid_file);
    // Killing the shell's whole group through the negative pid ends the blocked read; without it
    // the future's destructor would wait for the capture.
    if (!pid.empty()) ::kill(-std::stoi(pid), SIGKILL);
  }
  ASSERT_TRUE(ended) << "the daemon's capture didn't stop the shell within 20 s (its limit is 5 s)";
  EXPECT_GE(took, 5s) << "the daemon's capture gave the shell less than 5 s";
  EXPECT_EQ(capture.get(), (Pairs{{"GEMINI_API_KEY", "k"}}));
}

// A capture function that counts its runs and can be held until released.
class Captures {
 public:
  Pairs run() {
    ++runs;
    // When hold is set, blocks until the test sets the promise.
    if (hold) released.get_future().wait();
    return result;
  }
  std::atomic<int> runs{0};
  bool hold = false;
  std::promise<void> released;
  Pairs result{{"GEMINI_API_KEY", "k"}};
};

TEST(LoginCache, CapturesWhenDueAndKeepsEvenAnEmptyResult) {
  Captures captures;
  auto now = LoginEnvironmentCache::Clock::now();
  // The cache's clock is now, moved by the test.
  LoginEnvironmentCache cache({.capture = [&] { return captures.run(); }, .now = [&] { return now; }});
  // With nothing cached, a read without capture gives an empty list.
  EXPECT_TRUE(cache.read(false).empty());
  EXPECT_EQ(captures.runs, 0) << "a read without capture never runs the shell";
  EXPECT_EQ(cache.read(true), captures.result);
  EXPECT_EQ(cache.read(true), captures.result);
  EXPECT_EQ(cache.read(false), captures.result);
  EXPECT_EQ(captures.runs, 1);

  captures.result = {};
  now += 600s;
  // 600 s on, the list is aged and captured again, now empty.
  EXPECT_TRUE(cache.read(true).empty()) << "aged: captured again";
  now += 599s;
  // 599 s after that, the empty list is still fresh and is not captured again.
  EXPECT_TRUE(cache.read(true).empty());
  EXPECT_EQ(captures.runs, 2) << "an empty result is kept like any other";
  cache.mark_stale();
  (void)cache.read(true);
  EXPECT_EQ(captures.runs, 3) << "stale: captured again";
}

TEST(LoginCache, OneCaptureAtATime) {
  Captures captures;
  captures.hold = true;
  LoginEnvironmentCache cache({.capture = [&] { return captures.run(); }, .wait_limit = 20s});
  auto first = std::async(std::launch::async, [&] { return cache.read(true); });
  while (captures.runs == 0) std::this_thread::yield();
  EXPECT_FALSE(cache.claim_warm_up(0s)) << "no warm-up while a capture runs";
  auto second = std::async(std::launch::async, [&] { return cache.read(true); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the second reader waits for the first";
  captures.released.set_value();
  EXPECT_EQ(first.get(), captures.result);
  EXPECT_EQ(second.get(), captures.result);
  EXPECT_EQ(captures.runs, 1);

  EXPECT_FALSE(cache.claim_warm_up(60s)) << "a fresh list needs no warm-up";
  // With a 0 s age the fresh list counts as due; claiming the warm-up marks it stale.
  EXPECT_TRUE(cache.claim_warm_up(0s));
  (void)cache.read(true);
  EXPECT_EQ(captures.runs, 2) << "a claimed warm-up marks the list stale";
}

TEST(LoginCache, AWaitingReaderGivesUpAtItsLimit) {
  Captures captures;
  captures.hold = true;
  LoginEnvironmentCache cache({.capture = [&] { return captures.run(); }, .wait_limit = 100ms});
  auto first = std::async(std::launch::async, [&] { return cache.read(true); });
  while (captures.runs == 0) std::this_thread::yield();
  // After the 100 ms limit, the waiting reader gets the list as it stands, empty.
  EXPECT_TRUE(cache.read(true).empty()) << "the list as it is: none yet";
  captures.released.set_value();
  EXPECT_EQ(first.get(), captures.result);
  EXPECT_EQ(captures.runs, 1);
}

TEST_F(LoginShell, AgyGetsTheDaemonsVariablesAndTheLoginShellsMissingOnes) {
  const fs::path calls = dir_.path() / "calls";
  const fs::path stand_in = shell("echo run >> '" + calls.string() +
                                  "'\nprintf '\\0tovix-env\\0GEMINI_API_KEY=login\\0GOOGLE_CLOUD_PROJECT=login\\0"
                                  "GOOGLE_CLOUD_LOCATION=eu\\0\\0tovix-end\\0'");
  test::EnvGuard use_shell("SHELL", stand_in.string());
  test::EnvGuard home("HOME", dir_.path().string());
  test::EnvGuard no_key("GEMINI_API_KEY", std::nullopt);
  test::EnvGuard project("GOOGLE_CLOUD_PROJECT", "own");
  test::EnvGuard location("GOOGLE_CLOUD_LOCATION", std::nullopt);

  // Without login variables asked for, the shell doesn't run and there is no key.
  EXPECT_FALSE(env_has_gemini_key(antigravity_env(false, true)));
  EXPECT_FALSE(fs::exists(calls)) << "no login variables asked for";
  refresh_login_environment();
  // The daemon's own GOOGLE_CLOUD_PROJECT wins and appears once; GEMINI_API_KEY, missing from the
  // daemon, comes from the login shell.
  const auto env = antigravity_env(true, true);
  EXPECT_TRUE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"GOOGLE_CLOUD_PROJECT", "own"}) !=
              env.end());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& p) { return p.first == "GOOGLE_CLOUD_PROJECT"; }), 1);
  EXPECT_TRUE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"GEMINI_API_KEY", "login"}) !=
              env.end());
  EXPECT_TRUE(gemini_key_available(true)) << "from the cached login variables";
  EXPECT_TRUE(gemini_key_available(false));

  // A key of the daemon's own, even an empty one, keeps the login shell out.
  test::EnvGuard empty_key("GEMINI_API_KEY", "");
  refresh_login_environment();
  const auto own = antigravity_env(true, true);
  // The later refresh and read ran no shell.
  EXPECT_EQ(test::read_file(calls), "run\n") << "the shell ran once, for the first capture";
  EXPECT_TRUE(std::find(own.begin(), own.end(), std::pair<std::string, std::string>{"GEMINI_API_KEY", ""}) !=
              own.end());
  // With the daemon's own key, no login value is added, not even GOOGLE_CLOUD_LOCATION, which the
  // daemon doesn't have.
  EXPECT_TRUE(std::none_of(own.begin(), own.end(), [](const auto& p) { return p.first == "GOOGLE_CLOUD_LOCATION"; }));
}

}  // namespace
}  // namespace tovix::antigravity
