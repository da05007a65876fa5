#pragma once
// The program's command line: the command tree with its help texts, and the
// parser that turns the process arguments into one `Cli` record.
//
// The parser is our own so that help, errors, streams and exit statuses are
// exactly what users and the menu bar app see: help goes to standard output
// with status 0, a command line that doesn't parse goes to standard error with
// status 2 (a bare `tovix` shows the root help there).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovix::cli {

struct Run {
  bool operator==(const Run&) const = default;
};
struct Pair {
  bool simulator = false;
  bool operator==(const Pair&) const = default;
};
struct List {
  bool all = false;
  bool json = false;
  bool operator==(const List&) const = default;
};
struct Devices {
  bool operator==(const Devices&) const = default;
};
struct Unpair {
  std::string which;
  bool operator==(const Unpair&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Relay {
  std::optional<std::string> choice;
  std::optional<std::string> url;
  std::optional<std::string> key;
  bool operator==(const Relay&) const = default;
};
struct CursorHook {
  std::string event;
  bool operator==(const CursorHook&) const = default;
};
struct AntigravityHook {
  std::string event;
  bool operator==(const AntigravityHook&) const = default;
};
struct Client {
  std::string cmd;
  std::string args = "{}";
  std::optional<std::uint64_t> secs;
  bool operator==(const Client&) const = default;
};

using CliCommand = std::variant<Run, Pair, List, Devices, Unpair, Doctor, Relay, CursorHook,
                                AntigravityHook, Client>;

struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// One argument of a subcommand. None has a short form.
struct ArgDef {
  enum class Kind { Flag, Option, Positional };
  Kind kind = Kind::Flag;
  std::string long_name;   // flags and options: the word after "--"
  std::string value_name;  // "WHICH", "KEY", ...
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;  // empty: none
};

struct CommandDef {
  std::string name;
  std::vector<std::string> hidden_aliases;
  std::string about;
  std::string long_about;  // empty: --help shows `about` as -h does
  std::vector<ArgDef> args;
};

struct CommandTree {
  std::string about;
  std::vector<CommandDef> subcommands;  // in help order
};

// The tree, built anew for each parse.
CommandTree build_cli_command();

// What the parser does when it doesn't hand back a `Cli`: print `text` on
// standard output (help) or standard error, and end with `status`.
struct ParseExit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
};

// Parses `args` (the program path first). A pure function, so tests can check
// every output byte and status.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

// Reads the process arguments and parses them; on help or a bad command line
// it prints the parser's output and ends the process with its status.
Cli parse_cli_matches(int argc, char** argv);

}  // namespace tovix::cli
