// Antigravity transcripts as the phone's chat history.
#include "antigravity/transcript.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/antigravity_files.h"
#include "support/files.h"
#include "support/pipe_deadline.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::agy_call;
using test::agy_planner;
using test::agy_result;
using test::agy_user;

// HOME is set to /Users/me, so paths under it are shown starting with "~".
class AgyTranscript : public ::testing::Test {
 protected:
  // Writes the steps as a transcript and reads them back. A read error fails the test, and an
  // empty history is returned.
  agents::ChatHistory read(const std::vector<json>& steps) {
    test::write_agy_transcript(path_, steps);
    auto history = antigravity_transcript_items(path_);
    EXPECT_TRUE(history) << history.error();
    return history ? std::move(*history) : agents::ChatHistory{};
  }
  static std::vector<std::string> ids(const agents::ChatHistory& history) {
    std::vector<std::string> out;
    for (const auto& m : history.messages) out.push_back(m.id);
    return out;
  }
  // When no message has the id, the test fails and a static empty message is returned, so callers
  // can keep reading fields without crashing.
  static const model::Message& by_id(const agents::ChatHistory& history, const std::string& id) {
    for (const auto& m : history.messages) {
      if (m.id == id) return m;
    }
    static const model::Message none;
    ADD_FAILURE() << "no message " << id;
    return none;
  }

  test::TempDir dir_{"tovix-agy-transcript", "/var/tmp"};
  test::EnvGuard home_{"HOME", "/Users/me"};
  fs::path path_ = dir_.path() / "transcript_full.jsonl";
};

TEST_F(AgyTranscript, StepsBecomeMessages) {
  // Only the text between the USER_REQUEST tags is kept, trimmed; the context around the tags is
  // dropped.
  json user = agy_user(1, "");
  user["content"] = "context <USER_REQUEST>\n  fix the build  \n</USER_REQUEST> more context";
  // A user step with source SYSTEM, like the SYSTEM_MESSAGE step, gives no message.
  json system_user = agy_user(2, "not typed");
  system_user["source"] = "SYSTEM";
  json failing = agy_result(12, "");
  failing["status"] = "ERROR";
  failing["error"] = "no such file";
  json system = {{"step_index", 14}, {"type", "SYSTEM_MESSAGE"}, {"content", "checkpoint"}};
  const auto history = read({
      user,
      system_user,
      agy_planner(10, "  Looking first.  ",
                  {agy_call("run_command", {{"CommandLine", "ls -la\nsecond line"}, {"Cwd", "/x"}}),
                   agy_call("view_file", R"({"AbsolutePath": "/Users/me/src/a.txt"})")}),
      agy_result(11, "Created At: 2026-01-02\nCompleted At: 2026-01-02\nfile one\nfile two\nCreated At: x\nlater"),
      failing,
      agy_planner(13, "Done."),
      system,
  });
  // Message ids are "s" plus the step index. Each planner call gets the step index plus one plus
  // its position, so step 10's two calls are s11 and s12. Steps 11 and 12 then answer their own
  // calls.
  EXPECT_EQ(ids(history), (std::vector<std::string>{"s1", "s10", "s11", "s12", "s13"}));
  EXPECT_EQ(by_id(history, "s1").kind, "user");
  EXPECT_EQ(by_id(history, "s1").text, "fix the build");
  EXPECT_EQ(by_id(history, "s1").at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(by_id(history, "s10").kind, "assistant");
  EXPECT_EQ(by_id(history, "s10").text, "Looking first.");

  const auto& command = by_id(history, "s11");
  EXPECT_EQ(command.kind, "tool");
  // Only the command's first line is shown in the text; the input keeps both lines.
  EXPECT_EQ(command.text, "run_command: ls -la");
  ASSERT_TRUE(command.tool);
  EXPECT_EQ(command.tool->kind, "bash");
  EXPECT_EQ(command.tool->status, "completed");
  EXPECT_EQ(command.tool->input, R"({"CommandLine":"ls -la\nsecond line","Cwd":"/x"})");
  // The "Created At" and "Completed At" lines are dropped, and the output stops where the next
  // "Created At:" line begins.
  EXPECT_EQ(command.tool->output, "file one\nfile two");
  EXPECT_EQ(command.at, "2026-01-02T03:04:06Z");

  const auto& view = by_id(history, "s12");
  // A failed call's text is followed by two spaces and "(failed)". The path under HOME is shown
  // starting with "~".
  EXPECT_EQ(view.text, "view_file: ~/src/a.txt  (failed)");
  EXPECT_EQ(view.tool->kind, "read");
  EXPECT_EQ(view.tool->status, "failed");
  EXPECT_EQ(view.tool->output, "no such file");
  // The turn is over: a planner answer without calls came last, and the system steps after it
  // don't count.
  EXPECT_TRUE(history.turn_over) << "a planner answer without calls, then only system steps";
  EXPECT_FALSE(history.truncated);
}

TEST_F(AgyTranscript, ResultsCompleteTheirCallElseTheOldest) {
  // The call's own name holds "(failed)", but the status still comes from the result.
  json named_failed = agy_call("lookup (failed)", json::object());
  json failing = agy_result(33, "boom", "ERROR");
  const auto history = read({
      agy_user(1, "go"),
      agy_planner(20, "", {agy_call("grep_search", {{"Query", "main"}}), agy_call("list_dir", {{"Path", "/a"}})}),
      agy_result(25, "found it"),
      agy_planner(30, "", {json{{"args", "plain words, not JSON"}}, named_failed, json("not an object")}),
      agy_result(32, "ran"),
      failing,
  });
  // Planners with empty text give no assistant message. Step 30's three calls are s31, s32 and
  // s33.
  EXPECT_EQ(ids(history), (std::vector<std::string>{"s1", "s21", "s22", "s31", "s32", "s33"}));
  // No call has id s25, so the result goes to the oldest call still open, s21, and s22 stays
  // running.
  EXPECT_EQ(by_id(history, "s21").tool->status, "completed") << "step 25 answers the oldest open call";
  EXPECT_EQ(by_id(history, "s21").tool->output, "found it");
  EXPECT_EQ(by_id(history, "s22").tool->status, "running");
  // A call with no name is shown as "tool". Args that aren't JSON give the input "null".
  EXPECT_EQ(by_id(history, "s31").text, "tool");
  EXPECT_EQ(by_id(history, "s31").tool->input, "null");
  EXPECT_EQ(by_id(history, "s31").tool->status, "running");
  // Step 32 matches call s32 by id. The oldest open call, s31, stays running.
  EXPECT_EQ(by_id(history, "s32").tool->status, "completed") << "step 32 answers its own call";
  EXPECT_EQ(by_id(history, "s32").text, "lookup (failed)");
  EXPECT_EQ(by_id(history, "s33").tool->name, "tool");
  // A call that isn't an object is still listed, named "tool". Its failed result adds " (failed)"
  // after two spaces.
  EXPECT_EQ(by_id(history, "s33").text, "tool  (failed)");
  EXPECT_FALSE(history.turn_over);
}

TEST_F(AgyTranscript, WhenTheLastTurnIsOver) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    bool turn_over;
    std::vector<std::string> statuses;  // of the tool messages, in order
  };
  json system_sourced = agy_user(9, "x");
  system_sourced["source"] = "SYSTEM";
  // An empty file counts as over. Open calls of an earlier turn become "stopped" once a user
  // request follows. A planner answer without calls stops its open calls and ends the turn. A
  // trailing SYSTEM-sourced step changes nothing.
  const std::vector<Case> cases = {
      {"empty", {}, true, {}},
      {"ends with a planner answer", {agy_user(1, "a"), agy_planner(2, "done")}, true, {}},
      {"ends with a planner's calls",
       {agy_user(1, "a"), agy_planner(2, "", {agy_call("run_command", json::object())})},
       false,
       {"running"}},
      {"the running turn's tools run on, an earlier turn's are stopped",
       {agy_user(1, "a"), agy_planner(2, "", {agy_call("x", json::object())}), agy_user(5, "b"),
        agy_planner(6, "", {agy_call("y", json::object())})},
       false,
       {"stopped", "running"}},
      {"ends with a user request", {agy_user(1, "a"), agy_planner(2, "", {agy_call("x", json::object())}),
                                    agy_user(5, "b")},
       false,
       {"stopped"}},
      {"ends with a tool result", {agy_planner(2, "", {agy_call("x", json::object())}), agy_result(3, "ok")}, false,
       {"completed"}},
      {"system steps at the end don't count",
       {agy_planner(2, "", {agy_call("x", json::object())}), system_sourced}, false, {"running"}},
      {"a finished turn stops its open calls",
       {agy_planner(2, "", {agy_call("x", json::object())}), agy_planner(4, "gave up")}, true, {"stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = read(c.steps);
    EXPECT_EQ(history.turn_over, c.turn_over);
    std::vector<std::string> statuses;
    for (const auto& m : history.messages) {
      if (m.tool) statuses.push_back(m.tool->status);
    }
    EXPECT_EQ(statuses, c.statuses);
  }
}

TEST_F(AgyTranscript, DamagedLinesRepeatedStepsAndIndexesAtTheEdge) {
  // Skipped lines: text that isn't JSON, a fractional index, an index given as a string, a
  // top-level array, and an index above the signed 64-bit range.
  test::write_file(path_, "not json\n"
                          "{\"step_index\": 3.5, \"type\": \"USER_INPUT\", \"source\": \"USER_EXPLICIT\", \"content\": \"half\"}\n"
                          "{\"step_index\": \"4\", \"type\": \"USER_INPUT\", \"source\": \"USER_EXPLICIT\", \"content\": \"text\"}\n"
                          "[1, 2]\n" +
                              agy_user(1, "first version").dump() + "\r\n" + agy_user(1, "second version").dump() +
                              "\n"
                              "{\"step_index\": 9223372036854775808, \"type\": \"USER_INPUT\", \"source\": "
                              "\"USER_EXPLICIT\", \"content\": \"too big\"}\n"
                              "{\"step_index\": 9223372036854775806, \"type\": \"PLANNER_RESPONSE\", \"content\": "
                              "\"near the top\", \"tool_calls\": [{\"name\": \"a\"}, {\"name\": \"b\"}]}\n"
                              "{\"step_index\": 2, \"type\": \"PLANNER_RESPONSE\", \"content\": \"caf\xe9 \xff\"}\n");
  auto history = antigravity_transcript_items(path_);
  ASSERT_TRUE(history) << history.error();
  // Messages are ordered by step index, not by file order. The planner at 9223372036854775806
  // keeps its first call at 9223372036854775807. Its second call would overflow, so it is left
  // out.
  EXPECT_EQ(ids(*history), (std::vector<std::string>{"s1", "s2", "s9223372036854775806", "s9223372036854775807"}))
      << "the second call's id would pass the range: it is left out";
  // Of two lines with the same step index, the later one wins.
  EXPECT_EQ(history->messages[0].text, "second version");
  // Each byte that isn't valid UTF-8 becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(history->messages[1].text, "caf\xef\xbf\xbd \xef\xbf\xbd") << "bytes that aren't UTF-8 are replaced";
}

TEST_F(AgyTranscript, ALongTranscriptIsReadFromItsLastEightMiB) {
  {
    std::ofstream out(path_, std::ios::binary);
    const std::string filler(1000, 'f');
    int index = 0;
    // About 9 MiB of steps; the window cuts into one of them.
    while (out.tellp() < 9 * 1024 * 1024) {
      out << agy_planner(++index, filler).dump() << "\n";
    }
    // The last line is a user request, so the newest message must survive the cut.
    out << agy_user(++index, "the last request").dump() << "\n";
  }
  auto history = antigravity_transcript_items(path_);
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(history->truncated);
  ASSERT_FALSE(history->messages.empty());
  EXPECT_EQ(history->messages.back().text, "the last request");
  // The first message is the first whole line inside the window.
  const auto size = fs::file_size(path_);
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - kTranscriptWindowBytes));
  std::string cut, first;
  std::getline(in, cut);
  std::getline(in, first);
  EXPECT_EQ("s" + std::to_string(json::parse(first)["step_index"].get<int>()), history->messages.front().id);
}

TEST_F(AgyTranscript, MissingIsEmptyAndUnreadableIsAnError) {
  // A missing file is not an error. It gives an empty history with turn_over false, unlike an
  // empty file, which counts as over.
  auto missing = antigravity_transcript_items(dir_.path() / "nowhere/transcript_full.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->messages.empty());
  EXPECT_FALSE(missing->turn_over);

  // A folder where the transcript should be gives an error.
  fs::create_directories(path_);
  EXPECT_FALSE(antigravity_transcript_items(path_)) << "a folder in the transcript's place";
  fs::remove(path_);
  // A named pipe with no writer must be refused with an error instead of blocking on open.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(test::open_with_deadline(path_, [&] { return antigravity_transcript_items(path_); }))
      << "a pipe is refused without waiting for a writer";
}

TEST(AgyTools, KindsAndSummaries) {
  // Kinds are matched on the exact name: "Run_command" is not "run_command", and an empty name is
  // "other".
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"multi_replace_file_content", "edit"}, {"view_file_outline", "read"}, {"codebase_search", "search"},
      {"notebook_execution", "bash"},         {"read_url_content", "web"},   {"browser_subagent", "agent"},
      {"Run_command", "other"},               {"", "other"},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(tool_kind_name(name), kind) << name;

  test::EnvGuard home("HOME", "/Users/me");
  // "Path" wins over "Query" and is shortened under HOME. A non-string Path is skipped in favour
  // of "Url". toolSummary gives its first line. Unknown keys, arrays and bare strings give an
  // empty summary.
  const std::vector<std::pair<json, std::string>> summaries = {
      {{{"Query", "q"}, {"Path", "/Users/me/p"}}, "~/p"},
      {{{"Path", 7}, {"Url", "https://x"}}, "https://x"},
      {{{"toolSummary", "line one\nline two"}}, "line one"},
      {{{"Other", "x"}}, ""},
      {json::array({"CommandLine"}), ""},
      {"CommandLine", ""},
  };
  for (const auto& [args, summary] : summaries) EXPECT_EQ(tool_summary(args), summary) << args.dump();
}

}  // namespace
}  // namespace tovix::antigravity
