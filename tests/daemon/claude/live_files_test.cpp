// Live session files, one process as a live session, the live-session cache
// and its lookups, the waiting-session refresh and the guarded folder read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "claude/live_cache.h"
#include "claude/live_files.h"
#include "home_fixture.h"
#include "lib/keys.h"
#include "platform/fd.h"
#include "platform/proc_info.h"

namespace tovix::claude {
namespace {

using fixture::FakeHome;
using fixture::Value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening Unix socket at `path`, as a running Claude Code keeps one.
platform::UniqueFd listen_at(const fs::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

TEST(SessionFiles, ParseRules) {
  struct Case {
    const char* text;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"pid":12,"sessionId":"s","startedAt":null,"entrypoint":"cli","other":{"x":1}} )", ""},
      {R"({"pid":12})", "missing field `sessionId`"},
      {R"({"sessionId":"s"})", "missing field `pid`"},
      {R"({"pid":-3,"sessionId":"s"})", "invalid value"},
      {R"({"pid":1.5,"sessionId":"s"})", "invalid type"},
      {R"({"pid":4294967296,"sessionId":"s"})", "invalid value"},
      {R"({"pid":1,"sessionId":"s","startedAt":"5"})", "invalid type"},
      {R"({"pid":1,"pid":2,"sessionId":"s"})", "duplicate field `pid`"},
      {R"({"pid":1,"sessionId":"s"}x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto file = SessionFile::from_slice(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(file.has_value()) << c.text;
    } else {
      ASSERT_FALSE(file.has_value()) << c.text;
      EXPECT_NE(file.error().find(c.error), std::string::npos) << c.text << ": " << file.error();
    }
  }
}

TEST(SessionFiles, NeedsUser) {
  struct Case {
    std::optional<std::string> status, waiting_for;
    bool needs;
  } cases[] = {
      {"waiting", std::nullopt, true},          {"waiting", "input needed", true},
      {"waiting", "permission prompt", true},   {"waiting", "sandbox request", true},
      {"waiting", "tool result", false},        {"Waiting", std::nullopt, false},
      {"busy", "input needed", false},          {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SessionFile file;
    file.status = c.status;
    file.waiting_for = c.waiting_for;
    EXPECT_EQ(session_needs_user(file), c.needs) << c.status.value_or("-") << " " << c.waiting_for.value_or("-");
  }
}

TEST(SessionFiles, CommandLines) {
  for (const auto& [command, claude] : std::vector<std::pair<std::string, bool>>{
           {"claude", true},
           {"claude --resume x", true},
           {"/Users/u/.local/bin/claude --verbose", true},
           {"node /opt/tools/claude", true},
           {"claude foo", false},
           {"claude-code", false},
           {"/bin/Claude", false},
           {"/claude", true}}) {
    EXPECT_EQ(is_claude_command(command), claude) << command;
  }
  struct Case {
    std::string command, flag;
    std::optional<std::string> value;
  } cases[] = {
      {"claude --resume abc", "--resume", "abc"},
      {"claude --session-id=xyz", "--session-id", "xyz"},
      {"claude --session-id=", "--session-id", ""},
      {"claude --resume", "--resume", std::nullopt},
      {"claude --resumed x --resume y", "--resume", "y"},
      {"claude --permission-mode\tplan --permission-mode=x", "--permission-mode", "plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(flag_value(c.command, c.flag), c.value) << c.command;
  EXPECT_EQ(trim_trailing_slashes("/Users/u/.claude///"), "/Users/u/.claude");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(SessionFiles, OnlyFilesOfRunningProcessesThatMatch) {
  FakeHome home;
  const fs::path folder = home.sessions();
  const std::int64_t now = core::now_ms();
  home.session_file(Value{{"pid", 100}, {"sessionId", "fresh"}, {"startedAt", now - 30'000 - 10'000}});
  home.session_file(Value{{"pid", 101}, {"sessionId", "stale"}, {"startedAt", now - 90'000 - 10'000}});
  home.session_file(Value{{"pid", 102}, {"sessionId", "no-start"}});
  home.session_file(Value{{"pid", 103}, {"sessionId", "no-start-claude"}});
  tovix::test::write_file(folder / "104.json", R"({"pid":105,"sessionId":"foreign"})");
  home.session_file(Value{{"pid", 106}, {"sessionId", "not-running"}});
  for (const char* name : {"123.json.tmp", "abc.json", "-5.json", "99999999999.json", ".json", "+7.json"}) {
    tovix::test::write_file(folder / name, "{}");
  }
  auto pids = list_session_pids(folder);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{7, 100, 101, 102, 103, 104, 106}));

  // Ages: 10 s for all; a start 30 s off is accepted whatever the command, 90 s
  // off is not even for claude; without a start only Claude's command counts.
  ProcessFacts facts{{100, {10, false}}, {101, {10, true}}, {102, {10, false}},
                     {103, {std::nullopt, true}}, {104, {10, true}}};
  std::vector<std::string> found;
  for (const auto& [pid, file] : read_session_files(folder, pids, facts)) found.push_back(file.session_id);
  EXPECT_EQ(found, (std::vector<std::string>{"fresh", "no-start-claude"}));
  EXPECT_TRUE(list_session_pids(folder / "missing").empty());
}

TEST(SessionFiles, OneProcessAsALiveSession) {
  FakeHome home;
  const auto own = static_cast<std::uint32_t>(::getpid());
  const std::vector<agents::ProcessRow> rows{
      {10, 1, 5, "claude --resume r1 --permission-mode plan --dangerously-skip-permissions"},
      {11, 10, std::nullopt, "claude --input-format stream-json --session-id s1"},
      {12, own, 0, "x"},
      {13, 12, 0, "claude"},
      {14, 15, 0, "claude"},  // a loop in the parent links
      {15, 14, 0, "claude"},
  };
  const auto table = process_table(rows);
  const auto terminal = parse_claude_command_line(table, own, rows[0], nullptr);
  EXPECT_EQ(terminal.chat_id, "r1");
  EXPECT_FALSE(terminal.messaging) << "no file, no socket";
  EXPECT_FALSE(terminal.stream_json || terminal.desktop || terminal.vscode || terminal.needs_user);
  EXPECT_NEAR(static_cast<double>(*terminal.started_at), static_cast<double>(core::now_ms() - 5000), 2000);
  const auto driven = parse_claude_command_line(table, own, rows[1], nullptr);
  EXPECT_EQ(driven.chat_id, "s1");
  EXPECT_TRUE(driven.stream_json);
  EXPECT_FALSE(driven.started_at);
  EXPECT_TRUE(parse_claude_command_line(table, own, rows[3], nullptr).started_by_daemon);
  EXPECT_FALSE(parse_claude_command_line(table, own, rows[4], nullptr).started_by_daemon);
  EXPECT_FALSE(parse_claude_command_line(table, 1, rows[3], nullptr).started_by_daemon);

  // Entry points.
  struct Case {
    std::optional<std::string> entry;
    bool desktop, vscode, stream;
  } cases[] = {
      {"claude-desktop", true, false, false},  {"claude-desktop-3p", true, false, false},
      {"claude-vscode", false, true, false},   {"claude-vscode-insiders", false, false, false},
      {"cli", false, false, false},            {std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    SessionFile file{11, "from-file", 42, c.entry, std::nullopt, "waiting", std::nullopt};
    const auto p = parse_claude_command_line(table, own, rows[1], &file);
    EXPECT_EQ(p.desktop, c.desktop) << c.entry.value_or("-");
    EXPECT_EQ(p.vscode, c.vscode) << c.entry.value_or("-");
    EXPECT_EQ(p.stream_json, c.stream) << c.entry.value_or("-");
    EXPECT_EQ(p.chat_id, "from-file");
    EXPECT_EQ(p.started_at, 42);
    EXPECT_TRUE(p.needs_user);
  }

  // The messaging socket: only a socket of this user's.
  const fs::path socket = home.home() / "s.sock";
  auto listening = listen_at(socket);
  tovix::test::write_file(home.home() / "plain", "");
  SessionFile file{10, "r1", std::nullopt, "claude-desktop", socket.string(), std::nullopt, std::nullopt};
  auto p = parse_claude_command_line(table, own, rows[0], &file);
  ASSERT_TRUE(p.messaging);
  EXPECT_EQ(*p.messaging, (Messaging{socket.string(), "plan", true}));
  for (const fs::path& other : {home.home() / "plain", home.home() / "missing.sock"}) {
    file.messaging_socket_path = other.string();
    EXPECT_FALSE(parse_claude_command_line(table, own, rows[0], &file).messaging) << other;
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
    file.messaging_socket_path = socket.string();
    EXPECT_FALSE(parse_claude_command_line(table, own, rows[0], &file).messaging) << "another user's socket";
  }
}

TEST(LiveSessionCache, StoreKeepsFoldersThatDidNotAnswer) {
  const fs::path a = "/cache-test/a/.claude";
  const fs::path b = "/cache-test/b";
  LiveSessions first{{{"c1", 5}}, {{"c1", Messaging{"/s", std::nullopt, false}}}, {{"c1", "VS Code"}}, {"c1"}};
  store_live_sessions({{folder_key(a), first}, {folder_key(b), first}}, {});
  EXPECT_EQ(live_session_app(a, "c1"), "VS Code");
  EXPECT_EQ(live_session_app("/cache-test//a/./.claude/", "c1"), "VS Code") << "paths compare by components";
  EXPECT_EQ(live_session_state(a, "c1"), (Messaging{"/s", std::nullopt, false}));
  EXPECT_EQ(live_session_value(a, "c1"), 5);
  EXPECT_TRUE(is_waiting_session(a, "c1"));
  EXPECT_FALSE(is_waiting_session(a, "c2"));
  EXPECT_FALSE(live_session_value("/never/scanned", "c1"));

  // B didn't answer: its last state stays while A's is fresh.
  store_live_sessions({{folder_key(a), LiveSessions{}}}, {folder_key(b)});
  EXPECT_FALSE(live_session_app(a, "c1"));
  EXPECT_EQ(live_session_app(b, "c1"), "VS Code");
  // Every folder answered and B is no longer configured: it goes.
  store_live_sessions({{folder_key(a), LiveSessions{}}}, {});
  EXPECT_FALSE(live_session_app(b, "c1"));
}

TEST(LiveSessionCache, WaitingSessionsFromTheFiles) {
  FakeHome home;
  const auto own = static_cast<std::int64_t>(::getpid());
  const std::int64_t started = *platform::process_start_time_ms(static_cast<pid_t>(own));
  const fs::path folder = home.sessions();
  const fs::path mine = home.session_file(Value{{"pid", own}, {"sessionId", "mine"}, {"startedAt", started}});
  EXPECT_TRUE(update_live_sessions(folder).empty());

  // It starts waiting: the file's time changes.
  tovix::test::write_file(mine, json::write(Value{{"pid", own}, {"sessionId", "mine"}, {"startedAt", started},
                                                  {"status", "waiting"}}));
  fixture::set_mtime(mine, started + 1);
  EXPECT_EQ(update_live_sessions(folder), (std::unordered_set<std::string>{"mine"}));
  // A pid reused by a process started two minutes later, and an ended process, don't count.
  home.session_file(Value{{"pid", own}, {"sessionId", "mine"}, {"startedAt", started - 120'000}, {"status", "waiting"}},
                    folder / "reused");
  EXPECT_TRUE(update_live_sessions(folder / "reused").empty());
  home.session_file(Value{{"pid", 4'194'301}, {"sessionId", "gone"}, {"status", "waiting"}});
  EXPECT_EQ(update_live_sessions(folder), (std::unordered_set<std::string>{"mine"}));
  EXPECT_TRUE(update_live_sessions(folder / "missing").empty());
}

TEST(LiveSessionCache, GuardedReadGivesUpWhileOneIsStuck) {
  // Shared with the threads, which outlive the calls that started them.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
    return 1;
  };
  struct Offset {
    ~Offset() { guarded::set_clock_offset_for_tests({}); }
  } reset_offset;
  const std::string key = "/guarded/test";
  EXPECT_EQ(read_folder_guarded<int>(key, 500ms, stuck), std::nullopt);  // late: no answer
  // To the registry the stuck read has now run for a minute, however long it
  // really ran on this machine.
  guarded::set_clock_offset_for_tests(60s);
  // So the next read with a limit of a minute gives up at once: without a
  // thread (one would have run the job, which answers at once), and without
  // waiting out its limit (a call that doesn't wait takes nowhere near half
  // of it, however loaded the machine).
  auto asked = std::make_shared<std::atomic<int>>(0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(read_folder_guarded<int>(key, 60s, [asked] { return ++*asked; }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "it waited out its limit";
  EXPECT_EQ(*asked, 0) << "it started a thread";
  // A read whose limit the stuck one hasn't run past yet goes ahead.
  EXPECT_EQ(read_folder_guarded<int>(key, 120s, [] { return 2; }), 2);
  // Other keys are not held up.
  EXPECT_EQ(read_folder_guarded<int>("/guarded/other", 60s, [] { return 3; }), 3);
  *release = true;
  // Once the stuck read has ended (on its own thread, whenever that runs) the
  // key reads again.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto answer = read_folder_guarded<int>(key, 500ms, [] { return 4; })) {
      EXPECT_EQ(*answer, 4);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the key stayed blocked after the stuck read ended";
}

TEST(LiveSessionCache, GuardedReadWhoseThreadCouldNotStartLeavesNothingBehind) {
  const std::string key = "/guarded/no-thread";
  set_thread_starts_fail(true);
  EXPECT_EQ(read_folder_guarded<int>(key, 1s, [] { return 1; }), std::nullopt);
  EXPECT_EQ(answer_within<int>(1s, [] { return 1; }), std::nullopt);
  set_thread_starts_fail(false);
  // With a limit of 0 any registered read counts as stuck: there must be none.
  const auto entered = guarded::enter(key, 0ms);
  EXPECT_TRUE(entered) << "the failed start left its registry entry behind";
  if (entered) guarded::leave(key, *entered);
  EXPECT_EQ(read_folder_guarded<int>(key, 20s, [] { return 2; }), 2);
}

}  // namespace
}  // namespace tovix::claude
