/*
 * Tests the command-line parser. parse_cli takes every word, program path first, and returns
 * either a Cli record for the chosen subcommand or a ParseExit with text, exit status and target
 * stream. Valid lines are compared against whole records. Help and errors are checked for status 0
 * on stdout or status 2 on the error stream, with a piece of the expected message. The help tests
 * also check exact texts, the order of subcommands, and that the program name comes from the
 * started file.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovix::cli {
namespace {

// parse_cli reads the first word as the program path, so this puts a path in front and the cases
// list only the arguments.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tovix");
  return parse_cli(words);
}

struct GoodCase {
  std::vector<std::string> words;
  Cli expected;
};

// "p2p" parses to the same Run as "run". List fields are (all, json), so `--json` alone is
// List{false, true}, and the two flags may come in either order. Relay takes its choice and url
// positionally, with --key given separately or with '='. Client defaults its arguments to "{}" and
// accepts --secs before the command, up to 18446744073709551615, the largest unsigned 64-bit
// value.
TEST(CliParse, CommandLinesYieldTheirRecords) {
  const std::vector<GoodCase> cases = {
      {{"run"}, {cli::Run{}}},
      {{"p2p"}, {cli::Run{}}},
      {{"pair"}, {Pair{false}}},
      {{"pair", "--simulator"}, {Pair{true}}},
      {{"list"}, {List{false, false}}},
      {{"list", "--json", "--all"}, {List{true, true}}},
      {{"list", "--all", "--json"}, {List{true, true}}},
      {{"list", "--json"}, {List{false, true}}},
      {{"devices"}, {Devices{}}},
      {{"unpair", "Anna's iPhone"}, {Unpair{"Anna's iPhone"}}},
      {{"doctor"}, {Doctor{}}},
      {{"relay"}, {Relay{}}},
      {{"relay", "custom", "https://r.example", "--key", "k1"},
       {Relay{"custom", "https://r.example", "k1"}}},
      {{"relay", "--key=k2", "bogus"}, {Relay{"bogus", std::nullopt, "k2"}}},
      {{"cursor-hook", "beforeShellExecution"}, {CursorHook{"beforeShellExecution"}}},
      {{"antigravity-hook", "PreToolUse"}, {AntigravityHook{"PreToolUse"}}},
      {{"client", "list_projects"}, {Client{"list_projects", "{}", std::nullopt}}},
      {{"client", "watch_session", "{\"chatId\":\"x\"}", "--secs", "30"},
       {Client{"watch_session", "{\"chatId\":\"x\"}", 30}}},
      {{"client", "--secs", "18446744073709551615", "hello", "not json"},
       {Client{"hello", "not json", 18446744073709551615ull}}},
      // After "--" a value may start with a dash.
      {{"client", "hello", "--", "-x"}, {Client{"hello", "-x", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << c.words[0] << ": "
                                                  << std::get<ParseExit>(got).text;
    EXPECT_EQ(std::get<Cli>(got), c.expected) << c.words[0] << " #" << c.words.size();
  }
}

struct ExitCase {
  std::vector<std::string> words;
  int status;
  bool to_stdout;
  std::string contains;
};

// Help requests exit 0 on stdout; everything else exits 2 on the error stream. Errors include
// unknown subcommands and flags, a repeated flag, a value given to a plain flag, extra positionals
// and missing required arguments. For --secs, non-digits, a minus sign, a value one past the
// 64-bit maximum and a missing value are each rejected.
TEST(CliParse, HelpAndErrorsChooseStreamAndStatus) {
  const std::vector<ExitCase> cases = {
      {{}, 2, false, "Usage: tovix <COMMAND>"},
      {{"--help"}, 0, true, "Commands:"},
      {{"-h"}, 0, true, "Commands:"},
      {{"help"}, 0, true, "Commands:"},
      {{"help", "relay"}, 0, true, "Usage: tovix relay [OPTIONS] [CHOICE] [URL]"},
      {{"help", "p2p"}, 0, true, "Run the daemon (P2P server)"},
      {{"help", "nope"}, 2, false, "error: unrecognized subcommand 'nope'"},
      {{"unpair", "--help"}, 0, true, "Usage: tovix unpair <WHICH>"},
      {{"list", "-h"}, 0, true, "--json  Print JSON instead of text"},
      {{"nope"}, 2, false, "error: unrecognized subcommand 'nope'"},
      {{"--version"}, 2, false, "error: unexpected argument '--version' found"},
      {{"list", "--bogus"}, 2, false, "Usage: tovix list [OPTIONS]"},
      {{"list", "-a"}, 2, false, "error: unexpected argument '-a' found"},
      {{"list", "--all", "--all"}, 2, false, "cannot be used multiple times"},
      {{"list", "--all=yes"}, 2, false, "unexpected value 'yes'"},
      {{"run", "extra"}, 2, false, "error: unexpected argument 'extra' found"},
      {{"unpair"}, 2, false, "the following required arguments were not provided:\n  <WHICH>"},
      {{"cursor-hook"}, 2, false, "<EVENT>"},
      {{"client"}, 2, false, "<CMD>"},
      {{"client", "hello", "--secs", "abc"}, 2, false,
       "invalid value 'abc' for '--secs <SECS>': invalid digit found in string"},
      {{"client", "hello", "--secs", "-1"}, 2, false, "invalid value '-1'"},
      {{"client", "hello", "--secs", "18446744073709551616"}, 2, false, "number too large"},
      {{"client", "hello", "--secs"}, 2, false, "a value is required for '--secs <SECS>'"},
      {{"relay", "a", "b", "c"}, 2, false, "unexpected argument 'c' found"},
      // An error before the help request wins, as the words are read in order.
      {{"list", "--bogus", "--help"}, 2, false, "unexpected argument '--bogus'"},
  };
  for (const auto& c : cases) {
    std::string label = c.words.empty() ? "(none)" : c.words[0] + " #" + std::to_string(c.words.size());
    auto got = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << label;
    const auto& e = std::get<ParseExit>(got);
    EXPECT_EQ(e.status, c.status) << label;
    EXPECT_EQ(e.to_stdout, c.to_stdout) << label;
    EXPECT_NE(e.text.find(c.contains), std::string::npos) << label << ":\n" << e.text;
    // Every status-2 case with words must start with "error: ". The empty case is left out because
    // it prints the root help instead.
    if (c.status == 2 && !c.words.empty()) {
      EXPECT_TRUE(e.text.starts_with("error: ")) << label;
    }
  }
}

// Besides the order of the subcommands, this checks that the "p2p" alias appears nowhere in the
// text and that the -h/--help line is present.
TEST(CliHelp, RootListsTheTenSubcommandsInOrderButNotTheAlias) {
  auto got = parse({"--help"});
  const std::string text = std::get<ParseExit>(got).text;
  EXPECT_TRUE(text.starts_with(
      "Tovix: use your AI agents from your phone. Runs on your Mac and lets your iPhone follow, "
      "approve, continue and start your coding agent chats\n\nUsage: tovix <COMMAND>\n"));
  std::size_t at = 0;
  for (std::string name : {"run", "pair", "list", "devices", "unpair", "doctor", "relay",
                           "cursor-hook", "antigravity-hook", "client", "help"}) {
    // The search starts at `at`, and `at` then moves past each match, so a name listed out of
    // order is not found and the assertion fails.
    auto pos = text.find("\n  " + name + " ", at);
    ASSERT_NE(pos, std::string::npos) << name;
    at = pos + 1;
  }
  EXPECT_EQ(text.find("p2p"), std::string::npos);
  EXPECT_NE(text.find("  -h, --help  Print help\n"), std::string::npos);

  // The bare program shows the same help, only on the error stream.
  EXPECT_EQ(std::get<ParseExit>(parse({})).text, text);
}

// --help and `help client` both give the long text with its examples and its list of commands; -h
// gives the short text without examples.
TEST(CliHelp, ClientLongHelpHasExamplesShortHelpDoesNot) {
  const std::string long_help = std::get<ParseExit>(parse({"client", "--help"})).text;
  const std::string short_help = std::get<ParseExit>(parse({"client", "-h"})).text;
  EXPECT_TRUE(long_help.starts_with(
      "Test client: send one command over P2P like the phone does (pairs itself the first "
      "time).\n\nExamples: `client hello`, `client list_projects`, `client get_messages "
      "'{\"chatId\":\"\u2026\"}'`, `client send_message '{\"chatId\":\"\u2026\",\"text\":\"hi\"}'`, "
      "`client watch_session '{\"chatId\":\"\u2026\"}' --secs 30`.\n\n"));
  EXPECT_TRUE(short_help.starts_with(
      "Test client: send one command over P2P like the phone does (pairs itself the first "
      "time)\n\nUsage: tovix client [OPTIONS] <CMD> [ARGS]\n"));
  EXPECT_EQ(short_help.find("Examples"), std::string::npos);
  // The long help names every command the daemon answers.
  for (std::string_view cmd : {"hello", "list_projects", "fork_session", "watch_list", "send_message"})
    EXPECT_NE(long_help.find(cmd), std::string::npos) << cmd;
  EXPECT_NE(long_help.find("Commands answered once: hello, unpair, "), std::string::npos);
  EXPECT_NE(short_help.find("\n  [ARGS]  Arguments as JSON [default: {}]\n"), std::string::npos);
  // `help client` is the long form.
  EXPECT_EQ(std::get<ParseExit>(parse({"help", "client"})).text, long_help);
  // Commands without a long description show the same text either way.
  EXPECT_EQ(std::get<ParseExit>(parse({"relay", "--help"})).text,
            std::get<ParseExit>(parse({"relay", "-h"})).text);
}

// The full lines are matched, so column alignment and the wording of each argument are both held
// fixed.
TEST(CliHelp, SubcommandHelpCarriesTheArgumentTexts) {
  const std::string relay = std::get<ParseExit>(parse({"relay", "--help"})).text;
  EXPECT_TRUE(relay.starts_with(
      "Show or switch the relay choice of the running daemon, as the menu bar app's \u22ef menu "
      "does\n\nUsage: tovix relay [OPTIONS] [CHOICE] [URL]\n\nArguments:\n"));
  EXPECT_NE(relay.find("  [CHOICE]  `automatic` (k7's first, Tovix's relay if they can't be "
                       "reached), `ours` (Tovix's only) or `custom` (the relay at `url` only, "
                       "kept once reached)\n"),
            std::string::npos);
  EXPECT_NE(relay.find("      --key <KEY>  The custom relay's access key, if it has one\n"),
            std::string::npos);
  const std::string pair = std::get<ParseExit>(parse({"pair", "--help"})).text;
  EXPECT_NE(pair.find("      --simulator  Also open the pairing link in the booted iOS Simulator\n"),
            std::string::npos);
}

// The usage line takes the file name of the started path: "./build/bin/tovix-dev" shows as
// tovix-dev.
TEST(CliHelp, ProgramNameIsTheStartedFileName) {
  std::vector<std::string> words = {"./build/bin/tovix-dev", "unpair"};
  const auto got = parse_cli(words);
  EXPECT_NE(std::get<ParseExit>(got).text.find("Usage: tovix-dev unpair <WHICH>"), std::string::npos);
}

}  // namespace
}  // namespace tovix::cli
