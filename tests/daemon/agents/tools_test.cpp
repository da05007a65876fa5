/*
 * Tests tool classification and the auto-allow rules: classify_tool_kind maps a tool name to a
 * kind, or to none for read-only tools, tool_input_path picks the field each kind is judged by,
 * and is_auto_allowed combines a mode, a tool and that field with a project folder. The
 * ProjectFiles fixture builds a project with links leading inside, outside and nowhere, plus a
 * folder outside it. path_inside_project is checked against git's configured hooks folder and
 * against a ".git" entry when no working git can be run.
 */
#include "agents/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/reader.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace tovix::agents;
using tovix::json::Value;
using tovix::test::EnvGuard;
using tovix::test::TempDir;

namespace {

TEST(ToolKinds, ClassifyAndInputPath) {
  struct Case {
    const char* tool;
    std::optional<ToolKind> kind;
  } cases[] = {
      {"Read", std::nullopt},       {"Task", std::nullopt},       {"ListMcpResources", std::nullopt},
      {"Edit", ToolKind::edit},     {"ApplyPatch", ToolKind::edit}, {"Delete", ToolKind::remove},
      {"Shell", ToolKind::shell},   {"WriteShellStdin", ToolKind::shell},
      {"MCP:search", ToolKind::mcp}, {"FetchMcpResource", ToolKind::mcp},
      {"Fetch", ToolKind::other},   {"read", ToolKind::other},
  };
  // Names match case by case: "Read" has no kind while "read" is other.
  for (const auto& c : cases) EXPECT_EQ(classify_tool_kind(c.tool), c.kind) << c.tool;
  EXPECT_EQ(tool_kind_name(ToolKind::remove), "delete");

  auto input = [](const char* text) { return *tovix::json::parse(text); };
  // Edit and delete kinds prefer file_path and fall back to path when file_path isn't a string;
  // shell takes command; mcp reads neither; an input that is not an object gives "".
  EXPECT_EQ(tool_input_path(ToolKind::edit, input(R"({"file_path":"/a","path":"/b"})")), "/a");
  EXPECT_EQ(tool_input_path(ToolKind::remove, input(R"({"file_path":7,"path":"/b"})")), "/b");
  EXPECT_EQ(tool_input_path(ToolKind::shell, input(R"({"command":"ls","path":"/b"})")), "ls");
  EXPECT_EQ(tool_input_path(ToolKind::mcp, input(R"({"path":"/b"})")), "");
  EXPECT_EQ(tool_input_path(ToolKind::edit, input(R"(["/a"])")), "");
}

// A project folder (not inside any repository) with a few files, a folder, links
// and a place outside it.
class ProjectFiles : public ::testing::Test {
 protected:
  // link.c stays inside the project, out leads outside it, via leads into the project from
  // outside, and dangling leads nowhere.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    project_ = tmp_.path() / "proj";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(project_ / "src");
    fs::create_directories(outside_);
    tovix::test::write_file(project_ / "src/main.c", "int main;");
    tovix::test::write_file(outside_ / "secret.txt", "x");
    fs::create_symlink(project_ / "src/main.c", project_ / "link.c");
    fs::create_symlink(outside_, project_ / "out");
    fs::create_symlink(project_, tmp_.path() / "via");
    fs::create_symlink(tmp_.path() / "nowhere", project_ / "dangling");
  }

  std::string p(const std::string& rel) const { return (project_ / rel).string(); }
  Value edit(const std::string& path) const { return Value{{"file_path", path}}; }

  TempDir tmp_{"tovix-tools"};
  fs::path project_, outside_;
};

// Under "edits" the path is judged as written: the project folder itself, a path with "..", a
// relative path and a dangling link are refused, while files in folders that don't exist yet are
// allowed. Deleting a missing file is allowed, but deleting a folder or a link is not.
TEST_F(ProjectFiles, AutoAllowTable) {
  struct Case {
    const char* mode;
    const char* tool;
    std::string path;
    bool allowed;
  } cases[] = {
      // "edits": edits and deletes of plain files inside the project.
      {"edits", "Edit", p("src/new/deeper/file.c"), true},
      {"edits", "Write", p("src/main.c"), true},
      {"edits", "Edit", project_.string(), false},
      {"edits", "Edit", p("src/../src/main.c"), false},
      {"edits", "Edit", "src/main.c", false},
      {"edits", "Edit", (outside_ / "secret.txt").string(), false},
      {"edits", "Edit", p("out/secret.txt"), false},  // a link that leads outside
      {"edits", "Edit", (tmp_.path() / "via/src/main.c").string(), true},  // judged where it leads
      {"edits", "Edit", p("dangling"), false},
      {"edits", "Edit", p(".env"), false},
      {"edits", "Edit", p(".git/config"), false},
      {"edits", "Edit", p("src/.cache/x"), false},
      {"edits", "Edit", p("lefthook.yml"), false},
      {"edits", "Edit", p("Lefthook-Local.TOML"), false},
      {"edits", "Edit", p("lefthook.yml.bak"), true},
      {"edits", "Edit", p("mise.local.toml"), false},
      {"edits", "Edit", p("mise/config.toml"), false},
      {"edits", "Edit", p("other/config.toml"), true},
      {"edits", "Edit", p("flake.nix"), false},
      {"edits", "Edit", p("sub/devbox.json"), false},
      {"edits", "Delete", p("src/main.c"), true},
      {"edits", "Delete", p("src/missing.c"), true},
      {"edits", "Delete", p("src"), false},
      {"edits", "Delete", p("link.c"), false},
      {"edits", "Shell", "", false},
      {"edits", "MCP:search", "", false},
      {"edits", "Task", "", true},
      {"edits", "Read", "", true},
      // "ask" (and any unknown mode): read-only tools other than Task.
      {"ask", "Read", "", true},
      {"ask", "Grep", "", true},
      {"ask", "Task", "", false},
      {"ask", "task", "", false},
      {"ask", "Edit", p("src/main.c"), false},
      {"ask", "Shell", "", false},
      {"whatever", "Edit", p("src/main.c"), false},
      // "full": everything.
      {"full", "Shell", "", true},
      {"full", "Edit", (outside_ / "secret.txt").string(), true},
  };
  for (const auto& c : cases) {
    // Path-less cases get a harmful-looking command as input, so only the mode and tool can allow
    // them; path cases get a file_path input.
    Value input = c.path.empty() ? Value{{"command", "rm -rf /"}} : edit(c.path);
    EXPECT_EQ(is_auto_allowed(c.mode, c.tool, input, project_), c.allowed)
        << c.mode << " " << c.tool << " " << c.path;
  }
}

TEST_F(ProjectFiles, GitHooksFolderIsProtected) {
  // A fresh repository whose core.hooksPath is "githooks", relative to the project.
  ASSERT_EQ(std::system(("git -C '" + project_.string() + "' init -q && git -C '" + project_.string() +
                         "' config core.hooksPath githooks")
                            .c_str()),
            0);
  fs::create_directories(project_ / "githooks");
  // Files in the hooks folder are outside, existing or not, while a sibling whose name only starts
  // with "githooks" is inside.
  EXPECT_FALSE(path_inside_project(project_, p("githooks/pre-commit")));
  EXPECT_FALSE(path_inside_project(project_, p("githooks/new/hook")));
  EXPECT_TRUE(path_inside_project(project_, p("src/main.c")));
  EXPECT_TRUE(path_inside_project(project_, p("githooks-not/x")));
}

TEST_F(ProjectFiles, WithoutGitAnyRepositoryProtectsEveryFile) {
  fs::create_directories(project_ / ".git");
  const TempDir bin("tovix-nogit");
  // No git at all, then a git that fails: either way the ".git" entry decides.
  {
    // PATH holds only an empty folder, so no git can run: the project's ".git" alone makes every
    // file in it protected, while the outside folder, with no ".git", still counts.
    EnvGuard path("PATH", bin.path().string());
    EXPECT_FALSE(path_inside_project(project_, p("src/main.c")));
    EXPECT_TRUE(path_inside_project(outside_, (outside_ / "secret.txt").string()));
  }
  // Now a git that always exits 1.
  tovix::test::write_script(bin.path() / "git", "exit 1");
  {
    EnvGuard path("PATH", bin.path().string());
    EXPECT_FALSE(path_inside_project(project_, p("src/main.c")));
    // A ".git" above the project counts too.
    fs::create_directories(project_ / "sub");
    // The ".git" is in the parent of the project folder checked.
    EXPECT_FALSE(path_inside_project(project_ / "sub", p("sub/file")));
  }
}

TEST(ToolStatus, DirOrSymlink) {
  const TempDir tmp("tovix-tools");
  tovix::test::write_file(tmp.path() / "f", "");
  fs::create_symlink(tmp.path() / "f", tmp.path() / "l");
  // True for a folder and for a link even to a regular file; false for a regular file and for a
  // missing path.
  EXPECT_TRUE(is_dir_or_symlink(tmp.path()));
  EXPECT_TRUE(is_dir_or_symlink(tmp.path() / "l"));
  EXPECT_FALSE(is_dir_or_symlink(tmp.path() / "f"));
  EXPECT_FALSE(is_dir_or_symlink(tmp.path() / "missing"));
}

}  // namespace
