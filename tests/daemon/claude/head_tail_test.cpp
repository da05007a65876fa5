/*
 * Tests the readers that pull single facts out of a transcript without loading it as a whole. They
 * cover the tail queries for folder, branch, model and permission mode, the head reader for the
 * first entry point, prompt and model, the custom-title reader, and transcript_cwd, which maps a
 * transcript to its project folder. Each test writes a small transcript into a temporary folder
 * with the builder helpers. Many of them end it in a cut-off line, pad it past a size bound or add
 * unusable values, then check which entry's value wins.
 */
#include "claude/head.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "claude/file_caches.h"
#include "claude/paths.h"
#include "claude/tail.h"

namespace tovix::claude {
namespace {

using namespace claude::fixture;

// TOVIX_FIXTURES is a build-provided folder of stored transcripts.
std::filesystem::path fixture(const char* name) { return std::filesystem::path(TOVIX_FIXTURES) / "claude" / name; }

// The entry is taken by value and returned changed, so nested calls add several keys to one copy.
Value with(Value entry, const char* key, Value value) {
  entry[key] = std::move(value);
  return entry;
}

TEST(TailQueries, NewestUsableValueDecides) {
  tovix::test::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  Value old_reply = assistant("a1", "u1", Value::array({text_block("x")}));
  old_reply["message"]["model"] = "claude-old";
  Value synthetic = assistant("a2", "a1", Value::array({text_block("x")}));
  synthetic["message"]["model"] = "<synthetic>";
  tovix::test::write_file(
      path, lines({with(with(user("u1", std::nullopt, "q"), "cwd", "/work/app"), "gitBranch", "main"), old_reply,
                   with(with(with(synthetic, "cwd", ""), "gitBranch", "HEAD"), "permissionMode", "plan")}) +
                "{\"cut off in the mid");
  // The newest cwd is empty, so the single-folder query falls back to /work/app, while the list
  // below keeps both, newest first.
  EXPECT_EQ(read_transcript_cwd(path), "/work/app");
  EXPECT_EQ(read_transcript_cwds(path), (std::vector<std::string>{"", "/work/app"}));
  // The newest branch "HEAD" is passed over in favour of "main".
  EXPECT_EQ(read_transcript_git_branch(path), "main");
  // The "<synthetic>" model of the newest reply is passed over, so the older reply's model is
  // returned.
  EXPECT_EQ(read_transcript_model(path), "claude-old");
  // The only permission mode is on the synthetic entry, and it is still used.
  EXPECT_EQ(read_transcript_permission_mode(path), "plan");

  // Both a missing path and a directory give no folder and an empty list.
  for (const auto& missing : {dir.path() / "none", dir.path()}) {
    EXPECT_FALSE(read_transcript_cwd(missing));
    EXPECT_TRUE(read_transcript_cwds(missing).empty());
  }
}

TEST(TailQueries, EmptyModelAndBounds) {
  tovix::test::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  Value reply = assistant("a1", "u1", Value::array({text_block("x")}));
  reply["message"]["model"] = "";
  // The only folder lies 9 MiB before the end.
  std::string content = lines({with(user("u1", std::nullopt, "q"), "cwd", "/far")});
  // 9 << 20 bytes of padding puts the only cwd 9 MiB before the end.
  content += std::string(9 << 20, ' ') + "\n";
  content += lines({reply});
  tovix::test::write_file(path, content);
  // An empty model string is returned as it is, unlike "<synthetic>".
  EXPECT_EQ(read_transcript_model(path), "");
  EXPECT_FALSE(read_transcript_cwd(path));

  // Sixty entries alternating between two folders: the newest 50 count.
  std::vector<Value> many;
  // Even entries record /a and odd ones /b, so the newest entry (i = 59) is /b.
  for (int i = 0; i < 60; ++i) many.push_back(with(user("u", std::nullopt, "q"), "cwd", i % 2 ? "/b" : "/a"));
  // Entry 5 lies before the newest 50 (entries 10 to 59), so /old is not listed.
  many[5]["cwd"] = "/old";
  tovix::test::write_file(path, lines(many));
  // Each folder is listed once, in order of its newest appearance.
  EXPECT_EQ(read_transcript_cwds(path), (std::vector<std::string>{"/b", "/a"}));
}

TEST(TranscriptHead, FirstFacts) {
  tovix::test::TempDir dir;
  const auto path = dir.path() / "h.jsonl";
  Value first = with(with(user("u1", std::nullopt, "<command-name>/init</command-name>"), "entrypoint", "cli"),
                     "forkedFrom", nullptr);
  Value reminder = user("u2", "u1",
                        "<system-reminder>ctx</system-reminder>\n" + std::string(120, 'w') + "\nsecond line");
  Value reply = assistant("a1", "u2", Value::array({text_block("ok")}));
  reply["message"]["model"] = "claude-first";
  // The leading summary entry holds no prompt, so the head reader must look past it.
  tovix::test::write_file(path, lines({Value{{"type", "summary"}}, first, reminder, reply}));
  const auto head = read_transcript_head(path);
  EXPECT_EQ(head.entrypoint, "cli");
  EXPECT_TRUE(head.forked);  // the key counts, even with null
  // The command-only prompt is skipped, and the reminder block is removed from the next one; its
  // first remaining line of 120 characters is cut to 80.
  EXPECT_EQ(head.first_prompt, std::string(80, 'w'));
  EXPECT_EQ(head.model, "claude-first");
  EXPECT_TRUE(head.created_at.has_value());

  // No prompt within the first 400 lines.
  std::vector<Value> meta;
  // 500 entries of filler come before the only prompt.
  for (int i = 0; i < 500; ++i) meta.push_back(Value{{"type", "system"}});
  meta.push_back(user("late", std::nullopt, "too late"));
  tovix::test::write_file(path, lines(meta));
  EXPECT_FALSE(read_transcript_head(path).first_prompt);
  // A missing file gives a default-constructed head.
  EXPECT_EQ(read_transcript_head(dir.path() / "missing"), TranscriptHead{});
}

TEST(CustomTitle, NewestNonBlankInTheLastWindow) {
  EXPECT_EQ(read_custom_title(fixture("custom_title.jsonl")), "Old name");
  // The cached reader agrees with the direct one on the stored fixture.
  EXPECT_EQ(cached_custom_title(fixture("custom_title.jsonl")), "Old name");

  tovix::test::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  Value title{{"type", "custom-title"}, {"customTitle", "Far away"}};
  // 300 KiB of spaces after the title puts it outside the window that is read.
  tovix::test::write_file(path, lines({title}) + std::string(300 * 1024, ' ') + "\n");
  EXPECT_FALSE(read_custom_title(path));
}

TEST(TranscriptCwd, FindsTheProjectFolder) {
  tovix::test::TempDir dir;
  const auto project = dir.path() / "my.app";
  std::filesystem::create_directories(project / "sub" / "deeper");
  // project_dir_name gives the folder name under which transcripts for this working folder are
  // stored.
  const std::string name = project_dir_name(project.string());
  const auto path = dir.path() / "t.jsonl";

  tovix::test::write_file(path, lines({with(user("u", std::nullopt, "q"), "cwd", project.string())}));
  EXPECT_EQ(transcript_cwd(path, name), project.string());

  // Only subfolders recorded: the ancestor walk finds the project.
  tovix::test::write_file(path, lines({with(user("u", std::nullopt, "q"), "cwd", (project / "sub" / "deeper").string()),
                                       with(user("v", std::nullopt, "q"), "cwd", (project / "sub").string())}));
  // The recorded folders are only subfolders, yet the result is the project folder itself.
  EXPECT_EQ(transcript_cwd(path, name), project.string());
  // A project name that matches no recorded folder gives nothing.
  EXPECT_FALSE(transcript_cwd(path, "-no-such-project"));

  std::filesystem::remove_all(project);
  tovix::test::write_file(path, lines({with(user("u", std::nullopt, "q"), "cwd", (project / "sub").string())}));
  // Once the folders are deleted, no folder is found, even with the right name.
  EXPECT_FALSE(transcript_cwd(path, name));
}

}  // namespace
}  // namespace tovix::claude
