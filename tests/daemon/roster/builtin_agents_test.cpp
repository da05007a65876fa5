// The four built-in agents as the phone and the Mac status see them, with the
// stand-in agent programs of tests/agents on PATH (or none at all).
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/agent.h"
#include "agents/sign_in.h"
#include "antigravity/locate.h"
#include "claude/engine.h"
#include "claude/sign_in.h"
#include "codex/install.h"
#include "cursor/locate.h"
#include "p2p/agent_entries.h"
#include "roster/roster.h"
#include "runtime/runtime.h"
#include "support/agent_programs.h"
#include "support/files.h"

namespace tovix::roster {
namespace {

namespace fs = std::filesystem;
using namespace tovix::agents;
using namespace std::chrono_literals;

// Each test gets its own temporary folder with bin and home under it. HOME and PATH point into
// that folder, and every agent override variable is unset, so program search sees only what the
// test installs.
class BuiltinAgents : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }
  fs::path install(std::string_view name) { return test::install_agent_program(bin_, name); }
  // An agent's status once its sign-in probe has answered.
  agents::AgentStatus settled(const std::string& id) {
    // The result of this first status() call is dropped. The call sets off the sign-in probe; the
    // wait lets that probe answer, so the second call reads the settled state.
    roster::agent_by_id(id)->status();
    EXPECT_TRUE(wait_for_sign_in_checks(10s));
    return roster::agent_by_id(id)->status();
  }
  // The agent's flat sign-in fields as one JSON object.
  json::Value fields(const std::string& id) { return roster::agent_by_id(id)->sign_in_fields(); }

  test::TempDir dir_{"tovix-agents", "/var/tmp"};
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  test::EnvGuard home_env_{"HOME", home_.string()};
  test::EnvGuard path_env_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  test::EnvGuard e1_{"TOVIX_CLAUDE", std::nullopt}, e2_{"TOVIX_CODEX", std::nullopt},
      e3_{"TOVIX_CURSOR", std::nullopt}, e4_{"TOVIX_ANTIGRAVITY", std::nullopt},
      e5_{"TOVIX_ANTIGRAVITY_DIR", std::nullopt}, e6_{"GEMINI_API_KEY", std::nullopt},
      // A missing Gemini key starts login-shell captures: a shell that answers nothing.
      e7_{"SHELL", "/bin/true"};
};

// The registry order is fixed. agent_by_id returns the same pointer as all_agents, matches ids
// case-sensitively, and gives nullptr for an unknown or empty id.
TEST_F(BuiltinAgents, RegistryOrderAndIds) {
  std::vector<std::string> ids;
  for (const auto& agent : roster::all_agents()) ids.push_back(agent->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "antigravity"}));
  EXPECT_EQ(roster::agent_by_id("cursor"), roster::all_agents()[2]);
  EXPECT_EQ(roster::agent_by_id("Claude"), nullptr);
  EXPECT_EQ(roster::agent_by_id(""), nullptr);
}

// With an empty bin_, each agent reports not_installed with no version, and every one of its
// sign-in fields is null.
TEST_F(BuiltinAgents, NothingInstalled) {
  for (const auto& agent : roster::all_agents()) {
    SCOPED_TRACE(agent->id());
    EXPECT_EQ(agent->status().state, AgentState::not_installed);
    EXPECT_FALSE(agent->version().has_value());
    const json::Value flat = agent->sign_in_fields();
    for (const auto& [key, value] : flat.items()) EXPECT_TRUE(value.is_null()) << key;
  }
  // No probe is started when no program was found.
  EXPECT_FALSE(any_sign_in_check_running());  // nothing to probe
  EXPECT_EQ(roster::agent_by_id("claude")->capabilities(),
            (std::vector<std::string>{"images", "usage", "openInApp", "openTerminalInApp", "fork", "sendToHolder"}));
  EXPECT_EQ(roster::agent_by_id("codex")->capabilities(),
            (std::vector<std::string>{"images", "usage", "openInApp", "continueInApp", "fork"}));
  // Claude Code has a status object with a null program, while Cursor and Antigravity have no
  // status object at all.
  EXPECT_EQ((*roster::agent_by_id("claude")->status_json())["program"], nullptr);
  EXPECT_FALSE(roster::agent_by_id("cursor")->status_json().has_value());
  EXPECT_FALSE(roster::agent_by_id("antigravity")->status_json().has_value());

  // Claude Code and Codex stay on the phone's list; Cursor and Antigravity don't.
  auto entries = p2p::agent_entries(roster::all_agents());
  // Only Claude Code and Codex remain, in registry order, so entries[1] is Codex.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], "claude");
  EXPECT_EQ(entries[0]["installed"], false);
  EXPECT_EQ(entries[0]["status"], "notInstalled");
  EXPECT_FALSE(entries[0].contains("base"));
  // The problem is a localizable value, so it is rendered in English before it is compared with
  // the text.
  json::Value problem = entries[1]["problem"];
  i18n::render(problem, i18n::Lang::English);
  EXPECT_EQ(problem, "Codex isn't installed on your Mac. Tovix's menu bar app on your Mac links to its download.");
}

TEST_F(BuiltinAgents, InstalledAndSignedIn) {
  const fs::path claude = install("claude");
  const fs::path codex = install("codex");
  const fs::path cursor = install("cursor-agent");
  const fs::path agy = install("agy");
  for (const char* id : {"claude", "codex", "cursor", "antigravity"}) {
    EXPECT_EQ(settled(id).state, AgentState::ready) << id;
  }
  // The fields are compared as written JSON text, so key order and the null fields count as well.
  // A program found on PATH reports "PATH" in place of a version.
  EXPECT_EQ(json::write(fields("claude")), R"({"claude":"PATH","claudeSignIn":null,"claudeSignedIn":true})");
  EXPECT_EQ(json::write(fields("codex")), R"({"codex":"0.150.0","codexSignedIn":true})");
  EXPECT_EQ(json::write(fields("cursor")),
            R"({"cursor":"2025.11.25-d5b3271","cursorProblem":null,"cursorSignedIn":true})");
  EXPECT_EQ(json::write(fields("antigravity")),
            R"({"antigravity":"1.12.0","antigravityProblem":null,"antigravitySignedIn":true})");

  // PATH programs show no version of their own in the status object, but can sign in again.
  auto claude_status = *roster::agent_by_id("claude")->status_json();
  EXPECT_EQ(claude_status["version"], nullptr);
  // The sign-in command is the program's path in single quotes followed by its login words.
  // Antigravity's command is just the quoted path.
  EXPECT_EQ(claude_status["signIn"], "'" + claude.string() + "' auth login");
  EXPECT_EQ(claude_status["program"], claude.string());
  EXPECT_EQ((*roster::agent_by_id("codex")->status_json())["signIn"], "'" + codex.string() + "' login");
  EXPECT_EQ((*roster::agent_by_id("cursor")->status_json())["name"], "Cursor CLI");
  auto agy_status = *roster::agent_by_id("antigravity")->status_json();
  EXPECT_EQ(agy_status["signIn"], "'" + agy.string() + "'");
  // setupPage is null while there is no problem, unlike the Gemini case below.
  EXPECT_EQ(agy_status["setupPage"], nullptr);

  auto entries = p2p::agent_entries(roster::all_agents());
  // Once installed, all four agents appear on the phone's list, each with no problem.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry["installed"], true) << entry["id"];
    EXPECT_EQ(entry["problem"], nullptr) << entry["id"];
  }
  // Antigravity, the fourth entry, offers no capabilities.
  EXPECT_EQ(json::write(entries[3]["capabilities"]), "[]");
  EXPECT_EQ(roster::agent_by_id("claude")->version(), "PATH");
  EXPECT_EQ(roster::agent_by_id("cursor")->version(), "2025.11.25-d5b3271");
}

TEST_F(BuiltinAgents, SignedOut) {
  for (const char* name : {"claude", "codex", "cursor-agent", "agy"}) {
    test::write_file(install(name).string() + ".signed-out", "");
  }
  for (const char* id : {"claude", "codex", "cursor", "antigravity"}) {
    EXPECT_EQ(settled(id).state, AgentState::signed_out) << id;
  }
  // While signed out, claudeSignIn holds the login command instead of null.
  EXPECT_EQ(fields("claude")["claudeSignIn"], "'" + (bin_ / "claude").string() + "' auth login");
  EXPECT_EQ(fields("codex")["codexSignedIn"], false);
  EXPECT_EQ(settled("cursor").problem->to_string(),
            "Cursor isn't signed in for phone chats on your Mac. Click Sign in in Tovix's menu bar app on your Mac.");
}

// "fork" is always listed. "forkRunning" must follow directly after it, exactly once, from claude
// 2.1.295 and codex 0.145.0 on. The two-part "0.146" also counts as new enough.
TEST_F(BuiltinAgents, ForkRunningFollowsTheInstalledVersion) {
  struct Case {
    const char* program;
    const char* id;
    const char* version;
    bool fork_running;
  } cases[] = {
      {"claude", "claude", "2.1.294", false},
      {"claude", "claude", "2.1.295", true},
      {"codex", "codex", "0.144.9", false},
      {"codex", "codex", "0.145.0", true},
      {"codex", "codex", "0.146", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.version);
    const fs::path program = install(c.program);
    test::write_file(program.string() + ".version", c.version);
    // A new file time, so the cached check asks again.
    fs::last_write_time(program, fs::file_time_type::clock::now() + std::chrono::seconds(&c - cases));
    auto words = roster::agent_by_id(c.id)->capabilities();
    auto fork = std::find(words.begin(), words.end(), "fork");
    ASSERT_NE(fork, words.end());
    // "forkRunning" counts only when it sits right after "fork".
    const bool listed = fork + 1 != words.end() && fork[1] == "forkRunning";
    EXPECT_EQ(listed, c.fork_running);
    EXPECT_EQ(std::count(words.begin(), words.end(), "forkRunning"), c.fork_running ? 1 : 0);
  }
}

// With modelProvider "gemini" and no GEMINI_API_KEY, Antigravity is in the problem state
// apiKeyMissing and its status object carries a setupPage. The flat antigravityProblem field stays
// null all the same.
TEST_F(BuiltinAgents, AntigravityWithGeminiNeedsTheKey) {
  install("agy");
  const fs::path data = dir_.path() / "agy-data";
  test::EnvGuard dir_env("TOVIX_ANTIGRAVITY_DIR", data.string());
  fs::create_directories(data);
  test::write_file(data / "settings.json", R"({"modelProvider": "gemini"})");
  auto status = settled("antigravity");
  EXPECT_EQ(status.state, AgentState::problem);
  EXPECT_EQ(status.problem_code, "apiKeyMissing");
  auto object = *roster::agent_by_id("antigravity")->status_json();
  EXPECT_EQ(object["problem"], "apiKeyMissing");
  EXPECT_NE(object["setupPage"], nullptr);
  EXPECT_EQ(fields("antigravity")["antigravityProblem"], nullptr);

  // Any key value is enough to make it ready.
  test::EnvGuard key("GEMINI_API_KEY", "k");
  EXPECT_EQ(settled("antigravity").state, AgentState::ready);
  // With "Gemini" capitalised, it is ready even after the key is unset again, so only the
  // lowercase value asks for the key.
  test::write_file(data / "settings.json", R"({"modelProvider": "Gemini"})");
  test::EnvGuard no_key("GEMINI_API_KEY", std::nullopt);
  EXPECT_EQ(settled("antigravity").state, AgentState::ready);
}

// The decoy folder named cursor-agent, the empty entry between the two colons and the relative
// "bin" entry are all passed over. The search ends in ~/.local/bin.
TEST_F(BuiltinAgents, ProgramSearch) {
  // A folder named like the program, an empty and a relative PATH entry are passed over.
  fs::create_directories(dir_.path() / "decoy" / "cursor-agent");
  fs::create_directories(home_ / ".local/bin");
  const fs::path real = test::install_agent_program(home_ / ".local/bin", "cursor-agent");
  {
    test::EnvGuard path("PATH", (dir_.path() / "decoy").string() + "::bin:" + bin_.string());
    EXPECT_EQ(cursor::find_cursor_binary(), real);
  }
  // A versions folder names the version without running the program.
  const fs::path versioned = dir_.path() / "cursor/versions/2025.10.1/cursor-agent";
  fs::create_directories(versioned.parent_path());
  fs::copy_file(real, versioned);
  test::write_file(versioned.string() + ".calls", "");
  fs::create_directories(bin_);
  // The PATH entry is a symlink, and the search returns its target in the versions folder, not the
  // link in bin_.
  fs::create_symlink(versioned, bin_ / "cursor-agent");
  EXPECT_EQ(cursor::find_cursor_binary(), versioned);
  EXPECT_EQ(cursor::cursor_agent_version(versioned), "2025.10.1");
  EXPECT_EQ(test::read_file(versioned.string() + ".calls"), "");

  // An explicit program that isn't there: none, although one is on PATH.
  install("agy");
  // A TOVIX_ANTIGRAVITY path that doesn't exist gives no program, and the search doesn't fall back
  // to PATH.
  test::EnvGuard agy("TOVIX_ANTIGRAVITY", (dir_.path() / "nowhere").string());
  EXPECT_FALSE(antigravity::find_antigravity_binary().has_value());
  // TOVIX_CODEX is taken as it is; a bundled copy wins over PATH.
  {
    // The override comes back unchanged even though nothing is at that path.
    test::EnvGuard codex("TOVIX_CODEX", "/nowhere/codex");
    EXPECT_EQ(codex::find_codex_binary(), fs::path("/nowhere/codex"));
  }
  install("codex");
  const fs::path bundled = home_ / "Applications/Codex.app/Contents/Resources/codex";
  fs::create_directories(bundled.parent_path());
  test::write_file(bundled, "");
  EXPECT_EQ(codex::find_codex_binary(), bundled);
}

TEST_F(BuiltinAgents, ClaudeProgramSearch) {
  install("claude");
  {
    test::EnvGuard folder("TOVIX_CLAUDE", bin_.string());
    EXPECT_FALSE(claude::find_claude_binary().has_value());
  }
  EXPECT_EQ(claude::find_claude_binary(), (claude::ProgramLocation{bin_ / "claude", "PATH"}));

  // Builds a desktop-app copy under Library/Application Support/<app>/claude-code/<version>/x/ and
  // returns its path.
  auto desktop = [&](const char* app, const char* version) {
    const fs::path p = home_ / "Library/Application Support" / app / "claude-code" / version / "x" /
                       "claude.app/Contents/MacOS/claude";
    fs::create_directories(p.parent_path());
    test::write_file(p, "");
    return p;
  };
  desktop("Claude", "beta");
  desktop("Claude", "2.1.9");
  // Of "beta", 2.1.9 and 2.1.10, the 2.1.10 copy wins, so 10 ranks above 9 and the non-version
  // folder is skipped. A desktop copy also wins over the program on PATH.
  const fs::path newest = desktop("Claude", "2.1.10");
  EXPECT_EQ(claude::find_claude_binary(), (claude::ProgramLocation{newest, "2.1.10 (desktop app)"}));
  const fs::path other = desktop("Claude-3p", "2.1.10");
  // At the same version, the Claude-3p copy is the one returned.
  EXPECT_EQ(claude::find_claude_binary(), (claude::ProgramLocation{other, "2.1.10 (desktop app)"}));
  EXPECT_EQ((*roster::agent_by_id("claude")->status_json())["version"], "2.1.10");
}

// An engine with no program of its own gives kUnknown.
TEST_F(BuiltinAgents, EngineSignInProbe) {
  claude::ClaudeEngine engine;
  EXPECT_EQ(claude::probe_sign_in(engine), agents::sign_in::kUnknown);  // no program of its own
  engine.program = install("claude");
  engine.env = {{"HOME", "/elsewhere"}, {"EXTRA", "1"}};
  // refresh_sign_in_status starts a check and answers kUnknown until that check finishes. After
  // the wait, the same call gives kSignedIn.
  EXPECT_EQ(claude::refresh_sign_in_status("custom-agent:c1", true, engine), agents::sign_in::kUnknown);
  EXPECT_TRUE(wait_for_sign_in_checks(10s));
  EXPECT_EQ(claude::refresh_sign_in_status("custom-agent:c1", true, engine), agents::sign_in::kSignedIn);
  test::write_file(engine.program->string() + ".signed-out", "");
  // probe_sign_in runs the program directly, so the new ".signed-out" file shows at once.
  EXPECT_EQ(claude::probe_sign_in(engine), agents::sign_in::kSignedOut);

  // The probe command keeps the daemon's HOME and drops the agent-session variables.
  test::EnvGuard session("CLAUDE_CODE_ENTRYPOINT", "cli");
  auto command = claude::claude_probe_command(engine, *engine.program);
  // HOME stays the daemon's home, not the engine's "/elsewhere", while other engine variables such
  // as EXTRA are passed on.
  EXPECT_EQ(command.env_value("HOME"), home_.string());
  EXPECT_EQ(command.env_value("EXTRA"), "1");
  EXPECT_FALSE(command.env_value("CLAUDE_CODE_ENTRYPOINT").has_value());
}

// Default answers of the agent interface for operations an agent doesn't support, checked through
// the registry.
TEST_F(BuiltinAgents, InterfaceDefaults) {
  runtime::Runtime rt(runtime::Runtime::Options{1, 1});
  model::ChatSummary chat;
  chat.id = "c1";
  chat.source = "desktop";
  auto cursor = roster::agent_by_id("cursor");
  auto opening = cursor->open_on_mac(chat);
  auto opened = rt.block_on(std::move(opening));
  // Cursor can't open chats on the Mac and gives the "unsupported" error code.
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, "unsupported");
  EXPECT_EQ(opened.error().english(), "Cursor chats can't be opened on the Mac from here yet.");
  auto renaming = roster::agent_by_id("antigravity")->rename(chat, "new");
  EXPECT_EQ(rt.block_on(std::move(renaming)).error().english(), "Antigravity chats can't be renamed from here.");
  auto usage = cursor->usage();
  // Cursor's usage comes back as a value, but empty.
  EXPECT_TRUE(rt.block_on(std::move(usage))->empty());

  auto claude = roster::agent_by_id("claude");
  // Only bypassPermissions carries a mode warning; acceptEdits has none.
  EXPECT_FALSE(claude->mode_warning("acceptEdits").has_value());
  EXPECT_EQ(claude->mode_warning("bypassPermissions")->to_string(), "Runs commands and edits files without asking.");
  EXPECT_EQ(claude->rename_blocker(chat)->to_string(), "Rename it in the Claude app");
  // Claude Code adds an origin note for a chat from the desktop but none for one from the phone.
  EXPECT_TRUE(claude->origin_note(chat).has_value());
  chat.source = "phone";
  EXPECT_FALSE(claude->origin_note(chat).has_value());
  EXPECT_EQ(roster::agent_by_id("codex")->mode_name(2), "full-access");
  EXPECT_TRUE(cursor->skip_elsewhere_watch());
  EXPECT_EQ(roster::agent_by_id("antigravity")->idle_timeout(), 60s);
}

}  // namespace
}  // namespace tovix::roster
