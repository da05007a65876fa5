/*
 * Implements the `pair`, `relay` and `doctor` subcommands, each making one control API call
 * through a DaemonCommandIo and printing what the daemon answered. Every printed line starts with
 * one time stamp, taken when the command starts. The overloads without an io use
 * default_daemon_command_io, which wires in the real control client, standard output, xcrun and
 * the local checks; tests can pass their own. Answer fields are read leniently, so a missing or
 * wrongly typed field turns into fallback text rather than an error. Only a failed call makes
 * `pair` or `relay` fail; `doctor` falls back to the local checks and still succeeds.
 */
#include "cli/daemon_commands.h"

#include <fmt/core.h>

#include "cli/control_client.h"
#include "cli/qr.h"
#include "json/value.h"
#include "log/log.h"
#include "platform/process.h"

namespace tovix::cli {

using Json = nlohmann::json;

namespace {

// Yields nullopt when the value isn't an object, lacks the key, or holds anything but a string
// there, so a number or null at the key counts as absent.
std::optional<std::string> string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a real boolean true counts; a string "true", the number 1 or a missing key all read as
// false.
bool is_true_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Spawns xcrun and blocks until it exits; false when it can't be spawned, when waiting fails, or
// when the exit status isn't a success.
bool open_link_in_simulator(const std::string& link) {
  platform::Command cmd("xcrun");
  cmd.args({"simctl", "openurl", "booted"}).arg(link);
  auto child = platform::spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

DaemonCommandIo default_daemon_command_io() {
  DaemonCommandIo io;
  io.call = call_control_api;
  // write_out adds no line feed, so each caller's text carries its own.
  io.print = [](std::string_view text) { log::write_out(text); };
  io.open_in_simulator = open_link_in_simulator;
  io.local_checks = [] { return control::local_checks(); };
  return io;
}

// ---- pair ----

std::expected<void, std::string> pair_command(bool simulator) {
  return pair_command(simulator, default_daemon_command_io());
}

std::expected<void, std::string> pair_command(bool simulator, const DaemonCommandIo& io) {
  // A POST with no body; any call failure is returned as the command's error text unchanged.
  auto answer = io.call("POST", "/pair", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // A missing or non-string "url" becomes "", which encode_qr still turns into a valid empty code
  // rather than refusing.
  std::string link = string_at(*answer, "url").value_or("");
  // Taken once, so every line of this command's output carries the same time.
  const std::string stamp = log::log_timestamp();

  io.print(fmt::format(
      "{}\nScan this with Tovix on your iPhone (the code works once, for 10 minutes):\n\n", stamp));
  // Only the drawing's first line gets the stamp, since render_qr joins its rows with bare line
  // feeds. A refused encoding is printed rather than returned, and the link text below still lets
  // the user pair.
  if (auto matrix = encode_qr(link)) {
    io.print(fmt::format("{}{}\n", stamp, render_qr(*matrix)));
  } else {
    io.print(fmt::format("{}(couldn't draw the QR code: {})\n", stamp, matrix.error()));
  }
  io.print(fmt::format("{}{}\n\n", stamp, link));

  // A failed simulator open is only reported; the command still succeeds.
  if (simulator) {
    bool opened = io.open_in_simulator(link);
    io.print(fmt::format("{}{}\n", stamp,
                         opened ? "Opened in the booted simulator."
                                : "Couldn't open it in the simulator (is one booted?)."));
  }
  return {};
}

// ---- relay ----

std::string relay_route_path(std::string_view choice) {
  // Unreserved characters are kept and every other byte becomes %XX with uppercase hex digits
  // taken from its high and low nibbles. For example, "my.relay" gives "/relay/my%2Erelay" and
  // "a/b" gives "/relay/a%2Fb". An empty choice gives "/relay/".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/relay/";
  for (unsigned char c : choice) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      path.push_back(static_cast<char>(c));
    } else {
      // "." too, so that "." and ".." never act as path steps.
      path.push_back('%');
      path.push_back(kHex[c >> 4]);
      path.push_back(kHex[c & 15]);
    }
  }
  return path;
}

std::expected<void, std::string> relay_command(std::optional<std::string> choice,
                                               std::optional<std::string> url,
                                               std::optional<std::string> key) {
  return relay_command(std::move(choice), std::move(url), std::move(key),
                       default_daemon_command_io());
}

std::expected<void, std::string> relay_command(std::optional<std::string> choice,
                                               std::optional<std::string> url,
                                               std::optional<std::string> key,
                                               const DaemonCommandIo& io) {
  // With a choice, the command POSTs to that choice's route; without one it only reads /status.
  // Both answers are printed the same way.
  const std::string stamp = log::log_timestamp();
  std::expected<Json, std::string> answer;
  if (choice) {
    io.print(fmt::format("{}Switching to {}...\n", stamp, *choice));
    std::optional<Json> body;
    // A body is sent only when a url is given. The "key" field is then null when no key was given,
    // and a key given without a url is never sent.
    if (url) body = Json{{"url", *url}, {"key", key ? Json(*key) : Json(nullptr)}};
    answer = io.call("POST", relay_route_path(*choice), body);
  } else {
    answer = io.call("GET", "/status", std::nullopt);
  }
  if (!answer) return std::unexpected(answer.error());
  const Json& a = *answer;

  // The fallback text is printed when "relayChoice" is absent or isn't a string.
  io.print(fmt::format("{}Choice: {}\n", stamp,
                       string_at(a, "relayChoice").value_or("none (TOVIX_RELAYS sets the relays)")));
  // The custom line appears only when "relayCustom" is a string. For the key, only its presence is
  // shown, never its value.
  if (auto custom = string_at(a, "relayCustom")) {
    io.print(fmt::format("{}Custom relay: {}{}\n", stamp, *custom,
                         string_at(a, "relayCustomKey") ? " (with a key)" : ""));
  }
  io.print(fmt::format("{}Home relay: {}{}\n", stamp, string_at(a, "relay").value_or("none"),
                       is_true_at(a, "relayOurs") ? " (Tovix's)" : ""));
  return {};
}

// ---- doctor ----

void doctor_command() { doctor_command(default_daemon_command_io()); }

void doctor_command(const DaemonCommandIo& io) {
  const std::string stamp = log::log_timestamp();
  // When the call fails, the local checks stand in and the report ends with the "stopped" line.
  // When it succeeds without a "checks" field, checks is null.
  auto status = io.call("GET", "/status", std::nullopt);
  Json checks;
  if (status) {
    // With null checks, string_at yields nothing, so every install line prints "missing" and every
    // sign-in line is skipped.
    checks = status->is_object() && status->contains("checks") ? (*status)["checks"] : Json(nullptr);
  } else {
    checks = io.local_checks();
  }

  auto install_line = [&](std::string_view label, std::string_view key, std::string_view hint) {
    if (auto value = string_at(checks, key)) {
      io.print(fmt::format("{}ok       {}: {}\n", stamp, label, *value));
    } else {
      io.print(fmt::format("{}missing  {}: {}\n", stamp, label, hint));
    }
  };
  // Unlike install_line, this prints nothing at all unless the key holds a boolean, so an agent
  // that isn't installed gets no sign-in line.
  auto sign_in_line = [&](std::string_view label, std::string_view key, std::string_view hint) {
    if (!checks.is_object()) return;
    auto it = checks.find(key);
    if (it == checks.end() || !it->is_boolean()) return;
    if (it->get<bool>()) {
      io.print(fmt::format("{}ok       {}: signed in\n", stamp, label));
    } else {
      io.print(fmt::format("{}missing  {}: {}\n", stamp, label, hint));
    }
  };
  // Prints only when a problem text is present; silence means no problem was reported.
  auto problem_line = [&](std::string_view agent, std::string_view key) {
    if (auto value = string_at(checks, key)) {
      io.print(fmt::format("{}problem  {}: {}\n", stamp, agent, *value));
    }
  };

  install_line("Claude Code", "claude", "install the Claude desktop app (or set TOVIX_CLAUDE)");
  // The hint names the sign-in command that the checks suggest, falling back to "claude auth
  // login".
  sign_in_line("Claude Code sign-in", "claudeSignedIn",
               fmt::format("not signed in; run `{}` and sign in",
                           string_at(checks, "claudeSignIn").value_or("claude auth login")));
  install_line("Codex", "codex",
               "optional: install the Codex app or the codex CLI (or set TOVIX_CODEX)");
  sign_in_line("Codex sign-in", "codexSignedIn", "not signed in; open the Codex app and sign in");
  install_line("Cursor CLI", "cursor", "optional: install the Cursor CLI (or set TOVIX_CURSOR)");
  sign_in_line("Cursor sign-in", "cursorSignedIn", "not signed in; run `cursor-agent login`");
  problem_line("Cursor", "cursorProblem");
  install_line("Antigravity CLI", "antigravity",
               "optional: install the Antigravity CLI (or set TOVIX_ANTIGRAVITY)");
  sign_in_line("Antigravity sign-in", "antigravitySignedIn",
               "not signed in, or no GEMINI_API_KEY; run `agy`");
  problem_line("Antigravity", "antigravityProblem");

  // Daemon and relay lines need the status answer; without it the report stops after the agent
  // lines.
  if (!status) {
    io.print(fmt::format("{}stopped  daemon: {}\n", stamp, "the daemon isn't running"));
    return;
  }
  const Json& s = *status;
  // "connectedPhones" is printed as its JSON text, so a count shows as a number and a missing
  // field shows as "null".
  std::string phones = s.is_object() && s.contains("connectedPhones")
                           ? tovix::json::write(s["connectedPhones"])
                           : std::string("null");
  io.print(fmt::format("{}ok       daemon: running as {} ({} phone(s) connected)\n", stamp,
                       string_at(s, "macName").value_or("this Mac"), phones));

  // A missing status compares unequal to both strings and falls through to "connecting".
  auto relay_status = string_at(s, "relayStatus");
  if (relay_status == "unreachable") {
    io.print(fmt::format(
        "{}problem  relay: can't reach it; check the network, VPN or proxy (still trying)\n", stamp));
  } else if (relay_status == "online") {
    auto choice = string_at(s, "relayChoice");
    std::string note;
    // The order matters. A custom choice always gets its note. Otherwise, a relay not flagged as
    // Tovix's gets no note. For Tovix's relay, the note checks in turn an explicit "ours" choice,
    // a fallback whose reason is "lastRun", any fallback object, and lastly whether any choice was
    // made.
    if (choice == "custom") {
      note = " (a custom relay: chosen in the menu bar app)";
    } else if (!is_true_at(s, "relayOurs")) {
      note = "";
    } else if (choice == "ours") {
      note = " (Tovix's relay: chosen in the menu bar app)";
    } else if (s.contains("relayFallback") &&
               string_at(s["relayFallback"], "reason") == std::optional<std::string>("lastRun")) {
      note = " (Tovix's relay: k7's were unreachable last run)";
    } else if (s.contains("relayFallback") && s["relayFallback"].is_object()) {
      note = " (Tovix's relay: k7's were unreachable)";
    } else if (!string_at(s, "relayChoice")) {
      // No fallback happened: the environment named this relay.
      note = " (named in TOVIX_RELAYS)";
    } else {
      // No fallback happened: with no preset relays the own relay is the only one.
      note = " (Tovix's relay: no preset relays are configured)";
    }
    io.print(fmt::format("{}ok       relay: {}{}\n", stamp, string_at(s, "relay").value_or("none"),
                         note));
  } else {
    io.print(fmt::format("{}wait     relay: connecting\n", stamp));
  }
}

}  // namespace tovix::cli
