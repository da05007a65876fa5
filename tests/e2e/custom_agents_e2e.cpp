// Custom agents and the Claude start command through a running `tovix run`:
// the menu-bar app's control routes driven with curl, the phone's agent list
// and phone turns through a relay and `tovix client`, with copies of the
// stand-in `claude` as the programs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/agent_programs.h"
#include "support/claude_files.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/process_ends.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  Json body;
};

// Fixture for one test: a relay, a daemon that start() creates, and a temporary folder holding the
// tovix home, the user's home with its project, and the program copies. Each test calls start()
// itself, so it can seed files such as custom-agents.json before the daemon reads them.
class CustomAgentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(dir_.path() / "tovix");
    default_claude_ = test::install_agent_program(dir_.path() / "bin", "claude");
    test::write_file(default_claude_.string() + ".calls", "");
  }

  void start() {
    ASSERT_TRUE(relay_.ok());
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()},
                                                           {"TOVIX_CLAUDE", default_claude_.string()}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    // control.json is read only after the ready line, and its port and bearer token are then used
    // by every curl() request.
    auto control = Json::parse(test::read_file(dir_.path() / "tovix/control.json"));
    port_ = control["port"].get<std::uint16_t>();
    token_ = control["token"].get<std::string>();
  }

  // The home folder given to `tovix client`; project() and the custom agents' data folders sit
  // under it.
  fs::path user() const { return dir_.path() / "user"; }
  fs::path project() const { return user() / "project"; }

  // A copy of the stand-in `claude` in a folder of its own that writes its
  // live session file, as Claude Code does.
  fs::path program(const std::string& folder) const {
    auto path = test::install_agent_program(dir_.path() / folder, "claude");
    test::write_file(path.string() + ".session-file", "");
    // An empty .calls file gives the later searches of its recorded command lines a file to read
    // even before any run.
    test::write_file(path.string() + ".calls", "");
    return path;
  }

  // One request to the control API through curl.
  Reply curl(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    platform::Command cmd("curl");
    // `-w` prints a newline and the HTTP code after the body, so the output looks like
    // `{"ok":true}\n200`; --max-time 90 stays under run_to_end's 120 s.
    cmd.args({"-sS", "--max-time", "90", "-X", method, "-H", "Authorization: Bearer " + token_, "-w", "\n%{http_code}",
              "http://127.0.0.1:" + std::to_string(port_) + path});
    // Only calls given a body send one, as compact JSON with its content type.
    if (body) cmd.args({"-H", "Content-Type: application/json", "--data-binary", body->dump()});
    cmd.stdin_mode(platform::Stdio::null).stdout_mode(platform::Stdio::pipe).stderr_mode(platform::Stdio::pipe);
    auto ran = test::run_to_end(cmd, 120s);
    Reply reply;
    // The last newline splits body from status, because the body itself may contain newlines.
    const auto cut = ran.out.rfind('\n');
    // No newline means curl printed no status at all, such as when the connection failed; its
    // stderr goes into the failure, and the reply keeps status 0 and a null body.
    if (cut == std::string::npos) {
      ADD_FAILURE() << "curl: " << ran.err;
      return reply;
    }
    reply.status = std::stoi(ran.out.substr(cut + 1));
    // Parsing without exceptions turns a body that isn't JSON into a discarded value, so the
    // status can still be checked.
    reply.body = Json::parse(ran.out.substr(0, cut), nullptr, false);
    return reply;
  }

  test::Ran client(const std::vector<std::string>& args) const {
    // The client uses the same tovix home as the daemon and the fixture's user folder.
    auto cmd = test::tovix_command(args, dir_.path() / "tovix", user());
    // SSL_CERT_FILE points the client at the test relay's CA, so its TLS connection to the relay
    // verifies.
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    return test::run_to_end(cmd, 120s);
  }
  // The agent's object in the Mac status of GET /status, or null.
  Json status_of(const std::string& id) {
    auto status = curl("GET", "/status");
    // A linear search of checks.agents by id; the first match is returned.
    for (const auto& agent : status.body["checks"]["agents"]) {
      if (agent["id"] == id) return agent;
    }
    return nullptr;
  }
  Json hello_agents() const {
    auto ran = client({"client", "hello"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    // `client hello` prints text before its JSON answer, so parsing starts at the first brace;
    // without one, an empty array lets callers' loops simply find nothing.
    const auto brace = ran.out.find('{');
    if (brace == std::string::npos) return Json::array();
    return Json::parse(ran.out.substr(brace))["agents"];
  }
  // The chat record of `chat_id` in the phone's project list, once it is
  // there (at most about 20 s).
  Json listed_chat(const std::string& chat_id) const {
    // Keeps the latest output so the failure message shows what the list looked like last.
    std::string last;
    // Forty tries with 200 ms sleeps between them, each try also taking as long as its client run.
    for (int i = 0; i < 40; ++i) {
      auto ran = client({"client", "list_projects", "{}"});
      last = ran.out + ran.err;
      const auto brace = ran.out.find('{');
      if (brace != std::string::npos) {
        auto answer = Json::parse(ran.out.substr(brace), nullptr, false);
        // value() with an empty-array default skips answers or projects lacking the key.
        for (const auto& project : answer.value("projects", Json::array())) {
          for (const auto& chat : project.value("chats", Json::array())) {
            if (chat.value("id", "") == chat_id) return chat;
          }
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    // After every try fails, an empty object makes the caller's value("agent", "") read "".
    ADD_FAILURE() << "not listed: " << last;
    return Json::object();
  }
  // A new chat with one message, run to its end: the events, in order.
  std::vector<Json> new_chat(const std::string& agent, const std::string& request_id) const {
    // The request names the agent, the project folder, the fixed text "hello" and the caller's
    // request id; --secs 60 bounds how long the client follows the stream.
    auto ran = client({"client", "new_session",
                       Json{{"agent", agent}, {"projectPath", project().string()}, {"text", "hello"},
                            {"requestId", request_id}}
                           .dump(),
                       "--secs", "60"});
    auto events = events_of(ran.out);
    EXPECT_FALSE(events.empty()) << ran.out << ran.err;
    return events;
  }
  // The events of a stream as `tovix client` prints them, in order.
  static std::vector<Json> events_of(const std::string& out) {
    std::vector<Json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Only lines containing both "  {" and " ms  {" count as events; the JSON starts two
      // characters past the match, at the brace.
      const auto brace = line.find("  {");
      if (brace == std::string::npos || line.find(" ms  {") == std::string::npos) continue;
      auto event = Json::parse(line.substr(brace + 2), nullptr, false);
      // A line whose JSON doesn't parse is dropped rather than failing the test.
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
  }
  // The stand-in's answer came, and the turn ended.
  static bool said_hello(const std::vector<Json>& events) {
    // All text events are joined in order, and the last done event decides `done`; both the exact
    // text and an end_turn stop reason are needed for true.
    std::string text;
    bool done = false;
    for (const auto& event : events) {
      if (event["type"] == "text") text += event.value("text", "");
      if (event["type"] == "done") done = event.value("stopReason", "") == "end_turn";
    }
    return text == "Hello from the fake." && done;
  }

  // The temporary folder lives under /var/tmp with this prefix; daemon_ stays empty until start()
  // builds it.
  test::TempDir dir_{"tovix-e2e-custom", "/var/tmp"};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  fs::path default_claude_;
  // Zero and empty until start() reads control.json.
  std::uint16_t port_ = 0;
  std::string token_;
};

// Adds a custom agent, checks the input refusals, runs a phone turn with it, then edits and
// removes it.
TEST_F(CustomAgentsE2E, AddRunEditRemove) {
  start();
  const fs::path mine = program("mine-bin");
  const std::string folder = (user() / ".mine").string();
  // The API takes the arguments as one string and the environment as an object.
  const Json draft{{"name", "Mine"}, {"command", mine.string()}, {"arguments", "--verbose"},
                   {"env", {{"CLAUDE_CONFIG_DIR", folder}}}};

  auto added = curl("POST", "/agents/custom", draft);
  ASSERT_EQ(added.status, 200) << added.body.dump();
  EXPECT_EQ(added.body["ok"], true);
  const Json agent = added.body["agent"];
  const std::string id = agent["id"];
  EXPECT_EQ(agent, (Json{{"arguments", "--verbose"},
                         {"checkedVersion", "2.1.300 (Claude Code)"},
                         {"command", mine.string()},
                         {"dataFolder", fs::canonical(folder).string()},
                         {"engine", "claude"},
                         {"env", {{"CLAUDE_CONFIG_DIR", folder}}},
                         {"id", id},
                         {"name", "Mine"}}));
  EXPECT_EQ(curl("GET", "/agents/custom").body, (Json{{"agents", {agent}}}));
  // The daemon logs each addition with the new id and the name.
  EXPECT_TRUE(daemon_->wait_for("[custom] added " + id + " (Mine)\n")) << daemon_->out();
  // GET /status marks the agent custom, on the claude base, with its command as the program.
  const Json shown = status_of(id);
  EXPECT_EQ(shown["custom"], true) << shown.dump();
  EXPECT_EQ(shown["base"], "claude");
  EXPECT_EQ(shown["program"], mine.string());

  // The refusals of the input checks.
  struct Refused {
    Json draft;
    Json error;
  };
  // Expected errors: a command path that doesn't exist, named in detail; an unclosed quote in the
  // arguments; a --resume flag, named in detail; and "mine", which clashes with "Mine" only by
  // case, so the name check ignores case.
  const Refused refusals[] = {
      {{{"name", "Gone"}, {"command", "/nowhere/claude"}},
       {{"code", "commandNotFound"}, {"detail", "/nowhere/claude"}, {"step", "input"}}},
      {{{"name", "Quotes"}, {"command", mine.string()}, {"arguments", "--model \"sonnet"}},
       {{"code", "unbalancedQuote"}, {"step", "input"}}},
      {{{"name", "Resumes"}, {"command", mine.string()}, {"arguments", "--resume abc"}},
       {{"code", "sessionFlag"}, {"detail", "--resume"}, {"step", "input"}}},
      {{{"name", "mine"}, {"command", mine.string()}}, {{"code", "nameTaken"}, {"step", "input"}}},
  };
  for (const auto& r : refusals) {
    auto reply = curl("POST", "/agents/custom", r.draft);
    // Each refusal is a 422 whose body is exactly the error object, with nothing else.
    EXPECT_EQ(reply.status, 422) << r.draft.dump();
    EXPECT_EQ(reply.body, (Json{{"error", r.error}})) << r.draft.dump();
  }

  // The phone sees it and runs a turn with it.
  auto agents = hello_agents();
  Json entry;
  // The phone's list must hold the new id; the last entry with that id is kept.
  for (const auto& a : agents) {
    if (a["id"] == id) entry = a;
  }
  ASSERT_FALSE(entry.is_null()) << agents.dump();
  EXPECT_EQ(entry["name"], "Mine");
  auto events = new_chat(id, "custom-1");
  EXPECT_TRUE(said_hello(events)) << Json(events).dump();
  // The chat id comes from the first event of the stream.
  const std::string chat_id = events.front().value("chatId", "");
  std::string dir_name = project().string();
  // The expected folder name is the project path with every character that isn't a letter or digit
  // turned into '-', such as "/a/b_c" into "-a-b-c".
  for (char& c : dir_name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  // The chat file sits under the custom agent's own CLAUDE_CONFIG_DIR, not the default one.
  EXPECT_TRUE(fs::exists(fs::path(folder) / "projects" / dir_name / (chat_id + ".jsonl")));
  EXPECT_EQ(listed_chat(chat_id).value("agent", ""), id);
  // The copy's record shows the user's --verbose placed right before the stream-json flags the
  // daemon adds.
  EXPECT_NE(test::read_file(mine.string() + ".calls").find("--verbose --input-format stream-json"), std::string::npos);

  // An edit keeps the id; an unknown id is the store's refusal.
  auto renamed = draft;
  renamed["name"] = "Mine Two";
  auto edited = curl("PUT", "/agents/custom/" + id, renamed);
  ASSERT_EQ(edited.status, 200) << edited.body.dump();
  EXPECT_EQ(edited.body["agent"]["id"], id);
  EXPECT_EQ(edited.body["agent"]["name"], "Mine Two");
  // PUT on an unknown id is a 422 refusal, unlike the 404 that a second DELETE gets below.
  auto unknown = curl("PUT", "/agents/custom/custom-nobody00", renamed);
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body, Json::parse(R"({"error":{"code":"unknownAgent","step":"input"}})"));

  auto removed = curl("DELETE", "/agents/custom/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(curl("GET", "/agents/custom").body, Json::parse(R"({"agents":[]})"));
  // After removal the store file holds the empty list, not a missing file.
  EXPECT_EQ(test::read_file(dir_.path() / "tovix/custom-agents.json"), "[]");
  EXPECT_EQ(curl("DELETE", "/agents/custom/" + id).status, 404);
}

// A custom agent's usage windows and its chats held in an app come from its
// own program and data folder, as Claude Code's do.
TEST_F(CustomAgentsE2E, UsageAndAChatTheAppHolds) {
  start();
  const fs::path mine = program("mine-bin");
  const fs::path folder = user() / ".mine";
  auto added = curl("POST", "/agents/custom",
                    Json{{"name", "Mine"}, {"command", mine.string()}, {"env", {{"CLAUDE_CONFIG_DIR", folder.string()}}}});
  ASSERT_EQ(added.status, 200) << added.body.dump();
  const std::string id = added.body["agent"]["id"];

  // The usage answer must name the "5h" window, fetched through the custom agent.
  auto usage = client({"client", "get_usage", Json{{"agent", id}}.dump()});
  EXPECT_NE(usage.out.find(R"("name": "5h")"), std::string::npos) << usage.out << usage.err;

  const std::string held_id = "7c1e9a52-2222-4aaa-8bbb-000000000003";
  // A chat in the custom folder, a listening socket, a process named claude with the same config
  // folder, and a desktop session record tying that pid, chat and socket together make the chat
  // one an app holds.
  test::write_claude_chat(folder, project(), held_id, "Desktop work");
  test::ListeningSocket socket(dir_.path() / "held.sock");
  ASSERT_TRUE(socket.ok());
  test::FakeClaude holder("claude", {.env = {{"CLAUDE_CONFIG_DIR", folder.string()}}});
  test::write_desktop_session(folder, holder.pid(), held_id, socket.path());
  auto sent = client({"client", "send_message",
                      Json{{"chatId", held_id}, {"text", "From the phone"}, {"requestId", "r1"}}.dump(), "--secs", "60"});
  std::vector<std::string> deliveries;
  // Delivery statuses are collected in the order the stream gave them.
  for (const auto& event : events_of(sent.out)) {
    if (event["type"] == "delivery") deliveries.push_back(event.value("status", ""));
  }
  EXPECT_EQ(deliveries, (std::vector<std::string>{"sending", "sent", "waiting"})) << sent.out << sent.err
                                                                                  << daemon_->out();
  // The .sent record comes from the custom copy, so that copy made the delivery to the socket,
  // with the phone's text after a blank line.
  auto record = Json::parse(test::read_file(mine.string() + ".sent"), nullptr, false);
  EXPECT_EQ(record["to"], "uds:" + socket.path().string()) << record.dump();
  EXPECT_TRUE(record["message"].get<std::string>().ends_with("\n\nFrom the phone")) << record.dump();
}

// A program that never answers "initialize": the check gives up after its 16 s
// and leaves nothing it started running.
TEST_F(CustomAgentsE2E, ProgramThatNeverAnswers) {
  start();
  const fs::path silent = program("silent-bin");
  // The .no-init marker is what keeps this copy from answering "initialize".
  test::write_file(silent.string() + ".no-init", "");
  const fs::path pids = dir_.path() / "pids";
  const fs::path wrapper = dir_.path() / "wrapper";
  // The wrapper starts a background sleep, appends its own pid and the sleep's pid to `pids`, then
  // execs the silent copy under the same pid, so every run adds two pids.
  test::write_script(wrapper, "sleep 300 &\necho \"$$ $!\" >> '" + pids.string() + "'\nexec '" + silent.string() + "' \"$@\"");

  const auto started = std::chrono::steady_clock::now();
  auto reply = curl("POST", "/agents/custom", Json{{"name", "Silent"}, {"command", wrapper.string()}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, Json::parse(R"({"error":{"code":"noAnswer","step":"start"}})"));
  // At least 15 s must pass, leaving a second of slack under the 16 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);

  // Every pid read, both the exec'd program and its background sleep, must end soon after the
  // refusal.
  std::istringstream listed(test::read_file(pids));
  int count = 0;
  for (pid_t pid; listed >> pid; ++count) EXPECT_TRUE(test::ends_soon(pid)) << pid;
  EXPECT_GE(count, 4) << test::read_file(pids);  // the version run and the session, each with a helper
  // A failed check stores nothing.
  EXPECT_EQ(curl("GET", "/agents/custom").body, Json::parse(R"({"agents":[]})"));
}

TEST_F(CustomAgentsE2E, SeventeenthIsRefused) {
  // Sixteen records are written straight into the store before start(); ids are the prefix, the
  // digit i % 10 and the letter 'a' + i, such as "custom-00000002m" for i = 12, so the letters
  // keep them all distinct.
  Json list = Json::array();
  for (int i = 0; i < 16; ++i) {
    list.push_back({{"id", "custom-0000000" + std::to_string(i % 10) + std::string(1, static_cast<char>('a' + i))},
                    {"name", "Agent " + std::to_string(i)},
                    {"engine", "claude"},
                    {"command", default_claude_.string()},
                    {"args", Json::array()},
                    {"env", Json::object()},
                    {"dataFolder", (user() / ("data" + std::to_string(i))).string()},
                    {"checkedVersion", nullptr}});
  }
  test::write_file(dir_.path() / "tovix/custom-agents.json", list.dump(2));
  start();
  // The daemon loads all sixteen from the file.
  EXPECT_EQ(curl("GET", "/agents/custom").body["agents"].size(), 16u);
  auto reply = curl("POST", "/agents/custom", Json{{"name", "One more"}, {"command", program("more-bin").string()}});
  // The seventeenth is refused at the input step, before its command is run.
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, Json::parse(R"({"error":{"code":"tooMany","step":"input"}})"));
}

TEST_F(CustomAgentsE2E, ClaudeStartCommand) {
  start();
  const fs::path wrapper = program("launch-bin");
  // With no start command set, GET answers a null launch.
  EXPECT_EQ(curl("GET", "/agents/claude/launch").body, Json::parse(R"({"launch":null})"));

  auto set = curl("PUT", "/agents/claude/launch",
                  Json{{"command", wrapper.string()}, {"arguments", "--verbose"}, {"env", {{"EXTRA", "1"}}}});
  ASSERT_EQ(set.status, 200) << set.body.dump();
  // The stored command adds the version the copy reported to the check.
  const Json launch{{"arguments", "--verbose"},
                    {"checkedVersion", "2.1.300 (Claude Code)"},
                    {"command", wrapper.string()},
                    {"env", {{"EXTRA", "1"}}}};
  EXPECT_EQ(set.body, (Json{{"launch", launch}, {"ok", true}}));
  EXPECT_EQ(curl("GET", "/agents/claude/launch").body, (Json{{"launch", launch}}));
  EXPECT_TRUE(fs::exists(dir_.path() / "tovix/claude-launch.json"));
  // The status of the built-in claude agent shows the start command in use; signIn is the command
  // wrapped in single quotes.
  const Json claude = status_of("claude");
  EXPECT_EQ(claude["launch"], true) << claude.dump();
  EXPECT_EQ(claude["program"], wrapper.string());
  EXPECT_EQ(claude["signIn"], "'" + wrapper.string() + "'");

  // Phone turns of Claude Code now run the start command.
  EXPECT_TRUE(said_hello(new_chat("claude", "launch-1")));
  EXPECT_NE(test::read_file(wrapper.string() + ".calls").find("--verbose --input-format stream-json"), std::string::npos);
  EXPECT_EQ(test::read_file(default_claude_.string() + ".calls").find("stream-json"), std::string::npos);
  // So does the usage run.
  auto usage = client({"client", "get_usage", R"({"agent":"claude"})"});
  EXPECT_NE(usage.out.find(R"("name": "5h")"), std::string::npos) << usage.out << usage.err;
  // The usage run also went through the wrapper, with --verbose ahead of the daemon's full flag
  // list.
  EXPECT_NE(test::read_file(wrapper.string() + ".calls").find("--verbose --input-format stream-json --output-format "
                                                              "stream-json --verbose --strict-mcp-config"),
            std::string::npos);

  EXPECT_EQ(curl("DELETE", "/agents/claude/launch").body, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(curl("GET", "/agents/claude/launch").body, Json::parse(R"({"launch":null})"));
  EXPECT_FALSE(fs::exists(dir_.path() / "tovix/claude-launch.json"));
  EXPECT_TRUE(said_hello(new_chat("claude", "launch-2")));
  EXPECT_NE(test::read_file(default_claude_.string() + ".calls").find("stream-json"), std::string::npos);

  // A command that keeps its chats elsewhere is refused.
  auto elsewhere = curl("PUT", "/agents/claude/launch",
                        Json{{"command", wrapper.string()}, {"env", {{"CLAUDE_CONFIG_DIR", (user() / "x").string()}}}});
  EXPECT_EQ(elsewhere.status, 422);
  EXPECT_EQ(elsewhere.body["error"]["code"], "otherFolder");
  EXPECT_EQ(curl("GET", "/agents/claude/launch").body, Json::parse(R"({"launch":null})"));
}

}  // namespace
