// `pair`, `relay` and `doctor` as a terminal shows them, with a scripted daemon,
// and the agent check object.
#include <fstream>

#include "cli/daemon_commands.h"
#include "cli/qr.h"
#include "fixture.h"

namespace control_test {
namespace {

using tovix::control::AgentCheckSource;
using tovix::control::AgentState;
using tovix::cli::DaemonCommandIo;

// Scripted stands in for both the daemon and the terminal. The callbacks from io() capture this,
// so a Scripted must outlive every use of the io it hands out. Each test or case builds a fresh
// one so that recorded calls and printed text never carry over between runs.
struct Scripted {
  // Every call gets this same answer whatever its method, path or body, so a test scripts one
  // daemon reply per Scripted.
  std::expected<Json, std::string> answer = Json::object();
  std::vector<std::string> calls;  // "METHOD path body"
  std::string printed;
  std::vector<std::string> opened;
  bool open_ok = true;

  DaemonCommandIo io() {
    DaemonCommandIo io;
    // A call is recorded as one string of method, path and either the compact JSON body or "-",
    // such as "POST /pair -", so tests can compare whole requests with EXPECT_EQ.
    io.call = [this](std::string_view method, std::string_view path, const std::optional<Json>& body) {
      calls.push_back(std::string(method) + " " + std::string(path) + " " + (body ? body->dump() : "-"));
      return answer;
    };
    io.print = [this](std::string_view text) { printed += text; };
    io.open_in_simulator = [this](const std::string& link) {
      opened.push_back(link);
      return open_ok;
    };
    // With no daemon, doctor falls back to these fixed local checks: Claude Code installed at a
    // path and not signed in. The expected doctor output without a daemon depends on exactly these
    // two fields.
    io.local_checks = [] { return Json{{"claude", "/usr/local/bin/claude"}, {"claudeSignedIn", false}}; };
    return io;
  }
};

TEST(PairCommand, PrintsSentenceCodeAndLink) {
  const std::string link = "tovix://pair?v=1&mac=ab&name=Mac&code=ABCD-EFGH";
  // Four runs cover both values of the simulator flag against both open outcomes. The sentence
  // about the simulator is expected only when the flag is set, and open_in_simulator is called
  // only then.
  for (bool simulator : {false, true}) {
    for (bool open_ok : {true, false}) {
      Scripted s;
      s.answer = Json{{"code", "ABCD-EFGH"}, {"url", link}};
      s.open_ok = open_ok;
      ASSERT_TRUE(tovix::cli::pair_command(simulator, s.io()).has_value());
      // The expectation is built from the same render_qr and encode_qr the command uses, so this
      // checks the layout around the code (leading blank line, link on its own line, trailing
      // blank line) rather than the QR modules.
      std::string expected = "\nScan this with Tovix on your iPhone (the code works once, for 10 minutes):\n\n" +
                             tovix::cli::render_qr(*tovix::cli::encode_qr(link)) + "\n" + link + "\n\n";
      if (simulator) {
        expected += open_ok ? "Opened in the booted simulator.\n"
                            : "Couldn't open it in the simulator (is one booted?).\n";
      }
      EXPECT_EQ(s.printed, expected);
      // In every run, pairing sends exactly one request, a POST to /pair without a body.
      EXPECT_EQ(s.calls, std::vector<std::string>{"POST /pair -"});
      EXPECT_EQ(s.opened.size(), simulator ? 1u : 0u);
    }
  }
}

TEST(PairCommand, ErrorsPassThroughAndOddAnswersGiveAnEmptyLink) {
  Scripted s;
  // The daemon's error text comes back unchanged as the command's error, and nothing at all is
  // printed.
  s.answer = std::unexpected(std::string("the daemon isn't running (start it with `tovix run`)"));
  auto r = tovix::cli::pair_command(false, s.io());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the daemon isn't running (start it with `tovix run`)");
  EXPECT_EQ(s.printed, "");

  Scripted odd;
  // When url is a number rather than a string, the command still succeeds and prints an empty
  // link. The output then ends with three newlines: the one after the QR, the one closing the
  // empty link line, and the closing blank line.
  odd.answer = Json{{"url", 42}};
  ASSERT_TRUE(tovix::cli::pair_command(false, odd.io()).has_value());
  EXPECT_EQ(odd.printed.substr(odd.printed.size() - 3), "\n\n\n");  // the empty link line
}

TEST(PairCommand, SimulatorOpensThroughXcrunOnPath) {
  TempHome dir;
  auto script = dir.path() / "xcrun";
  // This is the real io, which starts processes, so it finds xcrun through PATH.
  auto io = tovix::cli::default_daemon_command_io();
  for (int code : {0, 3}) {
    // The fake xcrun writes each of its arguments followed by a space into an args file next to
    // itself, then exits with the given code. Exit 0 should count as opened and exit 3 as a
    // failure.
    tovix::test::write_script(script, "printf '%s ' \"$@\" > \"$(dirname \"$0\")/args\"\nexit " + std::to_string(code));
    PathGuard path(dir.path().string());
    EXPECT_EQ(io.open_in_simulator("tovix://pair?v=1&code=A B"), code == 0);
    // The link with a space arrives as one argument after "simctl openurl booted", with "code=A B"
    // intact.
    EXPECT_EQ(tovix::test::read_file(dir.path() / "args"), "simctl openurl booted tovix://pair?v=1&code=A B ");
  }
  // With the script removed and PATH holding only the folder, no xcrun can be found, and opening
  // reports false.
  std::filesystem::remove(script);
  PathGuard path(dir.path().string());
  ::setenv("PATH", dir.path().c_str(), 1);  // no xcrun anywhere
  EXPECT_FALSE(io.open_in_simulator("x"));
}

TEST(RelayCommand, RequestsAndLines) {
  struct Case {
    std::optional<std::string> choice, url, key;
    Json answer;
    std::string call;
    std::string printed;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, Json::object(), "GET /status -",
       "Choice: none (TOVIX_RELAYS sets the relays)\nHome relay: none\n"},
      {"custom", "https://r.example", "k",
       Json{{"relayChoice", "custom"}, {"relayCustom", "https://r.example"}, {"relayCustomKey", "k"},
            {"relay", "https://r.example/"}, {"relayOurs", false}},
       R"(POST /relay/custom {"key":"k","url":"https://r.example"})",
       "Switching to custom...\nChoice: custom\nCustom relay: https://r.example (with a key)\n"
       "Home relay: https://r.example/\n"},
      {"custom", "https://r.example", std::nullopt, Json{{"relayCustom", "https://r.example"}},
       R"(POST /relay/custom {"key":null,"url":"https://r.example"})",
       "Switching to custom...\nChoice: none (TOVIX_RELAYS sets the relays)\nCustom relay: https://r.example\n"
       "Home relay: none\n"},
      {"ours", std::nullopt, "k", Json{{"relayChoice", "ours"}, {"relay", "https://own/"}, {"relayOurs", true}},
       "POST /relay/ours -", "Switching to ours...\nChoice: ours\nHome relay: https://own/ (Tovix's)\n"},
      // No choice word can step onto another route.
      {"../pair", std::nullopt, std::nullopt, Json::object(), "POST /relay/%2E%2E%2Fpair -",
       "Switching to ../pair...\nChoice: none (TOVIX_RELAYS sets the relays)\nHome relay: none\n"},
  };
  // Without a choice, only GET /status is sent. With a choice, a POST goes to /relay/ followed by
  // the choice with every unsafe byte percent-encoded, so "../pair" cannot reach /pair. Only
  // custom sends a body, and a missing key is sent as null. A missing relayChoice prints "none"
  // with the TOVIX_RELAYS note. The custom line appears when relayCustom is set and gets "(with a
  // key)" from relayCustomKey. "(Tovix's)" follows the home relay when relayOurs is true.
  for (const auto& c : cases) {
    Scripted s;
    s.answer = c.answer;
    ASSERT_TRUE(tovix::cli::relay_command(c.choice, c.url, c.key, s.io()).has_value());
    EXPECT_EQ(s.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(s.printed, c.printed);
  }

  Scripted failing;
  failing.answer = std::unexpected(std::string("the daemon isn't answering (x )"));
  auto r = tovix::cli::relay_command("automatic", std::nullopt, std::nullopt, failing.io());
  ASSERT_FALSE(r.has_value());
  // The switching line is printed before the request, so a failed request leaves only that line
  // while the error is returned.
  EXPECT_EQ(failing.printed, "Switching to automatic...\n");
}

TEST(DoctorCommand, WithoutADaemonUsesLocalChecks) {
  Scripted s;
  s.answer = std::unexpected(std::string("the daemon isn't running (start it with `tovix run`)"));
  tovix::cli::doctor_command(s.io());
  // The stopped daemon line keeps the error text without its parenthesised hint. The Codex, Cursor
  // and Antigravity fields are absent from the local checks, so each of those gets its optional
  // install hint.
  EXPECT_EQ(s.printed,
            "ok       Claude Code: /usr/local/bin/claude\n"
            "missing  Claude Code sign-in: not signed in; run `claude auth login` and sign in\n"
            "missing  Codex: optional: install the Codex app or the codex CLI (or set TOVIX_CODEX)\n"
            "missing  Cursor CLI: optional: install the Cursor CLI (or set TOVIX_CURSOR)\n"
            "missing  Antigravity CLI: optional: install the Antigravity CLI (or set TOVIX_ANTIGRAVITY)\n"
            "stopped  daemon: the daemon isn't running\n");
}

TEST(DoctorCommand, AllLinesOfARunningDaemon) {
  Scripted s;
  // claudeSignIn replaces the sign-in command in the hint. A null cursor gives the missing line
  // and no sign-in line, and cursorProblem adds a problem line. A null antigravityProblem adds
  // nothing. A true codexSignedIn gives an ok sign-in line. The unreachable relay status becomes a
  // problem line.
  s.answer = Json{{"checks",
                   {{"claude", "2.1"}, {"claudeSignedIn", false}, {"claudeSignIn", "claude login"},
                    {"codex", "0.9"}, {"codexSignedIn", true}, {"cursor", nullptr}, {"cursorSignedIn", nullptr},
                    {"cursorProblem", "hook plugin missing"}, {"antigravity", "1.0"},
                    {"antigravitySignedIn", false}, {"antigravityProblem", nullptr}}},
                  {"macName", "Studio"}, {"connectedPhones", 2}, {"relayStatus", "unreachable"}};
  tovix::cli::doctor_command(s.io());
  EXPECT_EQ(s.printed,
            "ok       Claude Code: 2.1\n"
            "missing  Claude Code sign-in: not signed in; run `claude login` and sign in\n"
            "ok       Codex: 0.9\n"
            "ok       Codex sign-in: signed in\n"
            "missing  Cursor CLI: optional: install the Cursor CLI (or set TOVIX_CURSOR)\n"
            "problem  Cursor: hook plugin missing\n"
            "ok       Antigravity CLI: 1.0\n"
            "missing  Antigravity sign-in: not signed in, or no GEMINI_API_KEY; run `agy`\n"
            "ok       daemon: running as Studio (2 phone(s) connected)\n"
            "problem  relay: can't reach it; check the network, VPN or proxy (still trying)\n");
}

TEST(DoctorCommand, RelayLineNotes) {
  struct Case {
    Json status;
    std::string line;
  } cases[] = {
      {Json{{"relayStatus", "connecting"}}, "wait     relay: connecting\n"},
      {Json{{"relayStatus", 3}}, "wait     relay: connecting\n"},
      {Json::object(), "wait     relay: connecting\n"},
      {Json{{"relayStatus", "online"}, {"relay", "https://c/"}, {"relayChoice", "custom"}, {"relayOurs", true}},
       "ok       relay: https://c/ (a custom relay: chosen in the menu bar app)\n"},
      {Json{{"relayStatus", "online"}, {"relay", "https://k7/"}, {"relayChoice", "automatic"}},
       "ok       relay: https://k7/\n"},
      {Json{{"relayStatus", "online"}, {"relayChoice", "ours"}, {"relayOurs", true}},
       "ok       relay: none (Tovix's relay: chosen in the menu bar app)\n"},
      {Json{{"relayStatus", "online"}, {"relay", "https://own/"}, {"relayOurs", true},
            {"relayFallback", {{"reason", "lastRun"}, {"since", 1}}}},
       "ok       relay: https://own/ (Tovix's relay: k7's were unreachable last run)\n"},
      {Json{{"relayStatus", "online"}, {"relay", "https://own/"}, {"relayOurs", true},
            {"relayFallback", {{"reason", "k7Unreachable"}, {"since", 1}}}},
       "ok       relay: https://own/ (Tovix's relay: k7's were unreachable)\n"},
      // No fallback happened: the own relay is the only one, or the environment named it.
      {Json{{"relayStatus", "online"}, {"relay", "https://own/"}, {"relayOurs", true},
            {"relayChoice", "automatic"}},
       "ok       relay: https://own/ (Tovix's relay: no preset relays are configured)\n"},
      {Json{{"relayStatus", "online"}, {"relay", "https://127.0.0.1:7843/"}, {"relayOurs", true}},
       "ok       relay: https://127.0.0.1:7843/ (named in TOVIX_RELAYS)\n"},
  };
  for (const auto& c : cases) {
    Scripted s;
    Json status = c.status;
    // Null checks make every install line "missing" and print no sign-in lines, so the test
    // compares only the last two lines: daemon and relay.
    status["checks"] = nullptr;  // every install line missing, no sign-in lines
    s.answer = status;
    tovix::cli::doctor_command(s.io());
    // Without macName the daemon line says "this Mac", and a missing connectedPhones is printed
    // verbatim as "null".
    std::string tail = "ok       daemon: running as this Mac (null phone(s) connected)\n" + c.line;
    ASSERT_GE(s.printed.size(), tail.size());
    // A relayStatus that is not "online", not a string or absent reads "connecting". When online,
    // a custom choice is noted even when relayOurs is true, and so is ours. The fallback reason
    // picks the "last run" or plain unreachable wording. relayOurs with automatic and no fallback
    // means no presets, and relayOurs with neither means TOVIX_RELAYS named it.
    EXPECT_EQ(s.printed.substr(s.printed.size() - tail.size()), tail) << c.status.dump();
    EXPECT_EQ(s.printed.find("sign-in"), std::string::npos);
  }
}

// Each source's fields are merged in order, so a later source overwrites earlier keys: "claude"
// ends as "overridden". A non-object field such as the array adds nothing. A not_installed source
// is listed only when its fifth field is true. A missing or non-object entry is rebuilt from id
// and name, and status and install are added to every entry.
TEST(LocalChecks, MergesFieldsAndListsAgents) {
  std::vector<AgentCheckSource> agents = {
      {"claude", "Claude Code", Json{{"claude", "2.1"}, {"claudeSignedIn", true}}, AgentState::ready,
       false, Json{{"id", "claude"}, {"name", "Claude Code"}, {"model", "x"}}, "https://claude.example"},
      // Not installed and not listed: its fields count, it has no entry.
      {"codex", "Codex", Json{{"codex", nullptr}, {"claude", "overridden"}}, AgentState::not_installed,
       false, std::nullopt, "https://codex.example"},
      {"cursor", "Cursor", Json::array(), AgentState::not_installed, true, std::nullopt, ""},
      {"c1", "Mine", Json::object(), AgentState::problem, false, Json("not an object"), ""},
  };
  EXPECT_EQ(tovix::control::local_checks_of(agents),
            Json::parse(R"({"agents":[
              {"id":"claude","install":"https://claude.example","model":"x","name":"Claude Code","status":"ready"},
              {"id":"cursor","install":"","name":"Cursor","status":"notInstalled"},
              {"id":"c1","install":"","name":"Mine","status":"problem"}],
              "claude":"overridden","claudeSignedIn":true,"codex":null})"));
}

}  // namespace
}  // namespace control_test
