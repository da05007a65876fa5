// The compatibility check of a custom agent's program, with small programs
// that answer each way, short limits, and a look at what is left running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "claude/launch_settings.h"
#include "custom/check.h"
#include "print.h"
#include "runtime/runtime.h"
#include "support/agent_programs.h"
#include "support/files.h"
#include "support/process_ends.h"

namespace tovix::custom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Probes answer as `version` and `auth` say; anything else runs `body`.
constexpr std::string_view kHead = R"py(import json, os, sys, time
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print(VERSION)
    sys.exit(0)
if args[:2] == ["auth", "status"]:
    print(AUTH)
    sys.exit(0)
def answer(subtype="success", error=None):
    body = {"subtype": subtype, "request_id": "tovix-check"}
    if error: body["error"] = error
    print(json.dumps({"type": "control_response", "response": body}), flush=True)
def session_file(folder):
    os.makedirs(os.path.join(folder, "sessions"), exist_ok=True)
    open(os.path.join(folder, "sessions", "%d.json" % os.getpid()), "w").write("{}")
CONFIG = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ["HOME"], ".claude")
)py";

// Each test gets a fresh directory under /var/tmp holding a home folder and a separate config
// folder, with HOME pointed at that home. Checks run to completion on the fixture's runtime using
// `limits_`.
class CustomCheck : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path folder() const { return dir_.path() / "own"; }

  // `version` and `auth` are pasted in as Python expressions, so callers pass quoted literals such
  // as "'1'" or "''". The script's `--version` run prints VERSION, its `auth status` run prints
  // AUTH, and any other run executes `body` after kHead's helpers. The owner-only permissions make
  // it executable, so the check can start it.
  fs::path program(const std::string& name, const std::string& body, const std::string& version = "'2.1.300 (Claude Code)'",
                   const std::string& auth = "'{\"loggedIn\": true}'") {
    const fs::path path = dir_.path() / name;
    test::write_file(path, "#!/usr/bin/python3\nVERSION = " + version + "\nAUTH = " + auth + "\n" +
                               std::string(kHead) + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // The command and the environment are the only parts set; the other two fields stay empty.
  ValidatedDraft candidate(const fs::path& command, std::map<std::string, std::string> env = {}) const {
    return ValidatedDraft{"", command, {}, std::move(env)};
  }
  // kHead's CONFIG reads this same variable, so `session_file(CONFIG)` in a body writes into
  // `folder()`. The check should then report that folder as the agent's data folder.
  std::map<std::string, std::string> own_folder() const { return {{"CLAUDE_CONFIG_DIR", folder().string()}}; }
  // Custom-agent rules with no other agent.
  FolderRules custom_rules() const { return FolderRules{home() / ".claude", std::vector<fs::path>{}, std::nullopt}; }
  // `limits_` is read at each call, so a test can change a limit between two checks and the second
  // check sees the new value.
  std::expected<CheckPass, ControlErrorBody> check(ValidatedDraft draft, FolderRules rules) {
    return rt_.block_on(run_custom_check(std::move(draft), std::move(rules), limits_));
  }

  test::TempDir dir_{"tovix-check", "/var/tmp"};
  // Members initialize in declaration order, and `home()` reads `dir_`, so `dir_` must stay
  // declared above this guard.
  test::EnvGuard home_env_{"HOME", home().string()};
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  // Room for a loaded machine to start the stand-ins; a late session file
  // comes well after the grace.
  CheckLimits limits_{5s, 8s, 1s, 5s, 45s};

  // `fs::canonical(folder())` in the tests needs the folder to exist, and the check's folder
  // comparison works on real paths.
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(folder());
  }
};

// Every program here fails at the start step, each in its own way. Output that isn't JSON gives
// notClaudeCode with the first non-blank line trimmed, so "  Hello there  " becomes "Hello there".
// An exit after JSON gives failed with the first non-blank stderr line. A refusal carries its
// error text, or the stderr text when it has none. An answer with a different request_id is
// ignored, so the check times out with noAnswer.
TEST_F(CustomCheck, SessionAnswers) {
  // Reading one line waits for the check's request, so any answer printed afterwards comes after
  // that request.
  const std::string read_request = "sys.stdin.readline()\n";
  struct Case {
    const char* what;
    std::string body;
    ControlErrorBody expected;
  };
  const Case cases[] = {
      {"greeting", "print('  Hello there  ')\nprint('')", {"start", "notClaudeCode", "Hello there"}},
      {"nothing", "pass", {"start", "notClaudeCode", std::nullopt}},
      {"json then exit", "print('{\"type\": \"system\"}')\nprint('boom', file=sys.stderr)\nprint('  ', file=sys.stderr)",
       {"start", "failed", "boom"}},
      {"refused with a text", read_request + "answer('error', 'bad init')\ntime.sleep(30)",
       {"start", "failed", "bad init"}},
      {"refused without one", read_request + "print('why', file=sys.stderr, flush=True)\nanswer('error')\ntime.sleep(30)",
       {"start", "failed", "why"}},
      {"another request's answer", read_request +
           "print(json.dumps({'type': 'control_response', 'response': {'subtype': 'success', 'request_id': 'x'}}), "
           "flush=True)\ntime.sleep(30)",
       {"start", "noAnswer", std::nullopt}},
      {"no session file", read_request + "answer()\ntime.sleep(30)", {"start", "noFolder", std::nullopt}},
      {"session file too late", read_request + "answer()\ntime.sleep(3)\nsession_file(CONFIG)\ntime.sleep(30)",
       {"start", "noFolder", std::nullopt}},
  };
  // The counter gives each case its own script file (p0, p1, …), so no case overwrites a program
  // from an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check(candidate(program("p" + std::to_string(n++), c.body), own_folder()), custom_rules());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Here the session file appears 0.2 s after the answer, which is inside the grace.
// `sys.stdin.read()` keeps the program alive until the check closes its input. The reported data
// folder is the canonical path of the config folder, and the version is VERSION's text exactly as
// printed.
TEST_F(CustomCheck, PassesWithFolderVersionAndSignIn) {
  const std::string body = "sys.stdin.readline()\nanswer()\ntime.sleep(0.2)\nsession_file(CONFIG)\nsys.stdin.read()";
  auto passed = check(candidate(program("late", body), own_folder()), custom_rules());
  ASSERT_TRUE(passed) << passed.error().code;
  EXPECT_EQ(passed->data_folder, fs::canonical(folder()).string());
  EXPECT_EQ(passed->version, "2.1.300 (Claude Code)");

  // No version, and a sign-in answer that isn't JSON, still pass.
  passed = check(candidate(program("quiet", body, "''", "'Logged in'"), own_folder()), custom_rules());
  ASSERT_TRUE(passed) << passed.error().code;
  EXPECT_EQ(passed->version, std::nullopt);

  // Only a JSON sign-in answer whose loggedIn is false fails the check, and it fails at the signIn
  // step rather than at start.
  auto signed_out = check(candidate(program("out", body, "'1'", "'{\"loggedIn\": false}'"), own_folder()),
                          custom_rules());
  EXPECT_EQ(signed_out.error(), (ControlErrorBody{"signIn", "signedOut", std::nullopt}));
}

// Judged from these cases, the second FolderRules field lists other agents' folders and is nullopt
// for the launch command, and the third is an agent's earlier folder during an edit. The standard
// folder is refused for a custom agent (sameFolder), but the launch command must use it
// (otherFolder otherwise). Other refusals name the data folder in their detail.
TEST_F(CustomCheck, FolderRules) {
  const fs::path claude = test::install_agent_program(dir_.path() / "bin", "claude");
  test::write_file(dir_.path() / "bin/claude.session-file", "");
  // The detail of a refusal carries the canonical path, so the expected value and the other-agents
  // list use it too.
  const std::string own = fs::canonical(folder()).string();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    FolderRules rules;
    std::optional<ControlErrorBody> refused;
  };
  const Case cases[] = {
      {"own folder", own_folder(), custom_rules(), std::nullopt},
      {"standard folder", {}, custom_rules(), ControlErrorBody{"start", "sameFolder", std::nullopt}},
      {"another agent's", own_folder(), FolderRules{home() / ".claude", std::vector<fs::path>{own}, std::nullopt},
       ControlErrorBody{"start", "folderInUse", own}},
      {"edit moves it", own_folder(), FolderRules{home() / ".claude", std::vector<fs::path>{}, home() / "old"},
       ControlErrorBody{"start", "folderChanged", own}},
      {"launch, standard", {}, FolderRules{home() / ".claude", std::nullopt, std::nullopt}, std::nullopt},
      {"launch, other", own_folder(), FolderRules{home() / ".claude", std::nullopt, std::nullopt},
       ControlErrorBody{"start", "otherFolder", own}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check(candidate(claude, c.env), c.rules);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.refused);
    } else {
      EXPECT_TRUE(result) << result.error().code;
    }
  }
}

// The program and what it started are gone after a check that timed out: at
// the session's own limit, and at the limit of the whole check.
TEST_F(CustomCheck, NothingIsLeftRunning) {
  // It starts a helper, writes both pids, ignores SIGTERM and never answers.
  // A shell script, and limits far beyond its start, so that the pids are
  // there before any limit runs out on a loaded machine.
  const fs::path pids = dir_.path() / "pids";
  const fs::path stubborn = dir_.path() / "stubborn";
  // The script runs `--version` alone and answers nothing else. Otherwise it starts a background
  // `sleep`, appends its own pid and the helper's, ignores TERM and reads stdin until it closes.
  // `exec` keeps the same pid, and an ignored TERM stays ignored across exec. So neither closing
  // stdin nor TERM ends that pid.
  test::write_file(stubborn, "#!/bin/sh\n"
                             "case \"$1\" in --version) echo '2.1.300 (Claude Code)'; exit 0;; esac\n"
                             "sleep 60 &\n"
                             "echo \"$$ $!\" >> '" + pids.string() + "'\n"
                             "trap '' TERM\n"
                             "cat >/dev/null\n"
                             "exec sleep 60\n");
  fs::permissions(stubborn, fs::perms::owner_all);

  // First run: the session's limit (10 s) is the shorter one, and it ends the check with noAnswer.
  limits_.check = 10s;
  auto timed_out = check(candidate(stubborn, own_folder()), custom_rules());
  EXPECT_EQ(timed_out.error(), (ControlErrorBody{"start", "noAnswer", std::nullopt}));

  // Second run: the session limit is raised far above the overall 10 s limit, so only the whole
  // check's limit can end it. Finishing under 100 s shows the 120 s session limit was not reached.
  limits_.check = 120s;
  limits_.overall = 10s;
  const auto started = std::chrono::steady_clock::now();
  auto abandoned = check(candidate(stubborn, own_folder()), custom_rules());
  EXPECT_EQ(abandoned.error(), (ControlErrorBody{"start", "noAnswer", std::nullopt}));
  // The whole check's limit, not the session's, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);

  const std::string listed = test::read_file(pids);
  std::istringstream in(listed);
  int count = 0;
  // Each run appended two pids, so there should be four. Each of them, the helpers included, must
  // end within 30 s, even though the script's own process ignores TERM.
  for (pid_t pid; in >> pid; ++count) EXPECT_TRUE(test::ends_soon(pid, 30s)) << pid;
  EXPECT_EQ(count, 4) << listed;
}

// The shebang names an interpreter that doesn't exist, so starting the program fails before any
// output. The check reports start/failed with the system's error text as the detail.
TEST_F(CustomCheck, ProgramThatCantStart) {
  const fs::path broken = dir_.path() / "broken";
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  fs::permissions(broken, fs::perms::owner_all);
  auto result = check(candidate(broken), custom_rules());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, "start");
  EXPECT_EQ(result.error().code, "failed");
  EXPECT_EQ(result.error().detail, "No such file or directory");
}

// "X (Claude Code)" becomes "Claude Code X", other text is kept unchanged, and no version stays as
// no version.
TEST(EngineVersionText, DisplayForm) {
  EXPECT_EQ(claude::engine_version_text("2.1.295 (Claude Code)"), "Claude Code 2.1.295");
  EXPECT_EQ(claude::engine_version_text("1.0"), "1.0");
  EXPECT_EQ(claude::engine_version_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovix::custom
