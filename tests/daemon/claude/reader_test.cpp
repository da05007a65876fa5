#include "claude/reader.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "claude/cache.h"

namespace tovix::claude {
namespace {

using namespace claude::fixture;

std::filesystem::path transcript_fixture(const char* name) { return std::filesystem::path(TOVIX_FIXTURES) / "claude" / name; }

std::string ids(const ClaudeHistory& h) {
  std::string out;
  for (const auto& m : h.messages) out += (out.empty() ? "" : " ") + m.id;
  return out;
}

ClaudeHistory read_full(const std::filesystem::path& path) {
  auto read = read_transcript_full(path);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read ? std::move(read->history) : ClaudeHistory{};
}

TEST(TranscriptReader, Fixtures) {
  struct Case {
    const char* file;
    const char* ids;
    bool finished;
  } cases[] = {
      {"missing_parent.jsonl", "u1:0 a1:0", true},
      {"compaction.jsonl", "u1:0 a1:0 u2:0 a2:0", true},
      {"tool_call.jsonl", "u1:0 a1:0 a1:1 a2:0 a3:0", false},
      {"image_line.jsonl", "u1:0 a1:0", true},
      {"sidechain.jsonl", "u1:0 a1:0 a2:0", true},
      {"custom_title.jsonl", "u1:0 a1:0", true},
      {"interrupted.jsonl", "u1:0 a1:0", true},
  };
  for (const auto& c : cases) {
    const auto h = read_full(transcript_fixture(c.file));
    EXPECT_EQ(ids(h), c.ids) << c.file;
    EXPECT_EQ(h.finished, c.finished) << c.file;
    EXPECT_FALSE(h.truncated) << c.file;
  }

  const auto tools = read_full(transcript_fixture("tool_call.jsonl"));
  EXPECT_EQ(tools.messages[2].text, "Bash: ls -la");
  EXPECT_EQ(tools.messages[2].tool->output, "a\nb");
  EXPECT_EQ(tools.messages[3].tool->status, "failed");
  EXPECT_EQ(tools.messages[4].tool->status, "running");  // the turn is still open

  const auto side = read_full(transcript_fixture("sidechain.jsonl"));
  EXPECT_EQ(side.messages[1].text, "Task: Explore");
  EXPECT_EQ(side.messages[1].tool->output, "Explored.");

  EXPECT_EQ(read_full(transcript_fixture("image_line.jsonl")).messages[0].images, 1u);
}

TEST(TranscriptReader, EmptyAndMissingFiles) {
  tovix::test::TempDir dir;
  tovix::test::write_file(dir.path() / "empty.jsonl", "");
  const auto h = read_full(dir.path() / "empty.jsonl");
  EXPECT_TRUE(h.messages.empty());
  EXPECT_FALSE(h.finished);
  EXPECT_FALSE(h.truncated);
  auto missing = read_transcript_full(dir.path() / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(TranscriptReader, LongChatReadsOnlyItsEnd) {
  tovix::test::TempDir dir;
  const auto path = dir.path() / "long.jsonl";
  tovix::test::write_file(path, lines(chat_of(1'000)));
  const auto h = read_full(path);
  EXPECT_TRUE(h.truncated);
  EXPECT_EQ(h.messages.size(), 200u);
  EXPECT_EQ(h.messages.front().id, "u900:0");
  EXPECT_EQ(h.messages.back().id, "a999:0");
  EXPECT_TRUE(h.finished);
}

TEST(TranscriptReader, CommandEchoesAtTheEndAreNoTurns) {
  // One reply of 250 blocks, then twenty slash-command echoes: the read needs a
  // second turn beyond the echoes, so it takes the prompt before the reply too.
  auto entries = chat_of(3);
  Value blocks = Value::array();
  for (int i = 0; i < 250; ++i) blocks.push_back(text_block("part " + std::to_string(i)));
  entries.push_back(user("p", "a2", "big question"));
  entries.push_back(assistant("big", "p", blocks));
  std::string parent = "big";
  for (int i = 0; i < 20; ++i) {
    const std::string id = "c" + std::to_string(i);
    entries.push_back(user(id, parent, "<command-name>/cost</command-name>"));
    parent = id;
  }
  tovix::test::TempDir dir;
  tovix::test::write_file(dir.path() / "c.jsonl", lines(entries));
  const auto h = read_full(dir.path() / "c.jsonl");
  ASSERT_EQ(h.messages.size(), 251u);
  EXPECT_EQ(h.messages.front().id, "p:0");
  EXPECT_TRUE(h.truncated);
}

TEST(TranscriptReader, OnlyTheNewestBranchCounts) {
  // The user rewound to u1 and asked again: the first answer's branch is gone.
  const std::vector<Value> entries{
      user("u1", std::nullopt, "question"),
      assistant("a1", "u1", Value::array({text_block("first try")})),
      user("u2", "a1", "follow-up on the first try"),
      assistant("a2", "u2", Value::array({text_block("old branch")})),
      user("u2b", "a1", "a different follow-up"),
      assistant("a2b", "u2b", Value::array({text_block("new branch")})),
  };
  tovix::test::TempDir dir;
  tovix::test::write_file(dir.path() / "b.jsonl", lines(entries));
  EXPECT_EQ(ids(read_full(dir.path() / "b.jsonl")), "u1:0 a1:0 u2b:0 a2b:0");
}

TEST(TranscriptReader, ParentThatNeverAppearsStopsAt64MiB) {
  // The chain's oldest entry names a parent that isn't in the file; before it
  // lie 65 MiB of lines that aren't entries.
  tovix::test::TempDir dir;
  const auto path = dir.path() / "deep.jsonl";
  {
    std::string filler(1 << 20, 'x');
    filler.back() = '\n';
    std::string content;
    for (int i = 0; i < 65; ++i) content += filler;
    content += lines({user("u1", "never-written", "hello"), assistant("a1", "u1", Value::array({text_block("hi")}))});
    tovix::test::write_file(path, content);
  }
  const auto h = read_full(path);
  EXPECT_EQ(ids(h), "u1:0 a1:0");
  EXPECT_TRUE(h.truncated);
}

TEST(TranscriptReader, EntriesWithoutUuidGetDistinctIds) {
  tovix::test::TempDir dir;
  Value first{{"type", "user"}, {"message", {{"content", "one"}}}};
  Value second{{"type", "attachment"},
               {"attachment", {{"type", "queued_command"}, {"prompt", "two"}, {"commandMode", "prompt"}}}};
  const std::string text = lines({first});
  tovix::test::write_file(dir.path() / "n.jsonl", text + lines({second}));
  const auto h = read_full(dir.path() / "n.jsonl");
  // The head has no uuid and no parent: it alone is the chain.
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0].id, "@0:0");
}

TEST(TranscriptReader, BackgroundTasks) {
  auto monitor = [](const std::string& id, Value input) { return tool_use(id, "Monitor", std::move(input)); };
  const std::vector<Value> entries{
      user("u1", std::nullopt, "watch things"),
      assistant("a1", "u1",
                Value::array({monitor("m1", {{"description", " one minute "}, {"timeout_ms", 60000}, {"command", "tail"}}),
                              monitor("m2", {{"timeout_ms", 7200000}}), monitor("m3", Value::object()),
                              monitor("m4", {{"persistent", true}}),
                              tool_use("b1", "Bash", {{"command", "npm run dev"}, {"run_in_background", true}}),
                              tool_use("b2", "Bash", {{"command", "sleep 9"}})}),
                "tool_use"),
      [] {
        Value u = user("r1", "a1",
                       Value::array({tool_result("m1", "ok"), tool_result("m2", "ok"), tool_result("m3", "ok"),
                                     tool_result("m4", "ok")}));
        return u;
      }(),
      [] {
        Value u = user("r2", "r1", Value::array({tool_result("b1", "started")}));
        u["toolUseResult"] = {{"backgroundTaskId", "bg7"}};
        return u;
      }(),
      user("r3", "r2", Value::array({tool_result("b2", "done")})),
      assistant("a2", "r3", Value::array({text_block("watching")})),
  };
  tovix::test::TempDir dir;
  const auto path = dir.path() / "tasks.jsonl";
  tovix::test::write_file(path, lines(entries));
  const std::int64_t start = 1'740'823'201'000;  // 2025-03-01T10:00:01Z
  auto h = read_full(path);
  ASSERT_EQ(h.tasks.size(), 5u);
  EXPECT_EQ(h.tasks[0].id, "m1");
  EXPECT_EQ(h.tasks[0].kind, "monitor");
  EXPECT_EQ(h.tasks[0].description, "one minute");
  EXPECT_EQ(h.tasks[0].command, "tail");
  EXPECT_EQ(h.tasks[0].started_at, start);
  EXPECT_EQ(h.tasks[0].ends_at, start + 60'000);
  EXPECT_EQ(h.tasks[1].ends_at, start + 3'600'000);
  EXPECT_EQ(h.tasks[2].ends_at, start + 300'000);
  EXPECT_EQ(h.tasks[3].ends_at, std::nullopt);
  EXPECT_EQ(h.tasks[4].id, "bg7");  // b2 started no background task
  EXPECT_EQ(h.tasks[4].kind, "command");
  EXPECT_EQ(h.tasks[4].command, "npm run dev");

  // A notification that the task ended takes it off the list.
  auto more = entries;
  more.push_back(user("n1", "a2", "<task-notification>\n<task-id>bg7</task-id>\n<status>completed</status>\n"
                                  "</task-notification>"));
  tovix::test::write_file(path, lines(more));
  h = read_full(path);
  ASSERT_EQ(h.tasks.size(), 4u);
  EXPECT_EQ(h.tasks.back().id, "m4");
}

TEST(TranscriptReader, FinishedAndStoppedTools) {
  struct Case {
    const char* name;
    std::vector<Value> tail;  // after u0/a0
    bool finished;
  } cases[] = {
      {"end_turn", {user("u", "a0", "go"), assistant("a", "u", Value::array({text_block("done")}))}, true},
      {"tool call without result",
       {user("u", "a0", "go"), assistant("a", "u", Value::array({tool_use("t", "Bash", {{"command", "x"}})}), "tool_use")},
       false},
      {"wrap-up result",
       {user("u", "a0", "go"),
        assistant("a", "u", Value::array({tool_use("w", "mcp__ccd_turn__wrap_up", {{"recap", "r"}})}), "tool_use"),
        user("r", "a", Value::array({tool_result("w", "ok")}))},
       true},
      {"interrupted", {user("u", "a0", "go"), user("i", "u", "[Request interrupted by user for tool use]")}, true},
      {"prompt waiting", {user("u", "a0", "go")}, false},
  };
  for (const auto& c : cases) {
    auto entries = chat_of(1);
    entries.insert(entries.end(), c.tail.begin(), c.tail.end());
    tovix::test::TempDir dir;
    tovix::test::write_file(dir.path() / "f.jsonl", lines(entries));
    EXPECT_EQ(read_full(dir.path() / "f.jsonl").finished, c.finished) << c.name;
  }

  // An ended turn stops a tool that never got its result.
  auto entries = chat_of(1);
  entries.push_back(user("u", "a0", "go"));
  entries.push_back(assistant("a", "u", Value::array({tool_use("t", "Bash", {{"command", "x"}})}), "end_turn"));
  tovix::test::TempDir dir;
  tovix::test::write_file(dir.path() / "s.jsonl", lines(entries));
  EXPECT_EQ(read_full(dir.path() / "s.jsonl").messages.back().tool->status, "stopped");
}

}  // namespace
}  // namespace tovix::claude
