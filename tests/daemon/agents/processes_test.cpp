// Other processes as the system shows them: start times and liveness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/helpers.h"
#include "agents/processes.h"
#include "platform/proc_info.h"
#include "platform/process.h"
#include "state/registries.h"
#include "support/files.h"

namespace tovix::agents {
namespace {

// The name "(a) b)" holds a blank and a ')', so the start time must be found by counting fields
// after the last ')'; 12345 sits at the start-time position.
TEST(ProcInfo, StatLineStartTicks) {
  // The command name may hold blanks and parentheses.
  EXPECT_EQ(platform::stat_start_ticks("42 (a) b) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 100 1"),
            12345u);
  // Too few fields after the name gives no value, and so does a line with no parenthesis at all.
  EXPECT_FALSE(platform::stat_start_ticks("42 (short) S 1 2").has_value());
  EXPECT_FALSE(platform::stat_start_ticks("no parenthesis").has_value());
}

TEST(ProcInfo, LiveSessionsOfThisProcess) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto started = platform::process_start_time_ms(::getpid());
  ASSERT_TRUE(started.has_value());
  // The start time is in milliseconds since the epoch: before now, with 1 s of slack, and within
  // the last hour.
  EXPECT_LE(*started, now_ms + 1000);
  EXPECT_GT(*started, now_ms - 3'600'000);
  EXPECT_TRUE(platform::process_exists(::getpid()));
  // Process id 0 has no start time.
  EXPECT_FALSE(platform::process_start_time_ms(0).has_value());

  // Only "mine" and "no-start" are collected: a recorded start 5 s after the process's own counts
  // as this process, 61 s after is taken as an id that now belongs to another process, and a
  // missing start is accepted; the other three entries are not collected.
  std::vector<LiveSessionEntry> entries{
      {::getpid(), *started + 5'000, "mine", 0},
      {::getpid(), *started + 61'000, "reused", 0},  // the id now belongs to a later process
      {::getpid(), std::nullopt, "no-start", 0},
      {::getpid(), *started, "no-process", 2},
      {1, std::nullopt, "init", 0},
      {std::nullopt, std::nullopt, "no-pid", 0},
  };
  ChatIdSet alive;
  collect_alive_session_ids(entries, alive);
  EXPECT_EQ(alive, (ChatIdSet{"mine", "no-start"}));
}

TEST(ProcessGroups, LinesOutsideAGroup) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  12   7 /usr/bin/agy  --conversation  x ", "12 /usr/bin/agy --conversation x\n"},
      {"12 8 agy", std::nullopt},  // in the group left out
      {"12 -8 agy", "12 agy\n"},   // not a group number: never the one left out
      {"12 7", "12 \n"},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  // A "pid group command" line becomes "pid command" with blanks squeezed and a newline added; "12
  // 7" gives "12 \n", while a line in the left-out group or with fewer than two fields gives
  // nothing.
  for (const auto& [line, expected] : cases) EXPECT_EQ(ps_line_outside_group(line, 8), expected) << line;
}

// The table with groups is read from the system, each process with its group.
TEST(ProcessGroups, TheListingNamesEachProcesssGroup) {
  platform::Command child("sleep");
  // In a new process group of its own, so the child's group number equals its pid.
  child.args({"30"}).new_process_group().kill_on_drop(true);
  // The spawn returns once the child runs its program.
  auto started = platform::spawn(child);
  ASSERT_TRUE(started);
  const auto pid = std::to_string(started->pid());
  auto listing = list_process_groups();
  ASSERT_TRUE(listing) << listing.error();
  const auto line_of = [&](const std::string& pid) -> std::string {
    // A "\n" is put before the listing so the first line matches too; the match index in that
    // string is then exactly the line's start in the listing itself.
    const auto at = ("\n" + *listing).find("\n" + pid + " ");
    if (at == std::string::npos) return "";
    return listing->substr(at, listing->find('\n', at) - at);
  };
  EXPECT_EQ(line_of(pid), pid + " " + pid + " sleep 30") << "its own group";
  const std::string self = std::to_string(::getpid());
  EXPECT_TRUE(line_of(self).starts_with(self + " " + std::to_string(::getpgrp()) + " ")) << line_of(self);
  // Leaving out the child's own group drops its line; group 0 keeps it.
  EXPECT_EQ(ps_line_outside_group(line_of(pid), static_cast<std::uint32_t>(started->pid())), std::nullopt);
  EXPECT_EQ(ps_line_outside_group(line_of(pid), 0), pid + " sleep 30\n");
}

TEST(ProcessGroups, LsofNothingFoundIsAnAnswer) {
  test::TempDir dir("tovix-lsof", "/var/tmp");
  const auto path = dir.path() / "held";
  test::write_file(path, "x");
  const std::string self = std::to_string(::getpid());
  // Nobody holds the file open yet: lsof finding nothing is a success with no names, not an error.
  auto nobody = run_lsof_found({"-w", "-a", "-n", "-P", "-p", self, "-F", "pn", path.string()});
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_TRUE(lsof_names(*nobody).empty());

  // The stream keeps the file open, so the second run names this process with the path.
  std::ifstream held(path);
  auto open = run_lsof_found({"-w", "-a", "-n", "-P", "-p", self, "-F", "pn", path.string()});
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(lsof_names(*open), (std::vector<LsofName>{{self, path.string()}}));

  // A refused option must come back as an error rather than as an empty answer.
  auto refused = run_lsof_found({"--no-such-option"});
  EXPECT_FALSE(refused) << "an error lsof writes is no answer";
}

}  // namespace
}  // namespace tovix::agents
