// Rate-limit windows, content-block tests, paths and task notifications.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude/blocks.h"
#include "claude/paths.h"
#include "claude/project_files.h"
#include "claude/tasks.h"
#include "claude/usage.h"
#include "support/files.h"

namespace tovix::claude {
namespace {

// Parses the test's JSON text into a value, so each case can be written as a raw string literal.
json::Value value_of(const char* text) { return json::Value::parse(text); }

TEST(RateLimitWindows, UnifiedAndSingleWindows) {
  // Unknown and malformed windows are dropped: seven_day_opus has a string utilization, so only
  // two windows come back, with five_hour listed before seven_day whatever their order in the
  // input.
  auto windows = parse_rate_limit_windows(value_of(R"({"unifiedWindows":{
      "seven_day":{"utilization":0.73},"five_hour":{"utilization":0.42,"resetsAt":1750000000},
      "seven_day_opus":{"utilization":"x"}}})"));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].name.to_string(), "5h");
  EXPECT_EQ(windows[0].name.render(i18n::Lang::Japanese), "5時間");
  // Utilization is a fraction, so 0.42 becomes 42 percent.
  EXPECT_DOUBLE_EQ(windows[0].used_percent, 42);
  EXPECT_EQ(windows[0].resets_at, 1'750'000'000);
  EXPECT_EQ(windows[1].name.to_string(), "Week");
  EXPECT_DOUBLE_EQ(windows[1].used_percent, 73);
  // seven_day has no resetsAt, so its reset time stays empty, not zero.
  EXPECT_FALSE(windows[1].resets_at);

  // Single-window info: count is the expected number of windows, used the percent, resets the
  // expected reset time in whole seconds.
  struct Case {
    const char* info;
    std::size_t count;
    double used;
    std::optional<std::int64_t> resets;
  } cases[] = {
      {R"({"rateLimitType":"seven_day_opus","utilization":0.9})", 1, 90, std::nullopt},
      {R"({"rateLimitType":"five_hour","utilization":1,"resetsAt":1750000000123})", 1, 100, 1'750'000'000},
      {R"({"rateLimitType":"five_hour","utilization":0.01})", 1, 1, std::nullopt},
      {R"({"rateLimitType":"five_hour","utilization":1.5,"resetsAt":-5})", 1, 150, -5},
      {R"({"rateLimitType":"five_hour","utilization":0.5,"resetsAt":1.5})", 1, 50, std::nullopt},
      {R"({"rateLimitType":"five_hour","utilization":0.5,"resetsAt":18446744073709551615})", 1, 50, std::nullopt},
      {R"({"rateLimitType":"other","utilization":0.5})", 0, 0, std::nullopt},
      {R"({"rateLimitType":"five_hour","utilization":"0.5"})", 0, 0, std::nullopt},
      {"null", 0, 0, std::nullopt},
  };
  // Each case replaces windows, so nothing carries over from the case before.
  for (const auto& c : cases) {
    windows = parse_rate_limit_windows(value_of(c.info));
    ASSERT_EQ(windows.size(), c.count) << c.info;
    // Zero windows means the info was refused whole: an unknown rateLimitType, a utilization given
    // as a string, or null.
    if (c.count == 0) continue;
    EXPECT_DOUBLE_EQ(windows[0].used_percent, c.used) << c.info;
    // As the cases show, 1750000000123 is too large for seconds and is read as milliseconds,
    // giving 1750000000. A negative -5 is kept as it is. A fractional 1.5 or a value past the
    // int64 range gives no reset time. Utilization is not capped: 1.5 gives 150.
    EXPECT_EQ(windows[0].resets_at, c.resets) << c.info;
  }
  // The opus window's name is translatable and renders in the requested language.
  EXPECT_EQ(parse_rate_limit_windows(value_of(R"({"rateLimitType":"seven_day_opus","utilization":0.9})"))[0]
                .name.render(i18n::Lang::Korean),
            "주간 Opus");
}

TEST(RateLimitWindows, UsageAnswer) {
  // The usage answer uses snake_case resets_at as a timestamp string, unlike the camelCase numeric
  // resetsAt above.
  const auto limits = value_of(R"({"seven_day_sonnet":{"utilization":12.5,"resets_at":"2025-03-01T10:00:00.123+01:00"},
      "five_hour":{"utilization":3,"resets_at":1750000000},"seven_day":{"resets_at":"2025-03-01T10:00:00Z"}})");
  auto w = parse_usage_window(limits, "seven_day_sonnet");
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->used_percent, 12.5);
  // The +01:00 offset is subtracted and the .123 fraction dropped, leaving whole UTC seconds.
  EXPECT_EQ(w->resets_at, 1'740'819'600);
  EXPECT_EQ(w->name.to_string(), "Week Sonnet");
  w = parse_usage_window(limits, "five_hour");
  EXPECT_DOUBLE_EQ(w->used_percent, 3);
  // A numeric resets_at is not read in this format, so five_hour has a utilization but no reset
  // time.
  EXPECT_FALSE(w->resets_at);
  // Without a utilization there is no window at all, even when resets_at is present.
  EXPECT_FALSE(parse_usage_window(limits, "seven_day"));
  // The name is written as a translation bundle with its hours argument, and a whole-number
  // utilization is still written as a double (3.0).
  EXPECT_EQ(json::write(w->to_json()), R"({"name":{"$args":{"hours":"5"},"$tr":["{hours}h","{hours} 小时","{hours}時間","{hours}시간"]},"usedPercent":3.0})");
}

TEST(TaskNotifications, EndedIds) {
  struct Case {
    const char* entry;
    std::unordered_set<std::string> ended;
  };
  const Case cases[] = {
      // Stop calls: task_id first, else shell_id; other tools and idless calls add nothing.
      {R"({"type":"assistant","message":{"content":[
          {"type":"tool_use","name":"KillShell","input":{"shell_id":"s1"}},
          {"type":"tool_use","name":"TaskStop","input":{"task_id":"t1","shell_id":"ignored"}},
          {"type":"tool_use","name":"KillBash","input":{}},
          {"type":"tool_use","name":"Bash","input":{"task_id":"no"}}]}})",
       {"s1", "t1"}},
      // An assistant entry that quotes a notification adds nothing from it.
      {R"({"type":"assistant","message":{"content":[{"type":"text",
          "text":"<task-notification><task-id>q</task-id></task-notification>"}]}})",
       {}},
      // Running blocks are skipped; ended, status-less and blank-status blocks count;
      // text before the first block is ignored.
      {R"({"type":"user","message":{"content":[{"type":"text","text":
          "<task-id>pre</task-id><task-notification><task-id>b1</task-id><tool-use-id>tu1</tool-use-id><status>killed</status></task-notification>\n<task-notification><task-id>b2</task-id><status> running </status></task-notification><task-notification><task-id>b3</task-id></task-notification><task-notification><status>  </status><task-id>b4</task-id></task-notification>"}]}})",
       {"b1", "tu1", "b3", "b4"}},
      // Any string anywhere in a non-assistant entry; a block without its close runs to the end.
      {R"({"type":"queue-operation","content":{"deep":["<task-notification><status>completed</status><task-id>c1</task-id>"]}})",
       {"c1"}},
  };
  // A fresh set for each case, since collect_ended_task_ids adds to the set it is given rather
  // than replacing it.
  for (const auto& c : cases) {
    std::unordered_set<std::string> ended;
    collect_ended_task_ids(value_of(c.entry), ended);
    EXPECT_EQ(ended, c.ended) << c.entry;
  }
}

TEST(TaskNotifications, Kinds) {
  // The expected kinds show that the match ignores case and finds the word inside longer names, so
  // Local_Bash is a command and Monitor_WS a monitor. Names matching none of these, including
  // "shell" and the empty name, are "other".
  const std::pair<const char*, const char*> cases[] = {
      {"Bash", "command"},        {"Local_Bash", "command"},      {"local_agent", "subagent"},
      {"remote_agent", "subagent"}, {"Agent", "subagent"},       {"Monitor_WS", "monitor"},
      {"monitor_mcp", "monitor"}, {"shell", "other"},             {"", "other"},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(task_kind(type), kind) << type;
}

TEST(ContentBlocks, Tests) {
  // Only the exact marker text is hidden: a trailing space makes it visible, and the block's text
  // is returned.
  EXPECT_EQ(is_visible_text_block(value_of(R"({"type":"text","text":"No response requested. "})")),
            "No response requested. ");
  EXPECT_FALSE(is_visible_text_block(value_of(R"({"type":"text","text":"No response requested."})")));
  EXPECT_NE(is_tool_use_named(value_of(R"({"type":"tool_use","name":"SendMessage"})")), nullptr);
  // The tool name must match exactly, case included.
  EXPECT_EQ(is_tool_use_named(value_of(R"({"type":"tool_use","name":"sendmessage"})")), nullptr);
  EXPECT_NE(is_tool_result_for(value_of(R"({"type":"tool_result","tool_use_id":"7"})"), "7"), nullptr);
  // The tool_use_id must be a string: a numeric 7 does not match "7".
  EXPECT_EQ(is_tool_result_for(value_of(R"({"type":"tool_result","tool_use_id":7})"), "7"), nullptr);
  std::string joined;
  // Blocks without a text field, such as the image, add nothing, and texts are joined with no
  // separator.
  join_text_fields(value_of(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])"), joined);
  EXPECT_EQ(joined, "ab");

  std::map<std::string, std::vector<std::string>> efforts{{"m", {"old"}}};
  // An existing entry is replaced, not extended ("old" is gone). Effort items without a "value"
  // are skipped.
  add_model_efforts(efforts, value_of(R"({"value":"m","efforts":[{"value":"low"},{"name":"x"},{"value":"high"}]})"));
  add_model_efforts(efforts, value_of(R"({"value":"e","efforts":[]})"));
  // With no efforts array nothing is added, while an empty array adds an empty list. An entry
  // whose value is not a string is skipped entirely.
  add_model_efforts(efforts, value_of(R"({"value":"n"})"));
  add_model_efforts(efforts, value_of(R"({"value":3,"efforts":[]})"));
  EXPECT_EQ(efforts, (std::map<std::string, std::vector<std::string>>{{"m", {"low", "high"}}, {"e", {}}}));
}

TEST(Paths, Helpers) {
  // Every character that is not a letter or digit becomes '-'. The é at the end becomes a single
  // dash, not one per UTF-8 byte.
  EXPECT_EQ(project_dir_name(""), "");
  EXPECT_EQ(project_dir_name("/a_b/c d/\u00e9"), "-a-b-c-d--");
  EXPECT_EQ(project_dir_name("/Users/u/my.app"), "-Users-u-my-app");

  tovix::test::TempDir dir;
  // Empty input stays empty, and a path that doesn't exist is returned unchanged rather than
  // failing.
  EXPECT_EQ(canonical_path_string(""), "");
  EXPECT_EQ(canonical_path_string((dir.path() / "missing").string()), (dir.path() / "missing").string());
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // Symlinks and ".." are resolved, so a path through the link equals the canonical real folder.
  EXPECT_EQ(canonical_path_string((dir.path() / "link" / ".." / "link").string()),
            std::filesystem::canonical(dir.path() / "real").string());

  {
    // A folder outside the fixed temporary folders stands for the process's own.
    tovix::test::TempDir own("tovix-tmpdir", "/var/tmp");
    // The trailing slash on TMPDIR must not stop its folder, or paths under it, from counting.
    tovix::test::EnvGuard tmpdir("TMPDIR", own.path().string() + "/");
    const std::string s = std::filesystem::canonical(own.path()).string();
    struct Case {
      std::string path;
      bool temp;
    } cases[] = {{"/tmp", true}, {"/tmp/", true}, {"/tmpx", false}, {"/private/var/folders/ab/T/x", true},
                 {"/var/foldersx", false}, {"/home/u", false}, {s, true}, {s + "/a", true}, {s + "2", false}};
    // Matches are whole path components: /tmpx, /var/foldersx and s + "2" share only a prefix and
    // are not temporary.
    for (const auto& c : cases) EXPECT_EQ(is_in_temp_dir(c.path), c.temp) << c.path;
  }

  const auto db = dir.path() / "state.db";
  auto wal = db;
  wal += "-wal";
  // Neither the database nor its -wal file exists, so there is no time.
  EXPECT_FALSE(mtime_with_wal(db));
  tovix::test::write_file(wal, "w");
  std::filesystem::last_write_time(wal, std::filesystem::file_time_type::clock::now());
  // With only the -wal file present, its time is used.
  EXPECT_EQ(mtime_with_wal(db), platform::file_mtime(wal));
  tovix::test::write_file(db, "d");
  // The database is set an hour older, so the newer -wal time still wins.
  std::filesystem::last_write_time(db, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(mtime_with_wal(db), platform::file_mtime(wal));
  std::filesystem::remove(wal);
  // Once the -wal file is gone, the database's own time is used.
  EXPECT_EQ(mtime_with_wal(db), platform::file_mtime(db));
}

// A transcript's time is its "-wal" companion's when that is newer, as
// mtime_with_wal gives it; the stamp stays the file's own.
TEST(ProjectFolders, ATranscriptsTimeNoticesItsWalCompanion) {
  tovix::test::TempDir dir;
  // Both transcripts are an hour old, so the freshly written a.jsonl-wal is newer than either.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    tovix::test::write_file(dir.path() / name, "{}\n");
    std::filesystem::last_write_time(dir.path() / name, old_time);
  }
  tovix::test::write_file(dir.path() / "a.jsonl-wal", "w");
  // b has no companion, so its time is its own mtime. The loop's check covers both cases.
  const auto listed = list_transcripts(dir.path());
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& file : listed) {
    SCOPED_TRACE(file.id);
    EXPECT_EQ(file.time, mtime_with_wal(file.path));
    // time_ms is the same time as time, converted to milliseconds.
    EXPECT_EQ(file.time_ms, file.time->to_ms());
    EXPECT_EQ(file.stamp, platform::file_stamp(file.path));
  }
  // The listing order is not assumed here, so a is found by its id.
  const auto& a = listed[0].id == "a" ? listed[0] : listed[1];
  EXPECT_EQ(a.time, platform::file_mtime(dir.path() / "a.jsonl-wal"));
}

// Only regular files are transcripts: a link (to a file or a device), a pipe or a
// folder named like one is never listed, so no reader ever opens it.
TEST(ProjectFolders, OnlyRegularFilesAreTranscripts) {
  tovix::test::TempDir dir;
  tovix::test::write_file(dir.path() / "real.jsonl", "{}\n");
  std::filesystem::create_symlink(dir.path() / "real.jsonl", dir.path() / "link.jsonl");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.jsonl");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jsonl").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.jsonl");
  // The filter must hold whether or not times are read for each file.
  for (bool with_times : {true, false}) {
    const auto listed = list_transcripts(dir.path(), with_times);
    ASSERT_EQ(listed.size(), 1u) << with_times;
    EXPECT_EQ(listed[0].id, "real");
  }
}

// Enough folders that several threads list them: each folder keeps its own
// transcripts, times and kind, in directory order.
TEST(ProjectFolders, ManyFoldersListedInParallel) {
  tovix::test::TempDir dir;
  // Seventy folders, so the listing is split across threads.
  constexpr int kFolders = 70;
  for (int f = 0; f < kFolders; ++f) {
    const auto folder = dir.path() / ("-p" + std::to_string(f));
    std::filesystem::create_directories(folder);
    // Folder f gets f % 4 + 1 transcripts, so each folder has between one and four.
    for (int t = 0; t <= f % 4; ++t) {
      tovix::test::write_file(folder / ("c" + std::to_string(f) + "-" + std::to_string(t) + ".jsonl"), "{}\n");
    }
  }
  // A plain file at the top level is still listed, but as a non-folder with no transcripts.
  tovix::test::write_file(dir.path() / "stray.jsonl", "{}\n");
  const auto listed = list_project_folders(dir.path());
  ASSERT_TRUE(listed);
  // The 70 folders plus the stray file.
  ASSERT_EQ(listed->size(), kFolders + 1u);
  int folders = 0;
  for (const auto& folder : *listed) {
    if (folder.name == "stray.jsonl") {
      EXPECT_FALSE(folder.is_dir);
      EXPECT_TRUE(folder.transcripts.empty());
      continue;
    }
    ++folders;
    // The names look like "-p12", so dropping the first two characters leaves the folder's number.
    const int f = std::stoi(folder.name.substr(2));
    ASSERT_EQ(folder.transcripts.size(), static_cast<std::size_t>(f % 4 + 1)) << folder.name;
    for (const auto& file : folder.transcripts) {
      EXPECT_TRUE(file.id.starts_with("c" + std::to_string(f) + "-")) << folder.name << " " << file.id;
      EXPECT_EQ(std::filesystem::path(file.path).parent_path(), folder.path);
      // Times are read by default, so every transcript carries one.
      EXPECT_TRUE(file.time_ms);
    }
  }
  EXPECT_EQ(folders, kFolders);
}

}  // namespace
}  // namespace tovix::claude
