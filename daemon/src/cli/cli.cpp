/*
 * Parses the daemon's command line by hand and writes its help and error texts. build_cli_command
 * describes every subcommand and its arguments as data, and parse_cli picks the subcommand from
 * the first word. parse_subcommand then matches the remaining words against that command's
 * ArgDefs, collecting them in a Matches by argument index, and build turns the matches into the
 * typed Cli variant. Help and errors come back as a ParseExit carrying the status, the stream and
 * the text, and only parse_cli_matches prints it and exits.
 */
#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "p2p/dispatch.h"

namespace tovix::cli {

namespace {

using Kind = ArgDef::Kind;

// The three helpers fill ArgDef in field order: kind, long name, value name, required, default,
// help. Only positionals can be required or carry a default.
ArgDef flag(std::string name, std::string value_name, std::string help) {
  return {Kind::Flag, std::move(name), std::move(value_name), false, std::nullopt, std::move(help)};
}
ArgDef option(std::string name, std::string value_name, std::string help) {
  return {Kind::Option, std::move(name), std::move(value_name), false, std::nullopt,
          std::move(help)};
}
ArgDef positional(std::string value_name, bool required, std::string help = {},
                   std::optional<std::string> default_value = std::nullopt) {
  return {Kind::Positional, {}, std::move(value_name), required, std::move(default_value),
          std::move(help)};
}

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ---- help output ---------------------------------------------------------

std::string positional_label(const ArgDef& a) {
  // A required positional shows as <NAME>, an optional one as [NAME].
  return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
}

std::string option_label(const ArgDef& a) {
  // The four leading spaces stand where a short form would sit, so that long names line up with
  // the "-h, --help" row.
  std::string s = "    --" + a.long_name;
  if (a.kind == Kind::Option) s += " <" + a.value_name + ">";
  return s;
}

// For example, "Usage: tovix relay [OPTIONS] [CHOICE] [URL]". [OPTIONS] appears only when the
// command has a flag or an option, and positionals follow in declaration order.
std::string usage_line(std::string_view bin, const CommandDef& c) {
  std::string s = "Usage: " + std::string(bin) + " " + c.name;
  bool has_options = std::any_of(c.args.begin(), c.args.end(),
                                 [](const ArgDef& a) { return a.kind != Kind::Positional; });
  if (has_options) s += " [OPTIONS]";
  for (const auto& a : c.args) {
    if (a.kind == Kind::Positional) s += " " + positional_label(a);
  }
  return s;
}

std::string root_usage(std::string_view bin) { return "Usage: " + std::string(bin) + " <COMMAND>"; }

struct Row {
  std::string label;
  std::string help;
};

// One section of "label  help" rows; in the long form each help goes on its
// own indented line, with an empty line between rows.
void write_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows,
                bool long_form) {
  // In the short form, every help starts two columns past the widest label. With labels "ab" and
  // "abcd", "ab" gets four spaces of padding and "abcd" gets two.
  out += heading;
  out += ":\n";
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.label.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (long_form) {
      if (i > 0) out += "\n";
      out += "  " + r.label + "\n";
      std::size_t start = 0;
      // The help is split at newlines: empty pieces become blank lines, and the others are
      // indented ten spaces. An empty help writes nothing under its label.
      while (!r.help.empty() && start <= r.help.size()) {
        auto end = r.help.find('\n', start);
        auto line = r.help.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += line.empty() ? "\n" : "          " + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else {
      out += "  " + r.label;
      if (!r.help.empty()) {
        // Width is the largest label size, so the subtraction never goes below zero and each help
        // gets at least two spaces.
        out += std::string(width - r.label.size() + 2, ' ');
        out += r.help;
      }
      out += "\n";
    }
  }
}

std::string subcommand_help(std::string_view bin, const CommandDef& c, bool long_form) {
  // Only a command with a long description has a long form at all.
  bool has_long = !c.long_about.empty();
  long_form = long_form && has_long;

  // The long form starts from long_about, the short form from about; the rest of the layout is
  // shared.
  std::string out = long_form ? c.long_about : c.about;
  out += "\n\n" + usage_line(bin, c) + "\n";

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& a : c.args) {
    std::string help = a.help;
    if (a.default_value) {
      // A default goes after a blank line in the long form, after a space in the short form, or
      // stands alone when there is no help. For example, ARGS shows "Arguments as JSON [default:
      // {}]".
      help += long_form ? (help.empty() ? "" : "\n\n") : (help.empty() ? "" : " ");
      help += "[default: " + *a.default_value + "]";
    }
    if (a.kind == Kind::Positional) {
      positionals.push_back({positional_label(a), help});
    } else {
      options.push_back({option_label(a), help});
    }
  }
  std::string help_help = "Print help";
  // The hint to the other form appears only when the command has a long form. Otherwise it reads
  // just "Print help".
  if (has_long) help_help += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_help});

  if (!positionals.empty()) {
    out += "\n";
    write_rows(out, "Arguments", positionals, long_form);
  }
  // The Options section is always written because the -h/--help row is always present, even when
  // the command declares no option.
  out += "\n";
  write_rows(out, "Options", options, long_form);
  return out;
}

std::string root_help(std::string_view bin, const CommandTree& t) {
  std::string out = t.about + "\n\n" + root_usage(bin) + "\n\n";
  std::vector<Row> rows;
  for (const auto& c : t.subcommands) rows.push_back({c.name, c.about});
  rows.push_back({"help", std::string(kHelpAbout)});
  write_rows(out, "Commands", rows, false);
  out += "\n";
  write_rows(out, "Options", {{"-h, --help", "Print help"}}, false);
  return out;
}

std::string help_command_help(std::string_view bin) {
  std::string out = std::string(kHelpAbout) + "\n\nUsage: " + std::string(bin) +
                    " help [COMMAND]\n\n";
  write_rows(out, "Arguments", {{"[COMMAND]", "Print help for the subcommand"}}, false);
  return out;
}

// ---- errors --------------------------------------------------------------

ParseExit error_exit(std::string message, std::optional<std::string> usage = std::nullopt) {
  // Errors go to stderr with status 2. The usage line is added only when one is passed in.
  std::string out = "error: " + message + "\n\n";
  if (usage) out += *usage + "\n\n";
  out += "For more information, try '--help'.\n";
  return {2, false, std::move(out)};
}

// Help goes to stdout with status 0.
ParseExit help_exit(std::string text) { return {0, true, std::move(text)}; }

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Whole numbers only, as an unsigned 64-bit value; the reasons are the ones
// users know from the usual integer parsers.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
  // An out-of-range result counts as "too large" only for all-digit text. Any other failure is an
  // invalid digit, including a sign, a decimal point or trailing letters. For example,
  // "99999999999999999999" is too large, while "12x" and "-1" are invalid.
  if (text.empty()) return "cannot parse integer from empty string";
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    bool digits = std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (digits) return "number too large to fit in target type";
  }
  if (ec != std::errc() || p != text.data() + text.size()) return "invalid digit found in string";
  return std::nullopt;
}

std::string basename_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A path ending in '/' gives an empty name, which becomes "tovix".
  return name.empty() ? "tovix" : name;
}

// A hidden alias selects its command just like the name does (for example, "p2p" selects run), but
// root_help lists names only.
const CommandDef* find_subcommand(const CommandTree& t, std::string_view word) {
  for (const auto& c : t.subcommands) {
    if (c.name == word) return &c;
    for (const auto& alias : c.hidden_aliases) {
      if (alias == word) return &c;
    }
  }
  return nullptr;
}

// The values one subcommand received, by argument index.
struct Matches {
  // Positionals and options store their text under their index in CommandDef::args. Flags appear
  // only when they were given.
  std::map<std::size_t, std::string> values;
  std::map<std::size_t, bool> flags;
};

// A positional is found by its value name and any other argument by its long name. A given value
// wins over the default, and an argument that is not declared gives none.
std::optional<std::string> value_of(const CommandDef& c, const Matches& m, std::string_view name) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const auto& a = c.args[i];
    bool named = a.kind == Kind::Positional ? a.value_name == name : a.long_name == name;
    if (!named) continue;
    if (auto it = m.values.find(i); it != m.values.end()) return it->second;
    return a.default_value;
  }
  return std::nullopt;
}

bool flag_of(const CommandDef& c, const Matches& m, std::string_view name) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    // A flag is true only when it was given; a name that is not a declared flag reads as false.
    if (c.args[i].kind == Kind::Flag && c.args[i].long_name == name) return m.flags.contains(i);
  }
  return false;
}

// Commands are told apart by name, and any name not tested below falls through to the Client case.
// A new subcommand therefore needs its own test here.
std::variant<Cli, ParseExit> build(const CommandDef& c, const Matches& m) {
  const std::string& n = c.name;
  auto text = [&](std::string_view name) { return value_of(c, m, name).value_or(""); };
  if (n == "run") return Cli{Run{}};
  if (n == "pair") return Cli{Pair{flag_of(c, m, "simulator")}};
  if (n == "list") return Cli{List{flag_of(c, m, "all"), flag_of(c, m, "json")}};
  if (n == "devices") return Cli{Devices{}};
  if (n == "unpair") return Cli{Unpair{text("WHICH")}};
  if (n == "doctor") return Cli{Doctor{}};
  if (n == "relay") {
    return Cli{Relay{value_of(c, m, "CHOICE"), value_of(c, m, "URL"), value_of(c, m, "key")}};
  }
  if (n == "cursor-hook") return Cli{CursorHook{text("EVENT")}};
  if (n == "antigravity-hook") return Cli{AntigravityHook{text("EVENT")}};
  // client
  Client client{text("CMD"), text("ARGS"), std::nullopt};
  // --secs is checked only here, after all parsing is done. For example, "--secs 1.5" gives
  // "invalid value '1.5' for '--secs <SECS>': invalid digit found in string".
  if (auto secs = value_of(c, m, "secs")) {
    std::uint64_t v = 0;
    if (auto why = parse_u64(*secs, v)) {
      return error_exit("invalid value " + single_quoted(*secs) + " for '--secs <SECS>': " + *why);
    }
    client.secs = v;
  }
  return Cli{client};
}

std::variant<Cli, ParseExit> parse_subcommand(std::string_view bin, const CommandDef& c,
                                              std::span<const std::string> rest) {
  Matches m;
  std::vector<std::size_t> positional_slots;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (c.args[i].kind == Kind::Positional) positional_slots.push_back(i);
  }
  std::size_t next_positional = 0;
  bool only_positionals = false;
  const std::string usage = usage_line(bin, c);

  for (std::size_t t = 0; t < rest.size(); ++t) {
    const std::string& word = rest[t];
    // A lone "-" is a value, as is every word once "--" has been seen. Positionals fill their
    // slots in declaration order.
    bool is_positional = only_positionals || word == "-" || !word.starts_with("-");
    if (is_positional) {
      if (next_positional >= positional_slots.size()) {
        return error_exit("unexpected argument " + single_quoted(word) + " found", usage);
      }
      m.values[positional_slots[next_positional++]] = word;
      continue;
    }
    if (word == "--") {
      only_positionals = true;
      continue;
    }
    // "-h" gives the short help and "--help" the long one. No other single-dash word is accepted.
    if (word == "-h") return help_exit(subcommand_help(bin, c, false));
    if (!word.starts_with("--")) {
      return error_exit("unexpected argument " + single_quoted(word) + " found", usage);
    }
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> inline_value;
    // "--name=value" splits at the first '='. "--help=x" is therefore not help and ends in the
    // unknown-argument error.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" && !inline_value) return help_exit(subcommand_help(bin, c, true));
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      // Only flags and options are matched by long name; positional value names can't be given as
      // "--NAME".
      if (c.args[i].kind != Kind::Positional && c.args[i].long_name == body) index = i;
    }
    if (!index) return error_exit("unexpected argument " + single_quoted("--" + std::string(body)) + " found", usage);
    const ArgDef& a = c.args[*index];
    // A flag takes no value and may appear only once.
    if (a.kind == Kind::Flag) {
      if (inline_value) {
        return error_exit("unexpected value " + single_quoted(*inline_value) + " for '--" + a.long_name +
                              "' found; no more were expected",
                          usage);
      }
      if (m.flags.contains(*index)) {
        return error_exit("the argument '--" + a.long_name + "' cannot be used multiple times", usage);
      }
      m.flags[*index] = true;
      continue;
    }
    // An option given twice is an error, whether its value was inline or separate.
    if (m.values.contains(*index)) {
      return error_exit("the argument '--" + a.long_name + " <" + a.value_name +
                            ">' cannot be used multiple times",
                        usage);
    }
    // Without '=', the next word is taken as the value even if it starts with '-', so "--key --x"
    // sets key to "--x". When no word follows, the error is written without the usage line.
    if (!inline_value) {
      if (t + 1 >= rest.size()) {
        return error_exit("a value is required for '--" + a.long_name + " <" + a.value_name +
                          ">' but none was supplied");
      }
      inline_value = rest[++t];
    }
    m.values[*index] = *inline_value;
  }

  // Every missing required positional is listed, one per line, and the final newline is dropped
  // before the message is built.
  std::string missing;
  for (auto slot : positional_slots) {
    if (c.args[slot].required && !m.values.contains(slot)) {
      missing += "  " + positional_label(c.args[slot]) + "\n";
    }
  }
  if (!missing.empty()) {
    missing.pop_back();
    return error_exit("the following required arguments were not provided:\n" + missing, usage);
  }
  return build(c, m);
}

// With no word, this prints the root help. "help help", "help -h" and "help --help" print the help
// command's own help, and a subcommand gets its long help. More than one word is an error.
std::variant<Cli, ParseExit> parse_help_command(std::string_view bin, const CommandTree& tree,
                                                std::span<const std::string> rest) {
  std::string usage = "Usage: " + std::string(bin) + " help [COMMAND]";
  if (rest.empty()) return help_exit(root_help(bin, tree));
  const std::string& word = rest[0];
  if (word == "-h" || word == "--help") return help_exit(help_command_help(bin));
  if (word.starts_with("-") && word != "-") {
    return error_exit("unexpected argument " + single_quoted(word) + " found", usage);
  }
  if (rest.size() > 1) return error_exit("unexpected argument " + single_quoted(rest[1]) + " found", usage);
  if (word == "help") return help_exit(help_command_help(bin));
  const CommandDef* c = find_subcommand(tree, word);
  if (!c) return error_exit("unrecognized subcommand " + single_quoted(word), usage);
  return help_exit(subcommand_help(bin, *c, true));
}

// The phone methods that `client` can send, for its long help.
std::string client_commands_text() {
  // Method names are joined with ", ", in the order the p2p lists hold them.
  auto joined = [](const auto& names) {
    std::string out;
    for (std::string_view name : names) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  };
  return "Commands answered once: " + joined(p2p::kOneShotMethods) +
         ". Commands that stream (stop them with --secs or Ctrl+C): " +
         joined(p2p::kStreamingMethods) + ".";
}

}  // namespace

// Each CommandDef is given as name, hidden aliases, about, long about and args. Only client has a
// long about, so only client's help has a distinct long form.
CommandTree build_cli_command() {
  CommandTree t;
  t.about =
      "Tovix: use your AI agents from your phone. Runs on your Mac and lets your iPhone follow, "
      "approve, continue and start your coding agent chats";
  t.subcommands = {
      {"run",
       {"p2p"},
       "Run the daemon (P2P server). Run it in a terminal or from the menu bar app, never inside a "
       "Claude session",
       {},
       {}},
      {"pair",
       {},
       "Show a pairing QR code (asks the running daemon for a one-time code)",
       {},
       {flag("simulator", "SIMULATOR", "Also open the pairing link in the booted iOS Simulator")}},
      {"list",
       {},
       "Print projects and chats as the phone sees them",
       {},
       {flag("all", "ALL", "Include archived chats"),
        flag("json", "JSON", "Print JSON instead of text")}},
      {"devices", {}, "List paired phones", {}, {}},
      {"unpair", {}, "Remove a paired phone (by name or key prefix)", {}, {positional("WHICH", true)}},
      {"doctor",
       {},
       "Check what the daemon needs: the Claude desktop app, Codex, Cursor, Antigravity",
       {},
       {}},
      {"relay",
       {},
       "Show or switch the relay choice of the running daemon, as the menu bar app's \u22ef menu does",
       {},
       {positional("CHOICE", false,
                   "`automatic` (k7's first, Tovix's relay if they can't be reached), `ours` "
                   "(Tovix's only) or `custom` (the relay at `url` only, kept once reached)"),
        positional("URL", false, "The custom relay's `https://` address"),
        option("key", "KEY", "The custom relay's access key, if it has one")}},
      {"cursor-hook",
       {},
       "Cursor's approval hook for phone turns: Cursor runs it, not people",
       {},
       {positional("EVENT", true)}},
      {"antigravity-hook",
       {},
       "Antigravity's approval hook for phone turns: Antigravity runs it, not people",
       {},
       {positional("EVENT", true)}},
      {"client",
       {},
       "Test client: send one command over P2P like the phone does (pairs itself the first time)",
       "Test client: send one command over P2P like the phone does (pairs itself the first "
       "time).\n\nExamples: `client hello`, `client list_projects`, `client get_messages "
       "'{\"chatId\":\"\u2026\"}'`, `client send_message '{\"chatId\":\"\u2026\",\"text\":\"hi\"}'`, "
       "`client watch_session '{\"chatId\":\"\u2026\"}' --secs 30`.\n\n" + client_commands_text(),
       {positional("CMD", true), positional("ARGS", false, "Arguments as JSON", "{}"),
        option("secs", "SECS", "Stop a streaming command after this many seconds")}},
  };
  return t;
}

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  const CommandTree tree = build_cli_command();
  // The program name shown in usage lines is the last path part of argv[0], or "tovix" when there
  // are no arguments.
  const std::string bin = basename_of(args.empty() ? std::string_view("tovix") : args[0]);
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);

  // A bare program name shows the root help, as an error.
  if (rest.empty()) return ParseExit{2, false, root_help(bin, tree)};

  const std::string usage = root_usage(bin);
  // Only the first word decides: -h/--help shows the root help, "help" and subcommands hand the
  // remaining words on, and any other dash word is rejected. The loop ends without returning only
  // when "--" is the last word.
  for (std::size_t t = 0; t < rest.size(); ++t) {
    const std::string& word = rest[t];
    if (word == "-h" || word == "--help") return help_exit(root_help(bin, tree));
    if (word == "--") {
      // Everything after "--" is a value, and the root takes no values.
      if (t + 1 < rest.size()) {
        return error_exit("unexpected argument " + single_quoted(rest[t + 1]) + " found", usage);
      }
      break;
    }
    if (word.starts_with("-") && word != "-") {
      return error_exit("unexpected argument " + single_quoted(word) + " found", usage);
    }
    if (word == "help") return parse_help_command(bin, tree, rest.subspan(t + 1));
    const CommandDef* c = find_subcommand(tree, word);
    if (!c) return error_exit("unrecognized subcommand " + single_quoted(word), usage);
    return parse_subcommand(bin, *c, rest.subspan(t + 1));
  }

  // This gives "[subcommands: run, pair, list, devices, unpair, doctor, relay, cursor-hook,
  // antigravity-hook, client, help]", with hidden aliases left out.
  std::string names;
  for (const auto& c : tree.subcommands) names += c.name + ", ";
  names += "help";
  return error_exit(single_quoted(bin) + " requires a subcommand but one was not provided\n  [subcommands: " +
                        names + "]",
                    usage);
}

// It returns only a parsed Cli. For help or an error it writes the text to the chosen stream,
// flushes it, and exits with the ParseExit status.
Cli parse_cli_matches(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(parsed);
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace tovix::cli
