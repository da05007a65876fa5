#include "repo.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "runner/command.h"

namespace tovix::test {
namespace {

namespace fs = std::filesystem;

class QuietGit : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)real_git();  // found before any test puts a stand-in first on PATH
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Ada Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "ada@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Cy Committer", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "cy@example.invalid", 1);
  }
};
[[maybe_unused]] auto* const quiet_git = ::testing::AddGlobalTestEnvironment(new QuietGit);

}  // namespace

fs::path real_git() {
  static const fs::path git = platform::find_program("git").value_or("/usr/bin/git");
  return git;
}

std::string run_git(const fs::path& dir, const std::vector<std::string>& args) {
  platform::Command cmd(real_git().string());
  cmd.arg("-C").arg(dir.string()).args(args);
  auto out = runner::run_with_time_limit(std::move(cmd), std::chrono::seconds(60));
  EXPECT_TRUE(out && out->success()) << "git " << (args.empty() ? "" : args[0]) << ": "
                                     << (out ? out->stderr : out.error().message);
  return out ? out->stdout : std::string();
}

GitRepo::GitRepo() : dir_("tovix-git") {
  root_ = dir_.path() / "repo";
  fs::create_directories(root_);
  git({"init", "-q", "-b", "main"});
}

void GitRepo::write(std::string_view relative, std::string_view content) const {
  const fs::path p = root_ / relative;
  fs::create_directories(p.parent_path());
  write_file(p, content);
}

bool GitRepo::try_git(const std::vector<std::string>& args) const {
  platform::Command cmd(real_git().string());
  cmd.arg("-C").arg(root_.string()).args(args);
  auto out = runner::run_with_time_limit(std::move(cmd), std::chrono::seconds(60));
  return out && out->success();
}

void GitRepo::commit_all(std::string_view message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", std::string(message)});
}

GitSpy::GitSpy() : dir_("tovix-gitspy"), runs_(dir_.path() / "runs"), path_(dir_.path()) {
  write_script(dir_.path() / "git",
               "echo run >> '" + runs_.string() + "'\n"
               "[ -e '" + (dir_.path() / "delay").string() + "' ] && sleep \"$(cat '" +
                   (dir_.path() / "delay").string() + "')\"\n"
               "exec '" + real_git().string() + "' \"$@\"");
}

int GitSpy::runs() const {
  const std::string text = read_file(runs_);
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void GitSpy::set_delay(double seconds) const { write_file(dir_.path() / "delay", std::to_string(seconds)); }

}  // namespace tovix::test
