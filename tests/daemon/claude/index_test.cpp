// The Claude chat list: project folders with their caps and title rules, the
// phone/terminal source, desktop-app records, worktree roots and duplicates.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agents/agent.h"
#include "claude/index.h"
#include "platform/process.h"
#include "home_fixture.h"
#include "hub/index.h"
#include "lib/keys.h"
#include "roster/roster.h"

namespace tovix::claude {
namespace {

using fixture::FakeHome;
using fixture::prompt_entry;
using fixture::Value;
namespace fs = std::filesystem;

// A fixed time in epoch milliseconds, so the modification times and their order are deterministic.
constexpr std::int64_t kBase = 1'700'000'000'000;

std::vector<std::string> ids_of(const std::vector<model::ChatSummary>& chats) {
  std::vector<std::string> ids;
  for (const auto& chat : chats) ids.push_back(chat.id);
  return ids;
}

// Ids are zero-padded below 10, giving c00 to c39.
std::string id_of(int i) { return (i < 10 ? "c0" : "c") + std::to_string(i); }

// The folder filter passed to collect_claude_chats lets through every folder outside the temporary
// folders.
bool keep_all(std::string_view folder) { return !is_in_temp_dir(folder); }

TEST(ProjectChats, CapsCountEachClassNewestFirst) {
  FakeHome home;
  const fs::path work = home.project("capped");
  // 40 chats, c00 oldest; the 20 even ones archived at their own time.
  ArchivedMap archived;
  for (int i = 0; i < 40; ++i) {
    // Chat i is modified at kBase + i * 1000, so c39 is the newest.
    home.chat(work, id_of(i), "prompt " + std::to_string(i), kBase + i * 1000);
    // Each even chat is archived at exactly its own modification time.
    if (i % 2 == 0) archived[id_of(i)] = kBase + i * 1000;
  }
  const fs::path folder = home.projects() / project_dir_name(work.string());
  // The third argument lists ids to leave out, and the fourth maps ids to archive times in
  // milliseconds.
  auto chats = list_project_chats(folder, work.string(), {}, archived, PhoneChats{});
  std::vector<std::string> expected;
  // There are 15 unarchived chats (odd, c39 to c11) and 15 archived chats (even, c38 to c10),
  // which interleave into c39 down to c10.
  for (int i = 39; i >= 10; --i) expected.push_back(id_of(i));
  EXPECT_EQ(ids_of(chats), expected);
  for (const auto& chat : chats) EXPECT_FALSE(chat.is_archived) << "archives are applied by the hub";

  // Without archives only the 15 newest, and the walk stops there: an older
  // transcript that would be listed is never reached.
  chats = list_project_chats(folder, work.string(), {}, {}, PhoneChats{});
  ASSERT_EQ(chats.size(), 15u);
  EXPECT_EQ(chats.front().id, "c39");
  EXPECT_EQ(chats.back().id, "c25");
  EXPECT_EQ(chats.front().title, "prompt 39");
  // The last activity comes from the transcript's modification time.
  EXPECT_EQ(chats.front().last_activity_at, kBase + 39'000);
  EXPECT_EQ(chats.front().store_path, (folder / "c39.jsonl").string());
  // A cli chat not named in PhoneChats is reported as coming from the terminal.
  EXPECT_EQ(chats.front().source, "terminal");

  // A chat changed more than 5 s after it was archived counts as not archived
  // again: c38 takes a place among the 15 others, so c11 is left out, and the
  // archived ones reach down to c08.
  archived["c38"] = kBase + 38'000 - 6'000;
  // Now c38 and the odd chats down to c13 fill the 15 unarchived places, and the even chats from
  // c36 down to c08 fill the 15 archived places.
  chats = list_project_chats(folder, work.string(), {}, archived, PhoneChats{});
  const auto ids = ids_of(chats);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "c38"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "c11"), ids.end());
  EXPECT_EQ(ids.back(), "c08");
  EXPECT_EQ(chats.size(), 30u);
}

TEST(ProjectChats, TitlesEntryPointsAndSources) {
  FakeHome home;
  const fs::path work = home.project("titles");
  const std::string cwd = work.string();
  // Newest first: each case its own chat.
  home.transcript(work, "no-prompt", {Value{{"type", "summary"}, {"cwd", cwd}}}, kBase + 9000);
  home.transcript(work, "titled",
                  {Value{{"type", "summary"}, {"cwd", cwd}},
                   Value{{"type", "custom-title"}, {"customTitle", "My own name"}, {"sessionId", "titled"}}},
                  kBase + 8000);
  // A chat begun by the desktop app and not forked does not appear in this list.
  home.chat(work, "desktop", "from the app", kBase + 7000, "claude-desktop-3p");
  // A forked desktop chat stays in the list.
  home.chat(work, "desktop-fork", "forked in a terminal", kBase + 6000, "claude-desktop", true);
  home.chat(work, "sdk", "started by the daemon", kBase + 5000, "sdk-ts");
  home.chat(work, "phone", "remembered", kBase + 4000, "cli");
  home.chat(work, "forked", "a fork", kBase + 3000, std::nullopt, true);
  home.chat(work, "plain", "no entry point", kBase + 2000, std::nullopt);

  const fs::path folder = home.projects() / project_dir_name(cwd);
  PhoneChats phone;
  phone.ids = {"phone"};
  // With since after every transcript, the forked desktop chat, the sdk chat, the listed id and
  // the forked chat are all reported as phone; titled and plain stay terminal.
  phone.since = static_cast<std::uint64_t>(core::now_ms() + 3'600'000);  // all began before the list
  // "plain-left-out" names no chat, so nothing is dropped here.
  auto chats = list_project_chats(folder, cwd, {"plain-left-out"}, {}, phone);
  ASSERT_EQ(ids_of(chats), (std::vector<std::string>{"titled", "desktop-fork", "sdk", "phone", "forked", "plain"}));
  EXPECT_EQ(chats[0].title, "My own name");
  const std::vector<std::string> sources{"terminal", "phone", "phone", "phone", "phone", "terminal"};
  for (std::size_t i = 0; i < chats.size(); ++i) EXPECT_EQ(chats[i].source, sources[i]) << chats[i].id;

  // Transcripts begun after the list was started are only the phone's when listed.
  phone.since = 0;
  // This time "forked" is left out by id.
  chats = list_project_chats(folder, cwd, {"forked"}, {}, phone);
  ASSERT_EQ(ids_of(chats), (std::vector<std::string>{"titled", "desktop-fork", "sdk", "phone", "plain"}));
  EXPECT_EQ(chats[1].source, "terminal");
  EXPECT_EQ(chats[2].source, "terminal");
  EXPECT_EQ(chats[3].source, "phone");
  // The transcript has no assistant reply, so no model is known.
  EXPECT_EQ(chats[2].model, std::nullopt);
}

TEST(ProjectChats, WorktreeRoots) {
  FakeHome home;
  const fs::path repo = home.project("repo");
  const fs::path tree = repo / ".claude/worktrees/feature";
  fs::create_directories(tree);
  // The expected root is the canonical repository path, with its last folder name as the group
  // name.
  const std::string r = fs::canonical(repo).string();
  struct Case {
    std::string folder;
    std::optional<std::string> origin;
    std::optional<std::pair<std::string, std::string>> root;
  } cases[] = {
      {tree.string(), std::nullopt, std::pair{r, std::string("repo")}},
      {tree.string(), tree.string(), std::pair{r, std::string("repo")}},  // origin equal: the marker decides
      {repo.string() + "/.claude/worktrees/", std::nullopt, std::nullopt},  // nothing after the marker
      {"/.claude/worktrees/x", std::nullopt, std::nullopt},                 // marker at the start
      {"/elsewhere/no/marker", repo.string(), std::pair{r, std::string("repo")}},
      {"/p/.claude/worktrees/w", std::nullopt, std::pair{std::string("/p"), std::string("p")}},
      {"/x/y", std::string("/"), std::nullopt},  // no last component
  };
  // Each case maps a folder and an optional origin folder to the expected root and name, or to
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(find_worktree_root(c.folder, c.origin), c.root) << c.folder;

  home.chat(tree, "wt", "in a worktree", kBase);
  // The worktree chat is listed from its own project folder.
  auto chats = list_project_chats(home.projects() / project_dir_name(tree.string()), tree.string(), {}, {}, {});
  ASSERT_EQ(chats.size(), 1u);
  // The worktree chat is grouped under the repository, not under the worktree.
  EXPECT_EQ(std::get<model::GroupNamed>(chats[0].project_group), (model::GroupNamed{r, "repo"}));
}

TEST(DesktopChats, SummaryTitleAndActivity) {
  FakeHome home;
  const fs::path work = home.project("desk");
  const fs::path transcript = home.chat(work, "d1", "first prompt", kBase + 5000);
  RawSession record;
  record.cli_session_id = "d1";
  record.cwd = work.string();
  record.model = "opus";
  record.effort = "high";
  record.created_at = kBase;
  struct Case {
    std::optional<std::string> title;
    std::optional<std::uint64_t> last;
    fs::path transcript;
    std::string want_title;
    std::optional<std::int64_t> want_last;
  } cases[] = {
      {"  The app's title ", kBase + 9000, transcript, "  The app's title ", kBase + 9000},
      {"  \t", kBase + 1000, transcript, "first prompt", kBase + 5000},
      {std::nullopt, std::nullopt, work / "gone.jsonl", "Untitled", std::nullopt},
      {std::nullopt, kBase + 1, work / "gone.jsonl", "Untitled", kBase + 1},
  };
  for (const auto& c : cases) {
    record.title = c.title;
    record.last_activity_at = c.last;
    // A blank title falls back to the transcript's first prompt and its modification time; with no
    // transcript, the title is "Untitled" and only the record's own time is used.
    const auto chat = desktop_chat_summary(record, c.transcript, work.string());
    EXPECT_EQ(chat.title, c.want_title);
    EXPECT_EQ(chat.last_activity_at, c.want_last);
    EXPECT_EQ(chat.source, "desktop");
    EXPECT_EQ(chat.created_at, kBase);
    EXPECT_EQ(chat.effort, "high");
  }
}

TEST(DesktopChats, RecordsParseStrictly) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {R"({"cliSessionId":"a","cwd":"/x","isArchived":true,"createdAt":5,"extra":[1]})", true},
      {R"({"createdAt":null,"title":null} )", true},
      {R"({"isArchived":null})", false},
      {R"({"isArchived":"yes"})", false},
      {R"({"createdAt":-1})", false},
      {R"({"lastActivityAt":1.5})", false},
      {R"({"lastActivityAt":1e3})", false},
      {R"({"cwd":"/x"} {})", false},
      {R"({"cwd":"/x","cwd":"/y"})", false},
  };
  // Unknown keys and null createdAt or title pass; a null or string isArchived, a negative number,
  // a fraction or an exponent, a trailing value or a repeated key fail.
  for (const auto& c : cases) EXPECT_EQ(parse_raw_session(c.text).has_value(), c.parses) << c.text;
  // An absent isArchived means not archived.
  EXPECT_FALSE(parse_raw_session("{}")->is_archived);
}

TEST(DesktopChats, SessionFilesOfTheCurrentAccount) {
  FakeHome home;
  const fs::path sessions = home.home() / "Library/Application Support/Claude/claude-code-sessions";
  // Only files named local_*.json that sit exactly two levels below the sessions folder count.
  for (const char* p : {"a1/g/local_1.json", "a1/g/other_2.json", "a1/g/local_3.txt", "a1/local_4.json",
                        "a2/g1/local_5.json", "a2/g2/local_6.json"}) {
    fs::create_directories((sessions / p).parent_path());
    tovix::test::write_file(sessions / p, "{}");
  }
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : desktop_session_files(sessions)) out.push_back(f.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // With no config file, every account's records are listed.
  EXPECT_EQ(names(), (std::vector<std::string>{"local_1.json", "local_5.json", "local_6.json"}));
  for (const auto& [account, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a2", {"local_5.json", "local_6.json"}},
           {"a1", {"local_1.json"}},
           {"a.2", {"local_1.json", "local_5.json", "local_6.json"}},
           {"", {"local_1.json", "local_5.json", "local_6.json"}},
           {"missing", {"local_1.json", "local_5.json", "local_6.json"}}}) {
    // lastKnownAccountUuid selects one account's folder; an empty, unknown or non-matching value
    // ("a.2") lists them all.
    tovix::test::write_file(sessions.parent_path() / "config.json",
                            json::write(Value{{"lastKnownAccountUuid", account}}));
    EXPECT_EQ(names(), want) << account;
  }
}

TEST(DesktopChats, AppFolderByActivity) {
  FakeHome home;
  const fs::path base = home.home() / "Library/Application Support";
  EXPECT_EQ(desktop_sessions_dir(), base / "Claude/claude-code-sessions");
  const fs::path a = home.desktop_record("a", Value{{"cliSessionId", "x"}}, "Claude");
  EXPECT_EQ(desktop_sessions_dir(), base / "Claude/claude-code-sessions");
  const fs::path b = home.desktop_record("b", Value{{"cliSessionId", "y"}}, "Claude-3p");
  for (const auto& p : {a, b}) {
    // The file and both of its parent folders get the same time in each app folder.
    fixture::set_mtime(p, kBase);
    fixture::set_mtime(p.parent_path(), kBase);
    fixture::set_mtime(p.parent_path().parent_path(), kBase);
  }
  EXPECT_EQ(desktop_sessions_dir(), base / "Claude-3p/claude-code-sessions") << "equal times choose Claude-3p";
  // A newer record in Claude makes its folder the choice.
  fixture::set_mtime(a, kBase + 1);
  EXPECT_EQ(desktop_sessions_dir(), base / "Claude/claude-code-sessions");
  fixture::set_mtime(b, kBase + 2);
  EXPECT_EQ(desktop_sessions_dir(), base / "Claude-3p/claude-code-sessions");
}

// A copy of `sleep` placed where the desktop app keeps its Claude Code,
// started with a live session file naming its pid.
class DesktopProcess {
 public:
  DesktopProcess(const FakeHome& home, const std::string& app, std::int64_t started_at, const std::string& entry) {
    const fs::path program = home.home() / "Library/Application Support" / app / "claude-code/2.1.0/claude";
    fs::create_directories(program.parent_path());
    // A copy of sleep, so the running program's path lies under the app folder.
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    platform::Command command(program.string());
    // The argument 30 keeps the process alive for the test; stdin comes from the null device.
    command.arg("30").stdin_mode(platform::Stdio::null).kill_on_drop();
    child_.emplace(std::move(*platform::spawn(command)));
    Value file{{"pid", child_->pid()}, {"sessionId", "s"}, {"entrypoint", entry}};
    // A negative start time leaves out startedAt.
    if (started_at >= 0) file["startedAt"] = started_at;
    home.session_file(file);
  }

 private:
  std::optional<platform::Child> child_;
};

TEST(DesktopChats, AppFolderOfTheNewestDesktopProcess) {
  FakeHome home;
  const fs::path base = home.home() / "Library/Application Support";
  // The Claude folder's records are newer, but the newest desktop process runs from Claude-3p.
  home.desktop_record("a", Value{{"cliSessionId", "x"}}, "Claude");
  DesktopProcess older(home, "Claude", 100, "claude-desktop");
  DesktopProcess newer(home, "Claude-3p", 200, "claude-desktop-extra");
  // The process started at 200 wins, even though its entry point only begins with "claude-desktop"
  // and the newer records are in Claude.
  EXPECT_EQ(desktop_sessions_dir(), base / "Claude-3p/claude-code-sessions");
  // Started at 0 when the file has no start; another entry point isn't the app.
  FakeHome other;
  DesktopProcess unknown_start(other, "Claude-3p", -1, "claude-desktop");
  DesktopProcess not_app(other, "Claude", 500, "cli");
  other.desktop_record("a", Value{{"cliSessionId", "x"}}, "Claude");
  // In the second home the process with no start counts as 0, and the cli process is ignored, so
  // Claude-3p is chosen despite the Claude record.
  EXPECT_EQ(desktop_sessions_dir(), other.home() / "Library/Application Support/Claude-3p/claude-code-sessions");
}

TEST(DesktopChats, RecordsFollowTheirFiles) {
  FakeHome home;
  const fs::path record = home.desktop_record("1", Value{{"cliSessionId", "d1"}});
  // Records are matched by their cliSessionId.
  EXPECT_TRUE(is_desktop_session_chat("d1"));
  EXPECT_FALSE(is_desktop_session_chat("d2"));
  tovix::test::write_file(record, R"({"cliSessionId": "d2", "isArchived": null})");
  EXPECT_FALSE(is_desktop_session_chat("d1")) << "a record that no longer parses is left out";
  tovix::test::write_file(record, R"({"cliSessionId": "d2"})");
  // Each query reads the record file again, so the new id is seen at once.
  EXPECT_TRUE(is_desktop_session_chat("d2"));
  fs::remove(record);
  // Once the file is deleted, the record no longer counts.
  EXPECT_FALSE(is_desktop_session_chat("d2"));
}

TEST(ChatIndex, DesktopFoldersThenProjectFolders) {
  FakeHome home;
  const fs::path alpha = home.project("alpha");   // a desktop chat and a terminal chat
  const fs::path beta = home.project("beta");     // terminal chats only
  const fs::path gamma = home.project("gamma");   // a desktop chat whose transcript lies under delta
  const fs::path delta = home.project("delta");
  home.chat(alpha, "d-alpha", "desktop prompt", kBase + 100);
  home.chat(alpha, "t-alpha", "terminal in alpha", kBase + 200);
  home.chat(beta, "t-beta-old", "older", kBase + 300);
  home.chat(beta, "t-beta-new", "newer", kBase + 400);
  home.transcript(delta, "d-moved", {prompt_entry(delta.string(), "moved")}, kBase + 500);
  home.desktop_record("1", Value{{"cliSessionId", "d-alpha"}, {"cwd", alpha.string()}, {"title", "Desk"}});
  home.desktop_record("2", Value{{"cliSessionId", "d-moved"}, {"cwd", gamma.string()}});
  home.desktop_record("3", Value{{"cliSessionId", "no-transcript"}, {"cwd", alpha.string()}});
  home.desktop_record("4", Value{{"cwd", alpha.string()}});

  // Folders that are not listed: in a temporary folder, deleted, a link, and
  // one whose five newest transcripts name no folder.
  tovix::test::TempDir temp("tovix-index");
  home.chat(temp.path(), "t-temp", "in /tmp", kBase + 600);
  const fs::path gone = home.project("gone");
  home.chat(gone, "t-gone", "deleted folder", kBase + 700);
  fs::remove_all(gone);
  // A link to beta's transcript folder; beta's chats still appear only once below.
  fs::create_directory_symlink(home.projects() / project_dir_name(beta.string()), home.projects() / "linked");
  const fs::path hidden = home.project("hidden");
  home.chat(hidden, "t-hidden-old", "has a folder", kBase + 10);
  // Five transcripts without cwd are newer than the one that has a folder, so hidden is not
  // listed.
  for (int i = 0; i < 5; ++i) {
    home.transcript(hidden, "no-cwd-" + std::to_string(i),
                    {Value{{"type", "user"}, {"message", {{"role", "user"}, {"content", "x"}}}}}, kBase + 20 + i);
  }

  const auto desktop = desktop_sessions_dir();
  // collect_claude_chats takes the desktop sessions folder, the projects folder, two empty
  // arguments and the folder filter.
  auto chats = collect_claude_chats(desktop, home.projects(), {}, {}, keep_all);
  // The desktop folders in byte order (alpha < delta), each with its desktop
  // chats first; then the other folders in listing order.
  std::vector<std::string> ids = ids_of(chats);
  // Only the five chats of alpha, delta and beta are expected, so a larger answer fails the checks
  // below.
  ASSERT_GE(ids.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"d-alpha", "t-alpha", "d-moved"}));
  std::vector<std::string> rest(ids.begin() + 3, ids.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"t-beta-new", "t-beta-old"}));
  const auto beta_new = std::find(ids.begin(), ids.end(), "t-beta-new");
  // Within beta, the newer chat comes first.
  EXPECT_EQ(*(beta_new + 1), "t-beta-old");

  EXPECT_EQ(chats[0].title, "Desk");
  // The desktop record's title is used for its chat.
  EXPECT_EQ(chats[0].source, "desktop");
  EXPECT_EQ(chats[0].project_path, fs::canonical(alpha).string());
  EXPECT_EQ(chats[2].project_path, fs::canonical(delta).string()) << "the folder comes from the transcript";
  EXPECT_EQ(chats[2].title, "moved");

  // Without a desktop folder the desktop chats are plain Claude Code chats.
  chats = collect_claude_chats(std::nullopt, home.projects(), {}, {}, keep_all);
  ids = ids_of(chats);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d-alpha", "d-moved", "t-alpha", "t-beta-new", "t-beta-old"}));

  // No projects folder: nothing, desktop records or not.
  fs::remove_all(home.projects());
  // Everything is listed from the projects folder, so deleting it leaves nothing.
  EXPECT_TRUE(collect_claude_chats(desktop, home.projects(), {}, {}, keep_all).empty());
}

TEST(ChatIndex, DuplicateIdsKeepTheNewestTranscript) {
  FakeHome home;
  const fs::path one = home.project("one");
  const fs::path two = home.project("two");
  home.chat(one, "same", "in one", kBase + 100);
  // The same id in two project folders, with the copy in two being newer.
  home.chat(two, "same", "in two", kBase + 200);
  home.chat(one, "other", "other", kBase + 50);
  auto chats = collect_claude_chats(std::nullopt, home.projects(), {}, {}, keep_all);
  ASSERT_EQ(chats.size(), 2u);
  const auto same = std::find_if(chats.begin(), chats.end(), [](const auto& c) { return c.id == "same"; });
  // The newer transcript's copy is kept.
  EXPECT_EQ(same->title, "in two");

  // On equal times the first in the answer stays.
  home.chat(two, "same", "in two", kBase + 100);
  chats = collect_claude_chats(std::nullopt, home.projects(), {}, {}, keep_all);
  ASSERT_EQ(chats.size(), 2u);
  // Only one "same" is kept; which one depends on listing order.
  EXPECT_EQ(std::count_if(chats.begin(), chats.end(), [](const auto& c) { return c.id == "same"; }), 1);
}

TEST(ChatIndex, ClaudeAgentListsItsChats) {
  FakeHome home;
  const fs::path work = home.project("agent");
  home.chat(work, "mine", "started on the phone", kBase + 100, "sdk-ts");
  home.chat(work, "theirs", "typed in a terminal", kBase + 200);
  // The phone chat file marks "mine" as begun on the phone, with since at 0.
  tovix::test::write_file(home.tovix() / "claude-phone-chats.json", R"({"since":0,"ids":["mine"]})");
  // "theirs" is archived at time 1, long before its transcript changed, so it is still listed.
  tovix::test::write_file(home.tovix() / "archived.json", R"({"theirs": 1})");

  const auto agent = roster::agent_by_id("claude");
  const auto chats = agent->list_chats();
  // Newest first: theirs at kBase + 200, mine at kBase + 100.
  ASSERT_EQ(ids_of(chats), (std::vector<std::string>{"theirs", "mine"}));
  EXPECT_EQ(chats[0].source, "terminal");
  EXPECT_EQ(chats[1].source, "phone");
  EXPECT_EQ(chats[1].agent, "claude");
  EXPECT_EQ(chats[1].project_path, fs::canonical(work).string());

  // A custom agent's folder: the same chats under its id.
  const auto custom = list_folder_chats("my-agent", home.projects());
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[0].agent, "my-agent");
}

}  // namespace
}  // namespace tovix::claude
