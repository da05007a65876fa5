// The live scan over all config folders: holder ranks, the daemon's own
// children, config folders from CLAUDE_CONFIG_DIR, start folders through
// `lsof`, the snapshot's shared scan, the chats open on the Mac; and other
// processes' environment and descendants. Real processes stand in for
// `claude`: a `sleep` started under a Claude command line.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/core.h>

#include "claude/live_cache.h"
#include "claude/live_scan.h"
#include "claude/open_chats.h"
#include "claude/other_processes.h"
#include "home_fixture.h"
#include "lib/keys.h"
#include "platform/process.h"
#include "roster/roster.h"

namespace tovix::claude {
namespace {

using test::FakeClaude;
using fixture::FakeHome;
using fixture::Value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Pids above the system's largest: never a running process.
constexpr std::uint32_t kFake = 4'194'400;

// A `ps` listing of the given rows ("pid ppid etime command").
agents::ProcessSnapshot listing(const std::vector<std::string>& lines) {
  return agents::ProcessSnapshot([lines]() -> std::expected<std::string, std::string> {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  });
}

std::string row(std::uint32_t pid, std::uint32_t ppid, const std::string& etime, const std::string& command) {
  return fmt::format("{} {} {} {}", pid, ppid, etime, command);
}

const LiveFolder& folder_of(const LiveScan& scan, const fs::path& folder) { return scan.folders.at(folder_key(folder)); }

// One config folder with rows built to exercise the holder ranks: a terminal resume with no file,
// an editor and a desktop process sharing the chat "both", a command line and a file both naming
// "mixed", a desktop file and a command line both naming "equal", the daemon's own child with a
// grandchild, a stream-json process with no chat yet, and a command that only contains the word
// claude.
TEST(LiveScan, HolderRanksOfOneFolder) {
  FakeHome home;
  const fs::path config = home.home() / ".claude";
  const std::int64_t now = core::now_ms();
  const auto own = static_cast<std::uint32_t>(::getpid());
  // A socket file for the messaging records (a plain file would not count).
  const fs::path socket = home.home() / "desk.sock";
  platform::Command nc(test::kPython3);
  nc.args({"-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", socket.string()});
  // Both socket files must exist before the scan, or the messaging records for "both" and "equal"
  // would not count.
  ASSERT_TRUE(platform::spawn(nc)->wait()->success());
  const fs::path socket2 = home.home() / "code.sock";
  nc = platform::Command(test::kPython3);
  nc.args({"-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", socket2.string()});
  ASSERT_TRUE(platform::spawn(nc)->wait()->success());

  auto file = [&](std::uint32_t pid, const std::string& chat, std::int64_t age_s, std::optional<std::string> entry,
                  std::optional<fs::path> sock = {}, bool waiting = false) {
    Value f{{"pid", pid}, {"sessionId", chat}, {"startedAt", now - age_s * 1000}};
    if (entry) f["entrypoint"] = *entry;
    if (sock) f["messagingSocketPath"] = sock->string();
    if (waiting) f["status"] = "waiting";
    home.session_file(f);
  };
  // Two processes claim "both": kFake+1 has the editor entrypoint, started 10 s ago, with
  // code.sock; kFake+2 has the desktop entrypoint, started 20 s ago, with desk.sock and the
  // waiting status.
  file(kFake + 1, "both", 10, "claude-vscode", socket2);
  file(kFake + 2, "both", 20, "claude-desktop", socket, true);
  file(kFake + 5, "equal", 5, "claude-desktop", socket);
  // kFake+7's row has this test's pid as parent, so it counts as the daemon's own child; neither
  // "daemons" nor its child's "daemons-grandchild" appears in any expectation below.
  file(kFake + 7, "daemons", 5, "sdk-ts");
  // The scan reads these rows in order. kFake has only a command line, so "term" is terminal-only.
  // kFake+3 and kFake+4 both name "mixed", and kFake+6 names "equal" next to kFake+5's file.
  // kFake+10's command is "vim", so it is not counted as a claude process.
  auto snapshot = listing({
      row(kFake, 1, "01:00", "claude --resume term"),
      row(kFake + 1, 1, "00:10", "/usr/local/bin/claude"),
      row(kFake + 2, 1, "00:20", "claude"),
      row(kFake + 3, 1, "00:05", "claude --resume mixed"),
      row(kFake + 4, 1, "00:01", "node /x/claude --session-id mixed"),
      row(kFake + 5, 1, "00:05", "claude"),
      row(kFake + 6, 1, "00:05", "claude --input-format stream-json --resume equal"),
      row(kFake + 7, own, "00:05", "claude --input-format stream-json"),
      row(kFake + 8, kFake + 7, "00:05", "claude --resume daemons-grandchild"),
      row(kFake + 9, 1, "00:01", "claude --input-format stream-json"),  // no chat yet; lsof finds no folder
      row(kFake + 10, 1, "00:01", "vim claude"),
  });
  // The file is written after the snapshot object exists but before the scan, and it is still
  // counted, so session files are read during the scan.
  file(kFake + 4, "mixed", 1, "claude-vscode");
  auto scan = scan_live_claude_sessions(snapshot, {config});
  ASSERT_TRUE(scan) << scan.error();
  const LiveFolder& live = folder_of(**scan, config);

  // A chat is true only when no app process holds it. "term" is held only from a command line; the
  // other three chats each have an app holder.
  EXPECT_EQ(live.terminal_only, (std::map<std::string, bool>{{"term", true}, {"both", false}, {"mixed", false},
                                                              {"equal", false}}));
  // "mixed" gets the editor from kFake+4's file; "both" gets the desktop app from kFake+2 although
  // the editor file comes first.
  EXPECT_EQ(live.holder_app, (std::map<std::string, std::string>{{"both", "Claude"}, {"mixed", "VS Code"},
                                                                 {"equal", "Claude"}}));
  // The desktop process outranks VS Code whatever the order; of equal ranks
  // the first (the one with a session file) stays.
  EXPECT_EQ(live.messaging.at("both").socket_path, socket.string());
  EXPECT_EQ(live.messaging.at("equal").socket_path, socket.string());
  // kFake+4's file gives no socket path, so "mixed" has no messaging record.
  EXPECT_FALSE(live.messaging.contains("mixed"));
  // Only kFake+2's file carries the waiting status.
  EXPECT_EQ(live.waiting, (std::set<std::string>{"both"}));
  // The two files for "both" give now - 20'000 and now - 10'000; the scan keeps the later one.
  EXPECT_EQ(live.started.at("both"), now - 10'000) << "the later start";
  // Compared within 2 s, since "mixed" is named by two processes and only one of them has a file.
  EXPECT_NEAR(static_cast<double>(live.started.at("mixed")), static_cast<double>(now - 1'000), 2'000);
  // kFake+9 has no chat, and lsof finds no folder for a pid that isn't running, so no start folder
  // is recorded.
  EXPECT_TRUE(live.start_folders.empty());
  EXPECT_FALSE(live.folder_read_failed) << "lsof ran, and named no folder";

  // The scan feeds the live-session cache.
  EXPECT_EQ(live_session_app(config, "both"), "Claude");
  EXPECT_EQ(live_session_app(config, "term"), std::nullopt);
  EXPECT_TRUE(is_waiting_session(config, "both"));
  // The cached value for a chat is its start time.
  EXPECT_EQ(live_session_value(config, "both"), now - 10'000);

  // The Claude agent's answers.
  auto agent = roster::agent_by_id("claude");
  model::ChatSummary both;
  both.id = "both";
  // The agent's answers come from the same cached scan of this folder.
  EXPECT_TRUE(agent->live_state(both));
  EXPECT_TRUE(agent->is_live(both));
  EXPECT_EQ(agent->holder_app("term"), "Claude") << "none known: the desktop app";
  EXPECT_EQ(agent->live_started_at(both), now - 10'000);
}

// PATH points at an empty folder, so lsof can't be found. A stream-json process with no chat then
// leaves its start folder unknown, and the folder is flagged.
TEST(LiveScan, FolderFlagWhenLsofCantRun) {
  FakeHome home;
  const fs::path config = home.home() / ".claude";
  tovix::test::TempDir empty_path("tovix-no-lsof");
  tovix::test::EnvGuard path("PATH", empty_path.path().string());
  auto snapshot = listing({row(kFake, 1, "00:01", "claude --input-format stream-json")});
  auto scan = scan_live_claude_sessions(snapshot, {config});
  ASSERT_TRUE(scan);
  EXPECT_TRUE(folder_of(**scan, config).folder_read_failed);
  std::vector<model::ChatSummary> chats(1);
  // With the flag set, the open-chat lookup gives nullopt instead of a partial answer.
  EXPECT_EQ(open_claude_chats(config, chats, snapshot), std::nullopt) << "the agent can't tell";

  // A listing that fails: its error text reaches the caller unchanged through both the scan and
  // the single-folder snapshot.
  auto failing = agents::ProcessSnapshot([]() -> std::expected<std::string, std::string> {
    return std::unexpected("Couldn't list processes: no ps");
  });
  EXPECT_EQ(scan_live_claude_sessions(failing, {config}).error(), "Couldn't list processes: no ps");
  EXPECT_EQ(live_snapshot(failing, config).error(), "Couldn't list processes: no ps");
}

TEST(LiveScan, SeveralFolders) {
  FakeHome home;
  const fs::path first = home.home() / ".claude";
  const fs::path second = home.home() / "custom";
  const std::int64_t now = core::now_ms();
  // The same pid's file in both folders belongs to the first.
  home.session_file(Value{{"pid", kFake}, {"sessionId", "in-first"}, {"startedAt", now}});
  // The same pid kFake has a file in both folders; only the first folder's chat, "in-first", is
  // counted for it.
  home.session_file(Value{{"pid", kFake}, {"sessionId", "in-second"}, {"startedAt", now}}, second / "sessions");
  home.session_file(Value{{"pid", kFake + 1}, {"sessionId", "second-only"}, {"startedAt", now}},
                    second / "sessions");
  // A process whose environment can't be read counts for every folder.
  auto snapshot = listing({row(kFake, 1, "00:00", "claude"), row(kFake + 1, 1, "00:00", "claude"),
                           row(kFake + 2, 1, "00:00", "claude --resume anywhere")});
  // kFake+2 has no file, and the environment of a pid that isn't running can't be read, so
  // "anywhere" counts in both folders.
  auto scan = scan_live_claude_sessions(snapshot, {first, second});
  ASSERT_TRUE(scan);
  EXPECT_EQ(folder_of(**scan, first).terminal_only,
            (std::map<std::string, bool>{{"in-first", true}, {"anywhere", true}}));
  EXPECT_EQ(folder_of(**scan, second).terminal_only,
            (std::map<std::string, bool>{{"second-only", true}, {"anywhere", true}}));
  EXPECT_TRUE((*scan)->unanswered.empty());

  // A read of the second folder that hangs: reported as not answering, and its
  // last state stays in the cache.
  store_live_sessions({{folder_key(second), LiveSessions{{{"old", 1}}, {}, {}, {}}}}, {});
  // Shared with the read's lambda, so the test can end the hanging read after the scan; the shared
  // pointer keeps the flag alive for as long as the lambda runs.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Starts a read of the second folder's sessions folder with a 1 ms wait; the lambda keeps
  // spinning until release is set, so the read stays outstanding.
  read_folder_guarded<int>((second / "sessions").native(), 1ms, [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
    return 0;
  });
  // To the registry that read has now run past the scan's wait for a folder,
  // however long it really ran.
  struct Offset {
    // Clears the clock offset when the test ends, including on an early return from a failed
    // assertion.
    ~Offset() { guarded::set_clock_offset_for_tests({}); }
  } reset_offset;
  // The 510 ms offset makes the outstanding read look older than the scan's wait for a folder.
  guarded::set_clock_offset_for_tests(510ms);
  auto again = listing({row(kFake + 1, 1, "00:00", "claude")});
  // Rescans while the read of the second folder is still running.
  scan = scan_live_claude_sessions(again, {first, second});
  *release = true;
  ASSERT_TRUE(scan);
  // The second folder is listed as not answering and left out of the result, and the cache keeps
  // its earlier chat.
  EXPECT_EQ((*scan)->unanswered, (std::set<std::string>{folder_key(second)}));
  EXPECT_FALSE((*scan)->folders.contains(folder_key(second)));
  EXPECT_EQ(live_session_value(second, "old"), 1);
}

// Other tests may run `claude` stand-ins at the same time: chat ids of ours
// carry this prefix, and only those are looked at.
std::string ours(const std::string& name) { return "t" + std::to_string(::getpid()) + "-" + name; }
// Keeps only the chat ids that start with "t<pid>-". For maps the key is checked, and for sets the
// element; the requires clause picks the branch at compile time.
template <class Container>
Container only_ours(Container all) {
  const std::string prefix = ours("");
  std::erase_if(all, [&](const auto& entry) {
    if constexpr (requires { entry.first; }) {
      return !entry.first.starts_with(prefix);
    } else {
      return !entry.starts_with(prefix);
    }
  });
  return all;
}

TEST(LiveScan, RealProcessesAndTheDaemonsOwnChildren) {
  FakeHome home;
  const fs::path config = home.home() / ".claude";
  const fs::path work = home.project("starting");
  // A real process whose command line resumes a chat, with no session file: terminal-only.
  FakeClaude terminal("claude --resume " + ours("terminal"), {});
  FakeClaude code("claude", {});
  home.session_file(Value{{"pid", code.pid()}, {"sessionId", ours("code")}, {"startedAt", core::now_ms()},
                          {"entrypoint", "claude-vscode"}, {"status", "waiting"}});
  // A stream-json process with no chat, started in the work folder; only lsof can tell where it
  // started.
  FakeClaude starting("claude --input-format stream-json", {.folder = work});
  // Phone turns: Claude Code started by the daemon, with or without its file.
  FakeClaude phone("claude --input-format stream-json --resume " + ours("phone"), {.own_child = true});
  FakeClaude phone_with_file("claude --input-format stream-json", {.own_child = true});
  home.session_file(Value{{"pid", phone_with_file.pid()}, {"sessionId", ours("phone-file")},
                          {"startedAt", core::now_ms()}, {"entrypoint", "sdk-ts"}});
  const fs::path phone_folder = home.project("phone-folder");
  FakeClaude phone_starting("claude --input-format stream-json", {.own_child = true, .folder = phone_folder});

  agents::ProcessSnapshot snapshot;
  // A default snapshot lists the real processes of this machine, which is why only_ours filters
  // the results.
  auto live = live_snapshot(snapshot, config);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(only_ours(live->terminal_only),
            (std::map<std::string, bool>{{ours("terminal"), true}, {ours("code"), false}}));
  EXPECT_EQ(only_ours(live->holder_app), (std::map<std::string, std::string>{{ours("code"), "VS Code"}}));
  EXPECT_EQ(only_ours(live->waiting), (std::set<std::string>{ours("code")}));
  // Compared with the canonical path, so the check still matches when the temporary folder is
  // reached through a symlink.
  EXPECT_TRUE(live->start_folders.contains(fs::canonical(work).string()));
  EXPECT_FALSE(live->start_folders.contains(fs::canonical(phone_folder).string()));

  // One scan per snapshot: a file written since is not seen until the next one.
  FakeClaude later("claude", {});
  home.session_file(Value{{"pid", later.pid()}, {"sessionId", ours("later")}, {"startedAt", core::now_ms()}});
  // The same snapshot gives the scan it already made, so the new file is not seen.
  EXPECT_FALSE(live_snapshot(snapshot, config)->terminal_only.contains(ours("later")));
  agents::ProcessSnapshot fresh;
  const auto again = live_snapshot(fresh, config);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->terminal_only.contains(ours("later")));
  // A folder that was never scanned gives an empty LiveFolder, not an error.
  EXPECT_EQ(live_snapshot(fresh, home.home() / "not-configured"), LiveFolder{});

  // Through the agent: open chats and holder states.
  std::vector<model::ChatSummary> chats(3);
  chats[0].id = ours("terminal");
  chats[1].id = ours("code");
  chats[2].id = ours("phone");
  for (auto& chat : chats) chat.source = "terminal";
  auto agent = roster::agent_by_id("claude");
  agents::ProcessSnapshot for_agent;
  // "phone" is a daemon child, so it is absent; the editor chat is held by an app.
  EXPECT_EQ(agent->open_chats(chats, for_agent),
            (agents::OpenChats{{ours("terminal"), agents::holder::kTerminal}, {ours("code"), agents::holder::kApp}}));
  EXPECT_EQ(agent->holder_state(chats[0]), agents::holder::kTerminal);
  // A chat held by nobody.
  EXPECT_EQ(agent->holder_state(chats[2]), agents::holder::kNobody);
}

TEST(LiveScan, ConfigFolderFromTheEnvironment) {
  FakeHome home;
  const fs::path first = home.home() / ".claude";
  const fs::path second = home.home() / "custom";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directory_symlink(first, home.home() / "link-to-claude");
  auto env = [](const std::string& value) {
    return FakeClaude::Options{.env = {{"CLAUDE_CONFIG_DIR", value}}};
  };
  auto resume = [](const std::string& name) { return "claude --resume " + ours(name); };
  // With no variable set, the process belongs to the first folder, and an empty value counts the
  // same way. A trailing slash or a doubled slash still matches its folder, and a symlink resolves
  // to its target.
  FakeClaude plain(resume("plain"), {});
  FakeClaude empty(resume("empty"), env(""));
  FakeClaude custom(resume("custom"), env(second.string() + "/"));
  FakeClaude slash(resume("slash"), env(first.string() + "//"));
  FakeClaude linked(resume("linked"), env((home.home() / "link-to-claude").string()));
  // A value naming neither scanned folder counts for every folder, as "elsewhere" does in both
  // sets below.
  FakeClaude elsewhere(resume("elsewhere"), env("/nowhere/configured"));

  auto snapshot = agents::ProcessSnapshot();
  auto scan = scan_live_claude_sessions(snapshot, {first, second});
  ASSERT_TRUE(scan);
  auto ids = [&](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& [chat, terminal] : only_ours(folder_of(**scan, folder).terminal_only)) out.insert(chat);
    return out;
  };
  EXPECT_EQ(ids(first), (std::set<std::string>{ours("plain"), ours("empty"), ours("slash"), ours("linked"),
                                               ours("elsewhere")}));
  EXPECT_EQ(ids(second), (std::set<std::string>{ours("custom"), ours("elsewhere")}));
  // With one folder nothing is asked of the environment.
  scan = scan_live_claude_sessions(snapshot, {second});
  EXPECT_EQ(ids(second).size(), 6u);
}

TEST(OpenChats, DesktopFoldersMarkTheirNewestDesktopChat) {
  LiveFolder live;
  // "t" and "d-held" are held from a terminal, "app" by an app; start folders /p and /empty come
  // from processes with no chat yet.
  live.terminal_only = {{"t", true}, {"d-held", true}, {"app", false}};
  live.start_folders = {"/p", "/empty"};
  auto chat = [](std::string id, std::string source, std::string folder, std::optional<std::int64_t> at,
                 bool archived = false) {
    model::ChatSummary c;
    c.id = std::move(id);
    c.source = std::move(source);
    c.project_path = std::move(folder);
    c.last_activity_at = at;
    c.is_archived = archived;
    return c;
  };
  // For /p, "d-new" is marked as held by the app. Among /p's desktop chats, "d-archived" is
  // archived, "d-held" is already held, and "d-none" has no activity time, so 20 beats 10.
  // "d-other" is in /q, which is not a start folder. The terminal chat named "terminal" is neither
  // held nor a desktop chat.
  const std::vector<model::ChatSummary> chats{
      chat("t", "terminal", "/p", 9),         chat("d-held", "desktop", "/p", 50),
      chat("d-old", "desktop", "/p", 10),     chat("d-new", "desktop", "/p", 20),
      chat("d-archived", "desktop", "/p", 99, true), chat("d-none", "desktop", "/p", std::nullopt),
      chat("d-other", "desktop", "/q", 100),  chat("terminal", "terminal", "/p", 200),
  };
  EXPECT_EQ(open_chats_of(live, chats), (agents::OpenChats{{"t", agents::holder::kTerminal},
                                                           {"d-held", agents::holder::kTerminal},
                                                           {"d-new", agents::holder::kApp}}));
  // No chats give no open chats, even with start folders.
  EXPECT_TRUE(open_chats_of(live, {}).empty());
  // holder_bytes maps terminal_only directly, true to terminal and false to app, and ignores the
  // start folders.
  EXPECT_EQ(holder_bytes(live), (agents::OpenChats{{"t", agents::holder::kTerminal},
                                                   {"d-held", agents::holder::kTerminal},
                                                   {"app", agents::holder::kApp}}));
}

// Holder states are answered from one scan for 0.9 s: a chat opened in
// between shows only after that.
TEST(OpenChats, HolderStatesKeptBriefly) {
  FakeHome home;
  const fs::path config = home.home() / ".claude";
  // The cache's clock is the test's: only the steps below move it, however
  // long the scans take on this machine.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  set_states_clock_for_tests([now] { return *now; });
  // Restores the real clock when the test ends.
  struct Reset {
    ~Reset() { set_states_clock_for_tests({}); }
  } reset;
  // The process runs before the first scan; only its session file comes after.
  FakeClaude late("claude", {});
  // The first scan sees the process but not its chat, because no file exists yet.
  auto states = claude_chat_states(config);
  ASSERT_TRUE(states);
  EXPECT_FALSE(states->contains(ours("late")));
  home.session_file(Value{{"pid", late.pid()}, {"sessionId", ours("late")}, {"startedAt", core::now_ms()}});
  // Less than 0.9 s after the scan the answer is that scan's; then a new one's.
  *now += 899ms;
  EXPECT_FALSE(claude_chat_states(config)->contains(ours("late")));
  *now += 1ms;
  EXPECT_EQ(claude_chat_states(config)->at(ours("late")), agents::holder::kTerminal);
}

TEST(OtherProcesses, EnvironmentVariables) {
  using Kind = EnvAnswer::Kind;
  // Each block is NUL-separated "NAME=value" entries. The first match wins (/x). An empty value is
  // still a value. A longer name that starts with the wanted one does not match. An empty entry
  // ends the block, so later entries are absent. A last entry with no NUL is still read. A byte
  // that isn't valid UTF-8 comes back as the three bytes shown. An empty block, or one that ends
  // at once, is unreadable.
  struct Case {
    std::string block;
    EnvAnswer answer;
  } cases[] = {
      {"A=1\0CLAUDE_CONFIG_DIR=/x\0CLAUDE_CONFIG_DIR=/y\0"s, {Kind::value, "/x"}},
      {"CLAUDE_CONFIG_DIR=\0"s, {Kind::value, ""}},
      {"CLAUDE_CONFIG_DIRS=/x\0"s, {Kind::absent, ""}},
      {"A=1\0\0CLAUDE_CONFIG_DIR=/after-the-end\0"s, {Kind::absent, ""}},
      {"CLAUDE_CONFIG_DIR=/no-nul"s, {Kind::value, "/no-nul"}},
      {"CLAUDE_CONFIG_DIR=\xff\0"s, {Kind::value, "\xEF\xBF\xBD"}},
      {""s, {Kind::unreadable, ""}},
      {"\0A=1"s, {Kind::unreadable, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(env_var_in_block(c.block, "CLAUDE_CONFIG_DIR"), c.answer) << c.block;

  FakeClaude child("claude", {.own_child = true, .env = {{"CLAUDE_CONFIG_DIR", ""}, {"TOVIX_X", "y"}}});
  // A variable set to empty reads as a value, not as absent.
  EXPECT_EQ(read_process_env_var(child.pid(), "CLAUDE_CONFIG_DIR"), (EnvAnswer{Kind::value, ""}));
  EXPECT_EQ(read_process_env_var(child.pid(), "TOVIX_X"), (EnvAnswer{Kind::value, "y"}));
  // "TOVIX" is only a prefix of the child's TOVIX_X, so it is absent.
  EXPECT_EQ(read_process_env_var(child.pid(), "TOVIX"), (EnvAnswer{Kind::absent, ""}));
  // Pid -1 and a pid that isn't running both give unreadable.
  EXPECT_EQ(read_process_env_var(-1, "HOME").kind, Kind::unreadable);
  EXPECT_EQ(read_process_env_var(static_cast<std::int32_t>(kFake), "HOME").kind, Kind::unreadable);
}

TEST(OtherProcesses, Descendants) {
  // Rows are pid, parent, and two unused fields; 15 and 16 are each other's parent.
  const std::vector<agents::ProcessRow> rows{
      {10, 1, 0, ""}, {11, 10, 0, ""}, {12, 10, 0, ""}, {13, 11, 0, ""}, {14, 13, 0, ""}, {15, 16, 0, ""},
      {16, 15, 0, ""}};
  // Walks down from 10: its children 11 and 12, then 11's child 13, then 13's child 14.
  EXPECT_EQ(descendant_pids_in(rows, 10), (std::vector<std::uint32_t>{11, 12, 13, 14}));
  EXPECT_EQ(descendant_pids_in(rows, 14), (std::vector<std::uint32_t>{}));
  // The cycle ends the walk: 16 is found once and 15 is not listed.
  EXPECT_EQ(descendant_pids_in(rows, 15), (std::vector<std::uint32_t>{16}));

  // A real child with a child of its own.
  platform::Command sh("sh");
  // The outer shell starts an inner shell in the background; the trailing ":" keeps the inner
  // shell from replacing itself with sleep, so there are two descendants. The new process group
  // lets one signal end them all.
  sh.args({"-c", "sh -c 'sleep 60; :' & wait"}).kill_on_drop().new_process_group();
  auto parent = platform::spawn(sh);
  std::vector<std::uint32_t> found;
  // The descendants appear after spawn returns, so this polls every 5 ms, up to 1000 times.
  for (int i = 0; i < 1000 && found.size() < 2; ++i) {
    found = descendant_pids(static_cast<std::uint32_t>(parent->pid()));
    if (found.size() < 2) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(found.size(), 2u);
  parent->signal_group(SIGKILL);
  EXPECT_TRUE(descendant_pids(kFake).empty());
}

TEST(OtherProcesses, JsonItems) {
  const std::vector<json::Value> values{Value{{"type", "text"}, {"text", "a"}}, Value{{"type", "image"}},
                                        Value{{"type", "text"}, {"text", 5}}, Value{{"type", "text"}, {"text", "b"}}};
  // Only blocks of type text whose text is a string are kept; the image block and the numeric text
  // are skipped.
  EXPECT_EQ(text_block_texts(values), (std::vector<std::string_view>{"a", "b"}));
  // A record with only a path gives that path and an empty diff; an array gives the default
  // record.
  EXPECT_EQ(edit_diff_record(Value{{"path", "/f"}}), (EditDiff{"/f", ""}));
  EXPECT_EQ(edit_diff_record(Value::array()), (EditDiff{}));
}

}  // namespace
}  // namespace tovix::claude
