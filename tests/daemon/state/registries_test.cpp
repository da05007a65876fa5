#include "state/registries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agents/processes.h"
#include "platform/process.h"
#include "runner/command.h"
#include "support/files.h"

namespace tovix::state {
namespace {

namespace fs = std::filesystem;

// A temporary folder that makes files and scripts inside itself.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("tovix-reg") {}
  fs::path file(const fs::path& rel, std::string_view text = "x") const {
    fs::create_directories((path() / rel).parent_path());
    test::write_file(path() / rel, text);
    return path() / rel;
  }
  // An executable shell script.
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path p = file(name, "");
    test::write_script(p, body);
    return p;
  }
};

using test::PathGuard;

TEST(Registries, DaemonIdentityIsSetOnce) {
  EXPECT_FALSE(daemon_identity().has_value());
  EXPECT_TRUE(set_daemon_identity({"key-1", "Studio"}));
  EXPECT_FALSE(set_daemon_identity({"key-2", "Other"}));
  EXPECT_EQ(daemon_identity(), (DaemonIdentity{"key-1", "Studio"}));
}

TEST(Registries, MacNameIsComputedOnceForConcurrentCallers) {
  TempDir dir;
  const fs::path count = dir.path() / "runs";
  // The fake tool is slow, so the second caller arrives while the first computes.
  dir.script("scutil", "echo run >> '" + count.string() + "'\nsleep 0.3\necho '  Studio Mac'\n");
  PathGuard path(dir.path());

  std::string a, b;
  std::thread t1([&] { a = cached_mac_name(); });
  std::thread t2([&] { b = cached_mac_name(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "Studio Mac");
  EXPECT_EQ(b, "Studio Mac");
  EXPECT_EQ(cached_mac_name(), "Studio Mac");
  std::ifstream in(count);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "run\n");
}

TEST(ProcessRows, ParseTable) {
  using agents::ProcessRow;
  struct Case {
    const char* line;
    std::optional<ProcessRow> row;
  } cases[] = {
      // The command line stays as `ps` printed it: a path may hold runs of blanks.
      {"   123     1    01:02 /bin/zsh   -l  ", ProcessRow{123, 1, 62, "/bin/zsh   -l"}},
      {"7 1 2-03:04:05 /Users/a/My  Apps/b --x", ProcessRow{7, 1, 2 * 86400 + 3 * 3600 + 4 * 60 + 5, "/Users/a/My  Apps/b --x"}},
      {"2 0 17:49 [kworker/R-rcu_gp]", ProcessRow{2, 0, 17 * 60 + 49, "[kworker/R-rcu_gp]"}},
      {"7 1 1:00:00 x", ProcessRow{7, 1, 3600, "x"}},
      {"8 2 ?? cmd", ProcessRow{8, 2, std::nullopt, "cmd"}},
      {"8 2 1:2:3:4 cmd", ProcessRow{8, 2, std::nullopt, "cmd"}},
      {"8 2 -01:02 cmd", ProcessRow{8, 2, std::nullopt, "cmd"}},
      {"8 2 5 cmd", ProcessRow{8, 2, std::nullopt, "cmd"}},
      // Linux's ps for a process born within the current tick.
      {"8 2 441077234-00:18:40 cmd", ProcessRow{8, 2, 0, "cmd"}},
      {"+7 +1 00:01", ProcessRow{7, 1, 1, ""}},
      {"9\t1\u3000 00:03 tab\u00a0sep", ProcessRow{9, 1, 3, "tab\u00a0sep"}},
      {"-7 1 00:01 x", std::nullopt},
      {"4294967296 1 00:01 x", std::nullopt},
      {"PID PPID ELAPSED COMMAND", std::nullopt},
      {"12 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agents::parse_ps_line(c.line), c.row) << c.line;
  }
  const auto rows = agents::collect_ps_rows("PID PPID ELAPSED COMMAND\r\n1 0 00:05 init\r\n\n2 1 00:01 b\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].command, "init");
  EXPECT_EQ(rows[1].pid, 2u);
}

TEST(ProcessRows, RealListingHoldsThisProcess) {
  auto text = agents::list_processes();
  ASSERT_TRUE(text.has_value()) << text.error();
  bool found = false;
  for (const auto& row : agents::collect_ps_rows(*text)) {
    if (row.pid == static_cast<std::uint32_t>(::getpid())) {
      found = true;
      EXPECT_EQ(row.ppid, static_cast<std::uint32_t>(::getppid()));
      EXPECT_TRUE(row.elapsed.has_value());
    }
  }
  EXPECT_TRUE(found);
}

// The table is read from the system, and reads as `ps` shows it, also where
// the arguments hold control characters: a line feed in them makes no process
// line of its own.
TEST(ProcessRows, TheListingReadsAsPsShowsIt) {
  platform::Command child("bash");
  child.args({"-c", "exec -a $'a prog\\n7 1 00:00 fake\\tline' sleep 30"}).kill_on_drop(true);
  auto started = platform::spawn(child);
  ASSERT_TRUE(started);
  const auto pid = static_cast<std::uint32_t>(started->pid());
  auto rows = [&]() -> std::optional<agents::ProcessRow> {
    auto text = agents::list_processes();
    if (!text) return std::nullopt;
    for (auto& row : agents::collect_ps_rows(*text)) {
      if (row.pid == pid && row.command.starts_with("a prog")) return row;
    }
    return std::nullopt;
  };
  std::optional<agents::ProcessRow> ours;
  for (int i = 0; i < 500 && !ours; ++i) {  // until the child has taken its new name
    ours = rows();
    if (!ours) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ours) << "the child never showed as 'a prog' within 5 s";
  platform::Command ps("ps");
  ps.args({"-o", "pid=,ppid=,etime=,command=", "-p", std::to_string(pid)});
  auto listed = runner::run_with_time_limit(std::move(ps), std::chrono::seconds(10));
  ASSERT_TRUE(listed && listed->success());
  auto theirs = agents::parse_ps_line(runner::lossy_utf8(listed->stdout));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours->pid, theirs->pid);
  EXPECT_EQ(ours->ppid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(ours->ppid, theirs->ppid);
  EXPECT_EQ(ours->command, "a prog 7 1 00:00 fake?line 30");
  EXPECT_EQ(ours->command, theirs->command);
  const auto all = agents::list_processes();
  ASSERT_TRUE(all);
  for (const auto& row : agents::collect_ps_rows(*all)) EXPECT_FALSE(row.command.starts_with("fake")) << row.pid;
  ASSERT_TRUE(ours->elapsed && theirs->elapsed);
  EXPECT_LE(*ours->elapsed > *theirs->elapsed ? *ours->elapsed - *theirs->elapsed : *theirs->elapsed - *ours->elapsed, 2u);
}

// A process listed once and then replaced by exec (the same pid) shows its new
// command at the next listing: what one listing read is never kept across an exec.
TEST(ProcessRows, AnExecShowsAtTheNextListing) {
  const auto flag = std::filesystem::temp_directory_path() / ("tovix-exec-" + std::to_string(::getpid()));
  std::filesystem::remove(flag);
  platform::Command child("bash");
  child.args({"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec -a 'after exec' sleep 30", flag.string()})
      .kill_on_drop(true);
  auto started = platform::spawn(child);
  ASSERT_TRUE(started);
  const auto pid = static_cast<std::uint32_t>(started->pid());
  auto command_of = [&]() -> std::optional<std::string> {
    auto text = agents::list_processes();
    if (!text) return std::nullopt;
    for (auto& row : agents::collect_ps_rows(*text)) {
      if (row.pid == pid) return row.command;
    }
    return std::nullopt;
  };
  // Listed while still the shell, then again after the exec.
  std::optional<std::string> before;
  for (int i = 0; i < 500 && !(before && before->starts_with("bash")); ++i) {
    before = command_of();
    if (!(before && before->starts_with("bash"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(before && before->starts_with("bash")) << "the shell never showed within 5 s";
  { std::ofstream(flag).put('\n'); }
  std::optional<std::string> after;
  for (int i = 0; i < 500 && after != "after exec 30"; ++i) {
    after = command_of();
    if (after != "after exec 30") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(flag);
  EXPECT_EQ(after, "after exec 30") << "the exec never showed within 5 s";
}

// Kernel threads have no arguments: each shows as its name in brackets, as
// `ps` shows it, without its arguments being read.
TEST(ProcessRows, KernelThreadsShowTheirNameInBrackets) {
  const auto text = agents::list_processes();
  ASSERT_TRUE(text);
  int kernel_threads = 0;
  for (const auto& row : agents::collect_ps_rows(*text)) {
    const std::string stat = test::read_file("/proc/" + std::to_string(row.pid) + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp, session, tty, tpgid;
    std::uint64_t flags = 0;
    rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
    if ((flags & 0x00200000) == 0) continue;  // PF_KTHREAD
    ++kernel_threads;
    // A workqueue worker's name changes with its work ("kworker/4:0-events",
    // "kworker/4:0+mm_percpu_wq" while busy): the part before the work is what
    // two readings share.
    const std::string name = stat.substr(open + 1, close - open - 1);
    const std::string stable = name.substr(0, name.find_first_of("-+"));
    EXPECT_TRUE(row.command.starts_with("[" + stable) && row.command.ends_with("]")) << row.command << " / " << name;
  }
  if (kernel_threads == 0) GTEST_SKIP() << "no kernel thread is visible here (a process namespace)";
}

TEST(ProcessSnapshotTest, ListsOnceAndKeepsTheOutcome) {
  int calls = 0;
  agents::ProcessSnapshot snapshot([&]() -> std::expected<std::string, std::string> {
    ++calls;
    return "1 0 00:01 init\n";
  });
  ASSERT_TRUE(snapshot.rows().has_value());
  EXPECT_EQ(snapshot.rows()->size(), 1u);
  EXPECT_EQ(calls, 1);

  agents::ProcessSnapshot empty([&]() -> std::expected<std::string, std::string> {
    ++calls;
    return "garbage\n";
  });
  EXPECT_EQ(empty.rows().error(), "Couldn't list processes: ps returned nothing");
  EXPECT_EQ(empty.rows().error(), "Couldn't list processes: ps returned nothing");
  EXPECT_EQ(calls, 2);

  agents::ProcessSnapshot failing([]() -> std::expected<std::string, std::string> {
    return std::unexpected("Couldn't list processes: no answer in 10 s");
  });
  EXPECT_EQ(failing.rows().error(), "Couldn't list processes: no answer in 10 s");
}

// A listing started early is the one rows() answers; a prefetch alone isn't a
// question, and one that throws leaves the listing to rows().
TEST(ProcessSnapshotTest, PrefetchListsOnce) {
  std::atomic<int> calls{0};
  {
    agents::ProcessSnapshot snapshot([&]() -> std::expected<std::string, std::string> {
      ++calls;
      return "1 0 00:01 init\n";
    });
    snapshot.prefetch();
    snapshot.prefetch();
    EXPECT_FALSE(snapshot.asked());
    ASSERT_TRUE(snapshot.rows().has_value());
    EXPECT_EQ(snapshot.rows()->size(), 1u);
    EXPECT_TRUE(snapshot.asked());
  }
  EXPECT_EQ(calls.load(), 1);

  {
    agents::ProcessSnapshot unused([&]() -> std::expected<std::string, std::string> {
      ++calls;
      return "1 0 00:01 init\n";
    });
    unused.prefetch();
  }  // waits for the listing it started
  EXPECT_EQ(calls.load(), 2);

  std::atomic<int> attempts{0};
  agents::ProcessSnapshot throwing([&]() -> std::expected<std::string, std::string> {
    if (attempts++ == 0) throw std::runtime_error("no pipe");
    return "2 1 00:02 shell\n";
  });
  throwing.prefetch();
  while (attempts.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(throwing.rows().has_value());
  EXPECT_EQ(throwing.rows()->front().pid, 2u);
}

TEST(FirstExistingFile, CandidateOrder) {
  TempDir dir;
  const fs::path& d = dir.path();
  const fs::path file = dir.file("bin/tool");
  fs::create_directories(d / "folder");
  fs::create_directory_symlink(d / "folder", d / "link-to-folder");
  fs::create_symlink(file, d / "link-to-file");

  EXPECT_EQ(first_existing_file({d / "missing", file}, nullptr, {}), file);
  // Folders (also through a link) are skipped; a link to a file is returned as the link.
  EXPECT_EQ(first_existing_file({d / "folder", d / "link-to-folder"}, nullptr, {d / "link-to-file"}),
            d / "link-to-file");
  EXPECT_EQ(first_existing_file({d / "missing"}, nullptr, {d / "folder"}), std::nullopt);

  // The middle group is asked only after the first group is used up.
  int asked = 0;
  const auto middle = [&]() -> std::optional<fs::path> {
    ++asked;
    return std::nullopt;
  };
  EXPECT_EQ(first_existing_file({file}, middle, {}), file);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(first_existing_file({d / "missing"}, middle, {file}), file);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tovix::state
