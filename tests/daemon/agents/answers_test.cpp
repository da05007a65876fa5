// The pure rules of the framework: probe answers, version texts, quoting,
// statuses, and the small shared helpers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/builtin.h"
#include "agents/commands.h"
#include "agents/helpers.h"
#include "agents/install.h"
#include "agents/probe_answers.h"
#include "agents/processes.h"
#include "agents/status.h"
#include "model/model.h"
#include "support/fake_agent.h"
#include "support/files.h"

namespace tovix::agents {
namespace {

// Only a lone JSON object, allowed to have surrounding white space, with a boolean loggedIn gives
// a definite answer. A wrong type, null, empty or plain text, or trailing content gives kUnsure.
TEST(ProbeAnswers, LoggedIn) {
  struct Case {
    const char* output;
    std::uint8_t state;
  } cases[] = {
      {R"({"loggedIn":true,"name":"x"})", sign_in::kSignedIn},
      {" \n{\"loggedIn\": false}\n", sign_in::kSignedOut},
      {R"({"loggedIn":"yes"})", sign_in::kUnsure},
      {R"({"loggedIn":null})", sign_in::kUnsure},
      {"", sign_in::kUnsure},
      {"Logged in", sign_in::kUnsure},
      {R"({"loggedIn":true} trailing)", sign_in::kUnsure},
  };
  for (const auto& c : cases) EXPECT_EQ(read_logged_in(c.output), c.state) << c.output;
}

// parse_version_output wants a trimmed line of the form major.minor.patch followed by a space and
// a parenthesized suffix, with no leading v. version_text shows a trimmed non-blank line, the last
// one in these cases, and gives nullopt when every line is blank.
TEST(ProbeAnswers, VersionOutputs) {
  struct Case {
    const char* text;
    std::optional<std::string> parsed;  // parse_version_output
    std::optional<std::string> shown;   // version_text
  } cases[] = {
      {"2.1.295 (Claude Code)\n", "2.1.295 (Claude Code)", "2.1.295 (Claude Code)"},
      {"warning: old config\r\n 2.1.9 (Claude Code) \r\n", "2.1.9 (Claude Code)", "2.1.9 (Claude Code)"},
      {"v2.1.295 (Claude Code)\n", std::nullopt, "v2.1.295 (Claude Code)"},
      {"2.1 (Claude Code)\n", std::nullopt, "2.1 (Claude Code)"},
      {"2.1.295(Claude Code)", std::nullopt, "2.1.295(Claude Code)"},
      {"warning\n1.4.2\n\n", std::nullopt, "1.4.2"},
      {"  \n \n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version_output(c.text), c.parsed) << c.text;
    EXPECT_EQ(version_text(c.text), c.shown) << c.text;
  }
  EXPECT_EQ(version_text(std::string(500, 'a')), std::string(300, 'a'));
}

TEST(ProbeAnswers, VersionAtLeast) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    bool at_least;
  } cases[] = {
      {"2.1.295 (Claude Code)", 2, 1, 295, true}, {"2.2", 2, 1, 295, true},   {"2.1.29", 2, 1, 295, false},
      {"2.1.294", 2, 1, 295, false},              {"", 0, 145, 0, false},     {"0.145", 0, 145, 0, true},
      {"codex 9.9.9", 0, 0, 1, false},            {"1..5", 1, 0, 5, true},     {"0.0.0", 0, 0, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_at_least(c.text, c.major, c.minor, c.patch), c.at_least) << c.text;
}

// A version's first line only, with its control characters escaped; the same
// in the Mac status.
TEST(StartupListing, OneLinePerAgentWithOutsideTextEscaped) {
  // The name and version come from outside programs. Newlines and control bytes are therefore
  // written as backslash escapes and only the version's first line is kept, so each agent stays on
  // one listing line.
  auto found = std::make_shared<test::FakeAgent>();
  found->display_name = "Codex\nforged line";
  found->version_text = "0.150.0\x1b]0;owned\x07\r\nUpdate available!";
  auto missing = std::make_shared<test::FakeAgent>();
  missing->display_name = "Cursor";
  EXPECT_EQ(agent_listing_lines({found, missing}),
            (std::vector<std::string>{"Codex\\nforged line for phone turns: 0.150.0\\x1b]0;owned\\x07",
                                      "Cursor for phone turns: not found"}));
  const ProgramInstall install{"/usr/local/bin/codex", *found->version_text};
  // version_json carries the same escaped first line, and an install without a version gives JSON
  // null.
  EXPECT_EQ(install.version_json(), json::Value("0.150.0\\x1b]0;owned\\x07"));
  EXPECT_EQ(ProgramInstall{}.version_json(), json::Value(nullptr));
}

TEST(Quoting, ShellQuotePath) {
  // A path under HOME is written as ~/ plus the single-quoted rest, leaving the tilde outside the
  // quotes. A quote inside becomes '\'' and the arguments follow unquoted. A path that only shares
  // a prefix with HOME, or any path when HOME is unset, is quoted whole.
  test::EnvGuard home("HOME", "/Users/ann");
  EXPECT_EQ(shell_single_quote("it's"), "it'\\''s");
  EXPECT_EQ(shell_quote_path("/Users/ann/bin/it's", ""), "~/'bin/it'\\''s'");
  EXPECT_EQ(shell_quote_path("/Users/ann/.local/bin/claude", "auth login"), "~/'.local/bin/claude' auth login");
  EXPECT_EQ(shell_quote_path("/Users/annie/claude", "auth login"), "'/Users/annie/claude' auth login");
  EXPECT_EQ(shell_quote_path("/opt/claude", "auth login"), "'/opt/claude' auth login");
  test::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(shell_quote_path("/Users/ann/claude", ""), "'/Users/ann/claude'");
}

TEST(Status, FromInstallAndSignIn) {
  const std::pair<std::string, i18n::Text> problem{"hooksNotLoaded", i18n::Text::from("hooks")};
  struct Case {
    bool installed;
    std::uint8_t state;
    bool with_problem;
    AgentState expected;
    const char* english;  // "" for no problem text
  } cases[] = {
      {false, sign_in::kSignedIn, true, AgentState::not_installed,
       "Kit isn't installed on your Mac. Tovix's menu bar app on your Mac links to its download."},
      {true, sign_in::kSignedIn, true, AgentState::problem, "hooks"},
      {true, sign_in::kSignedIn, false, AgentState::ready, ""},
      {true, sign_in::kSignedOut, false, AgentState::signed_out,
       "Kit isn't signed in for phone chats on your Mac. Click Sign in in Tovix's menu bar app on your Mac."},
      {true, sign_in::kUnsure, false, AgentState::unsure,
       "Tovix couldn't check whether Kit is signed in on your Mac. If phone chats fail, sign in again from Tovix's "
       "menu bar app on your Mac."},
      {true, sign_in::kUnknown, false, AgentState::checking, ""},
  };
  // Not installed wins over a problem, and a problem wins over a signed-in state. Only the problem
  // state carries a problem code, and kUnknown gives the checking state with no text.
  for (const auto& c : cases) {
    auto status = sign_in_status_text("Kit", c.installed, c.state,
                                      c.with_problem ? std::optional(problem) : std::nullopt);
    EXPECT_EQ(status.state, c.expected) << state_name(c.expected);
    EXPECT_EQ(status.problem ? status.problem->to_string() : "", c.english);
    EXPECT_EQ(status.problem_code.has_value(), c.expected == AgentState::problem);
    auto [name, text] = status_fields(status);
    EXPECT_EQ(name, state_name(c.expected));
    EXPECT_EQ(text.is_null(), !status.problem.has_value());
  }
  EXPECT_EQ(state_name(AgentState::signed_out), "signedOut");
}

TEST(ChildEnvironment, FilterNames) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"CLAUDECODE", true},   {"CLAUDE_CODE_ENTRYPOINT", true}, {"CLAUDE_CODE_", true},
      {"CODEX_SANDBOX", true}, {"CODEX_HOME", false},           {"CLAUDE_CONFIG_DIR", false},
      {"claudecode", false},  {"CLAUDECODE_X", false},         {"CODEX", false},
      {"CODEX_\xff", false},
  };
  // Only exact listed names, plus names under the one listed prefix (the bare prefix included),
  // are removed. Matching is case-sensitive, so near misses and other names sharing a stem stay.
  for (const auto& c : cases) EXPECT_EQ(agent_env_filter(c.name, "v"), c.removed) << c.name;

  test::EnvGuard a("CLAUDECODE", "1"), b("CODEX_SANDBOX", "seatbelt"), c("CODEX_HOME", "/tmp/codex");
  auto names = child_env_removals();
  EXPECT_NE(std::find(names.begin(), names.end(), "CLAUDECODE"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "CODEX_SANDBOX"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "CODEX_HOME"), names.end());
  platform::Command cmd("env");
  // Setting a value on the command after the removal keeps it. A kept variable still comes through
  // from the environment.
  remove_child_env(cmd);
  cmd.env("CLAUDECODE", "set-after");  // the caller's own variables stay
  EXPECT_EQ(cmd.env_value("CLAUDECODE"), "set-after");
  EXPECT_FALSE(cmd.env_value("CODEX_SANDBOX").has_value());
  EXPECT_EQ(cmd.env_value("CODEX_HOME"), "/tmp/codex");
}

TEST(Helpers, TextRules) {
  // Space, #, % and ? are encoded with lowercase hex, while /, ! and non-ASCII bytes pass through.
  EXPECT_EQ(percent_encode_path("/a b/#c/%d/?e!/é"), "/a%20b/%23c/%25d/%3fe!/é");
  model::ChatSummary chat;
  chat.id = "abcde";
  EXPECT_EQ(mode_label(StartNew{}), "new");
  // A resumed chat is labelled by its id cut to eight characters, not bytes. A fork is labelled by
  // the word fork and the id's first eight characters.
  EXPECT_EQ(mode_label(StartResume{chat}), "abcde");
  chat.id = "0123456789abcdef0123456789abcdef0123";
  EXPECT_EQ(mode_label(StartFork{chat, std::nullopt}), "fork 01234567");
  chat.id = "ééééééééé";
  EXPECT_EQ(mode_label(StartResume{chat}), "éééééééé");
  EXPECT_EQ(join_pairs_lines({{"12", "claude --resume a"}, {"7", "x"}}), "12 claude --resume a\n7 x\n");

  auto choices = model_choices_json({{i18n::Text::from("Fast"), "f", i18n::Text::from("quick")}});
  EXPECT_EQ(json::write(choices), R"([{"description":"quick","name":"Fast","value":"f"}])");

  auto diffs = codex_diff_pick(json::Value::parse(
      R"({"a":{"unified_diff":"u","diff":"d"},"b":{"diff":"d2"},"c":{"diff":3},"d":"x"})"));
  // unified_diff is preferred over diff, and entries whose diff is not a string, or which are not
  // objects, are skipped.
  EXPECT_EQ(diffs, (std::vector<std::pair<std::string, std::string>>{{"a", "u"}, {"b", "d2"}}));

  EXPECT_TRUE(has_hidden_component("/Users/a/.config/x"));
  EXPECT_FALSE(has_hidden_component("/Users/a/./x"));
  // Names compare case-insensitively, with a prefix first, and folder_key_less orders by its
  // number before its name.
  EXPECT_TRUE(folder_name_less("Apple", "banana"));
  EXPECT_TRUE(folder_name_less("ab", "ABC"));
  EXPECT_FALSE(folder_name_less("ABC", "ab"));
  EXPECT_TRUE(folder_key_less(0, "zeta", 1, "alpha"));
  EXPECT_TRUE(folder_key_less(1, "Alpha", 1, "beta"));

  EXPECT_EQ(content_id_list({json::Value::parse(R"({"id":"a"})"), json::Value::parse(R"({"id":1})"),
                             json::Value::parse(R"({"name":"x"})")}),
            std::vector<std::string>{"a"});
  std::array<std::uint8_t, 64> block{};
  block[0] = 0x01;
  block[3] = 0x80;
  block[60] = 0xff;
  auto words = md5_block_words(block);
  // Each word is four bytes read little-endian: bytes 0 and 3 give 0x80000001, and byte 60 lands
  // in the low end of word 15.
  EXPECT_EQ(words[0], 0x80000001u);
  EXPECT_EQ(words[15], 0x000000ffu);
}

TEST(Helpers, LatestTimeKeepsTheFirstOfEqualStamps) {
  struct Entry {
    std::string name;
    TimeStamp time;
  };
  std::vector<Entry> entries{{"a", {5, 1}}, {"b", {5, 2}}, {"c", {5, 2}}, {"d", {4, 999}}};
  auto time_of = [](const Entry& e) { return e.time; };
  // b and c share the latest stamp {5, 2}, and newest_by_time returns the earlier entry, b.
  EXPECT_EQ(latest_time(entries, time_of), (TimeStamp{5, 2}));
  EXPECT_EQ(newest_by_time(entries, time_of)->name, "b");
  EXPECT_FALSE(latest_time(std::vector<Entry>{}, time_of).has_value());
}

}  // namespace
}  // namespace tovix::agents
