// The command line's control client: curl's config on standard input, the
// control.json look-up, and the error texts; against a stand-in curl that records
// what it was given, and against the real curl and an in-process server.
#include "cli/control_client.h"
#include "fixture.h"

namespace control_test {
namespace {

using tovix::cli::call_control_api;
using tovix::cli::curl_config_text;

using tovix::test::read_file;
using tovix::test::write_file;

// A curl that writes its arguments (one per line) and its standard input beside
// itself, then answers with the given script tail.
void install_fake_curl(const std::filesystem::path& dir, const std::string& tail) {
  // The script writes each argument on its own line to "args" and its standard input to "stdin"
  // beside itself, then runs the tail.
  auto script = dir / "curl";
  tovix::test::write_script(script, "d=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                                    "cat > \"$d/stdin\"\n" + tail);
}

// Headers become header = "..." lines with quotes and backslashes escaped, and a carriage return
// or line feed is refused.
TEST(CurlConfig, EscapesAndRefusesLineBreaks) {
  EXPECT_EQ(*curl_config_text({}), "");
  EXPECT_EQ(*curl_config_text({"X: a\"b\\c", "Y: 1"}), "header = \"X: a\\\"b\\\\c\"\nheader = \"Y: 1\"\n");
  for (std::string bad : {"X: a\nb", "X: a\rb"}) {
    auto r = curl_config_text({bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "a header can't have a line break");
  }
  // run_curl refuses the bad header itself, for a call that would otherwise succeed.
  auto refused = tovix::cli::run_curl({"--version"}, {"X: \r"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "a header can't have a line break");
}

// A missing or unreadable control.json gives the run hint when a relay is configured (a non-blank
// TOVIX_RELAYS or relay-choice.json), and the script hint otherwise.
TEST(ControlClient, NoControlFileMeansNotRunning) {
  const std::string run_hint = "the daemon isn't running (start it with `tovix run`)";
  const std::string script_hint =
      "the daemon isn't running (no relay is configured: start it with `bash scripts/start` "
      "in Tovix's source folder, which starts a relay on this machine first)";
  struct Case {
    const char* what;
    std::optional<std::string> relays_env;
    bool choice_file;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"no relay named anywhere", std::nullopt, false, script_hint},
      {"a blank TOVIX_RELAYS", " ", false, script_hint},
      {"TOVIX_RELAYS", "https://relay.example/", false, run_hint},
      {"a relay chosen with `tovix relay`", std::nullopt, true, run_hint},
  };
  for (const auto& c : cases) {
    TempHome home;
    tovix::test::EnvGuard relays("TOVIX_RELAYS", c.relays_env);
    if (c.choice_file) write_file(home.path() / "relay-choice.json", R"({"choice":"ours"})");
    auto r = call_control_api("GET", "/status", std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.hint) << c.what;
    // Unreadable counts the same.
    std::filesystem::create_directory(home.path() / "control.json");
    EXPECT_EQ(call_control_api("GET", "/status", std::nullopt).error(), c.hint) << c.what;
  }
}

// A parse error comes back as its own text, and the port must be an integer from 1 to 65535.
TEST(ControlClient, DamagedControlFile) {
  TempHome home;
  write_file(home.path() / "control.json", "{\"port\":");
  auto broken = call_control_api("GET", "/status", std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("EOF while parsing"), std::string::npos) << broken.error();

  // A port that is not 1-65535 is not wrapped or guessed at.
  for (std::string port : {"", R"("port":"4000",)", R"("port":0,)", R"("port":70000,)",
                           R"("port":65536,)", R"("port":-1,)", R"("port":80.5,)"}) {
    // Each variant is written with a token, so only the port decides the error.
    write_file(home.path() / "control.json", "{" + port + R"("token":"t"})");
    auto r = call_control_api("GET", "/status", std::nullopt);
    ASSERT_FALSE(r.has_value()) << port;
    EXPECT_EQ(r.error(), "the daemon isn't answering (control.json holds no port between 1 and 65535)");
  }
}

// The token and the body reach curl only through its config on standard input, not its arguments,
// so they don't show in the process list.
TEST(ControlClient, SecretsGoOnStandardInputOnly) {
  TempHome home;
  install_fake_curl(home.path(), "printf '{\"ok\":true}'");
  PathGuard path(home.path().string());
  write_file(home.path() / "control.json", R"({"pid":1,"port":4567,"token":"s3cret"})");

  auto r = call_control_api("POST", "/relay/custom", Json{{"url", "https://r.example"}, {"key", "k\"ey\\"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", true}}));

  EXPECT_EQ(read_file(home.path() / "args"),
            "--config\n-\n-sS\n--fail-with-body\n--max-time\n60\n-X\nPOST\n"
            "http://127.0.0.1:4567/relay/custom\n-H\nContent-Type: application/json\n");
  // The body's keys are written in sorted order and escaped twice, first for JSON and then for
  // curl's config.
  EXPECT_EQ(read_file(home.path() / "stdin"),
            "header = \"Authorization: Bearer s3cret\"\n"
            "data-raw = \"{\\\"key\\\":\\\"k\\\\\\\"ey\\\\\\\\\\\",\\\"url\\\":\\\"https://r.example\\\"}\"\n");

  // Without a body there is no content type and no data line.
  ASSERT_TRUE(call_control_api("GET", "/status", std::nullopt).has_value());
  EXPECT_EQ(read_file(home.path() / "stdin"), "header = \"Authorization: Bearer s3cret\"\n");
}

// A failure gives curl's error text followed by its output; a JSON body with an error gives the
// daemon's text, "code: detail" or the code alone.
TEST(ControlClient, CurlFailuresAndNonJsonAnswers) {
  TempHome home;
  PathGuard path(home.path().string());
  write_file(home.path() / "control.json", R"({"pid":1,"port":4567})");
  struct Case {
    std::string tail;
    std::string error;
  } cases[] = {
      {"printf 'curl: (22) The requested URL returned error: 401\\n' >&2; exit 22",
       "the daemon isn't answering (curl: (22) The requested URL returned error: 401 )"},
      // The daemon answered with an error: its own text.
      {"printf '  {\"error\":\"no\"}\\n'; printf 'curl: (22) error: 400' >&2; exit 22", "no"},
      {"printf '{\"error\":{\"code\":\"badRelayUrl\",\"detail\":\"x\",\"step\":\"input\"}}'; exit 22",
       "badRelayUrl: x"},
      {"printf '{\"error\":{\"code\":\"tooMany\",\"step\":\"input\"}}'; exit 22", "tooMany"},
      {"printf 'not json'; printf 'curl: (22) error: 500' >&2; exit 22",
       "the daemon isn't answering (curl: (22) error: 500 not json)"},
      {"printf '{\"error\":\"no\"}'; printf 'curl: (7) refused' >&2; exit 7",
       "the daemon isn't answering (curl: (7) refused {\"error\":\"no\"})"},
      {"kill -9 $$", "the daemon isn't answering ( )"},
      {"printf '\\377x' >&2; exit 7", "the daemon isn't answering (\xEF\xBF\xBDx )"},
      {"exit 0", "EOF while parsing a value at line 1 column 0"},
  };
  // curl is reinstalled for each case, so the same args and stdin files are rewritten each time.
  for (const auto& c : cases) {
    install_fake_curl(home.path(), c.tail);
    auto r = call_control_api("GET", "/status", std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.tail;
    EXPECT_EQ(r.error(), c.error);
  }
  // Without "token" the header still goes, with nothing after the scheme.
  EXPECT_EQ(read_file(home.path() / "stdin"), "header = \"Authorization: Bearer \"\n");
}

// The real curl against an in-process server; the relay hook records the URL and key it gets.
TEST_F(ServerFixture, RealCurlAgainstTheServer) {
  TempHome home;
  // Static, so the lambda, which captures nothing, can write to it.
  static std::string seen;
  state_.apply_relay_choice = [](tovix::control::RelayChoice, std::optional<std::string> url,
                                 std::optional<std::string> key)
      -> boost::asio::awaitable<tovix::control::RelayChoiceOutcome> {
    seen = url.value_or("-") + "|" + key.value_or("-");
    co_return tovix::control::RelayChoiceOutcome{};
  };
  start();
  write_file(home.path() / "control.json",
             R"({"pid":1,"port":)" + std::to_string(port_) + R"(,"token":")" + kToken + R"("})");

  auto status = call_control_api("GET", "/status", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["version"], "0.1.0");

  // A URL with a space passes through unchanged, and the null key arrives as nullopt, shown as
  // "-".
  auto switched = call_control_api("POST", "/relay/custom", Json{{"url", "https://r.example/ x"}, {"key", nullptr}});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ((*switched)["ok"], true);
  EXPECT_EQ(seen, "https://r.example/ x|-");

  // A wrong token is rejected with 401, which curl reports as error 22.
  write_file(home.path() / "control.json",
             R"({"pid":1,"port":)" + std::to_string(port_) + R"(,"token":"wrong"})");
  auto refused = call_control_api("GET", "/status", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("the daemon isn't answering (curl: (22)", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("401"), std::string::npos);
}

}  // namespace
}  // namespace control_test
