// Whether a Codex chat's last turn runs, and where a fork of a running chat
// starts, from the rollout's tail.
#include "codex/turn_state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "codex/rollout.h"
#include "codex_home.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;
using fixture::turn_event;

using fixture::append_file;

// A line of no interest to the turn readers, about `size` bytes long.
std::string filler(std::size_t size) {
  // A token_count event padded with `size` 'p' characters, ending in a line feed.
  return json::write(fixture::record("event_msg", {{"type", "token_count"}, {"pad", std::string(size, 'p')}})) + "\n";
}

// The cache is cleared before each test, since codex_turn_state remembers earlier reads of a file
// between calls.
class CodexTurnState : public ::testing::Test {
 protected:
  void SetUp() override { clear_turn_state_cache(); }
  CodexHome home_;
};

// A missing file gives nullopt and a .zst rollout gives false; task_started gives true and
// turn_aborted gives false, and a line counts only once its line feed is there.
TEST_F(CodexTurnState, FollowsAppendedTurnEvents) {
  EXPECT_EQ(codex_turn_state(home_.root() / "missing.jsonl"), std::nullopt);
  EXPECT_EQ(codex_turn_state(home_.root() / "any.jsonl.zst"), false) << "a compressed rollout is finished";
  const fs::path path = home_.rollout("t", fixture::lines({fixture::session_meta(), turn_event("task_started", "T1")}));
  EXPECT_EQ(codex_turn_state(path), true);
  append_file(path, filler(100));
  EXPECT_EQ(codex_turn_state(path), true) << "no new event: the state stays";
  append_file(path, fixture::lines({turn_event("turn_aborted", "T1")}));
  EXPECT_EQ(codex_turn_state(path), false);
  append_file(path, json::write(turn_event("task_started", "T2")));  // no line feed yet
  EXPECT_EQ(codex_turn_state(path), false);
  append_file(path, "\n");
  EXPECT_EQ(codex_turn_state(path), true);
}

// A rollout over 20 MiB whose only event is at the start gives nullopt; lines that aren't events
// keep it so, and an appended task_complete gives false.
TEST_F(CodexTurnState, TailWithoutEventsIsUnknownUntilOneIsAppended) {
  std::string text = fixture::lines({turn_event("task_started", "old")});
  // 64 KiB lines are added until the text passes 20 MiB, which pushes the event past the last 16
  // MiB.
  const std::string pad = filler(64 * 1024);
  while (text.size() < 20 * kMiB) text += pad;
  const fs::path path = home_.rollout("long", text);
  EXPECT_EQ(codex_turn_state(path), std::nullopt) << "nothing in the last 16 MiB";
  append_file(path, filler(10));
  EXPECT_EQ(codex_turn_state(path), std::nullopt);
  append_file(path, fixture::lines({turn_event("task_complete", "old")}));
  EXPECT_EQ(codex_turn_state(path), false);
}

// A file replaced by another, or grown without a newer time, may have changed
// anywhere: it is scanned again, not read from where the last look stopped.
TEST_F(CodexTurnState, RewrittenFilesAreScannedAgain) {
  const std::string running = fixture::lines({turn_event("task_started", "T")});
  const fs::path path = home_.rollout("r", running);
  EXPECT_EQ(codex_turn_state(path), true);
  const std::string ended = fixture::lines({turn_event("task_complete", "T")});
  // The replacement is longer than the running text, so reading on from the old end would miss the
  // task_complete at its start.
  std::string replacement = ended + filler(running.size());

  const fs::path other = home_.root() / "other.jsonl";
  tovix::test::write_file(other, replacement);
  // The rename puts another file in place of the rollout at the same path.
  fs::rename(other, path);
  EXPECT_EQ(codex_turn_state(path), false) << "another file";

  tovix::test::write_file(path, running);
  EXPECT_EQ(codex_turn_state(path), true);
  const auto time = fs::last_write_time(path);
  tovix::test::write_file(path, replacement);  // the same file, rewritten in place
  // With the old write time restored, the file's growth is the only sign it changed.
  fs::last_write_time(path, time);
  EXPECT_EQ(codex_turn_state(path), false) << "grown without a newer time";
}

// rollout_tail_turn finds the turn a fork of a running chat starts before: a known id that is
// still running wins over newer turns, and each error tells why none can be chosen.
TEST_F(CodexTurnState, ForkPoints) {
  using agents::ForkPoint;
  using agents::ForkPointError;
  using Answer = std::expected<ForkPoint, ForkPointError>;
  auto fork_before = [](std::string id) { return Answer(ForkPoint{std::move(id), std::nullopt}); };
  auto error = [](ForkPointError e) { return Answer(std::unexpected(e)); };
  // This session_meta carries a pair, which lets the "first turn of a fork" case fork before its
  // only turn.
  const std::string base_line = fixture::lines({fixture::session_meta(std::pair<std::string, std::int64_t>("b", 5))});
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> known;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"earlier turns", fixture::lines({turn_event("task_started", "T1"), turn_event("task_complete", "T1"),
                                     turn_event("task_started", "T2")}),
       std::nullopt, fork_before("T2")},
      {"known turn, newer events of another", fixture::lines({turn_event("task_started", "T1"), turn_event("task_started", "T2")}),
       "T1", fork_before("T1")},
      {"first turn", fixture::lines({fixture::session_meta(), turn_event("task_started", "T1")}), std::nullopt,
       error(ForkPointError::first_turn)},
      {"first turn of a fork", base_line + fixture::lines({turn_event("task_started", "T1")}), std::nullopt,
       fork_before("T1")},
      {"over", fixture::lines({turn_event("task_started", "T1"), turn_event("turn_aborted", "T1")}), std::nullopt,
       error(ForkPointError::not_running)},
      {"no id", fixture::lines({turn_event("task_started", "")}), std::nullopt, error(ForkPointError::start_not_found)},
      {"no events", fixture::lines({fixture::session_meta()}), std::nullopt, error(ForkPointError::start_not_found)},
  };
  for (const auto& c : cases) {
    const fs::path path = home_.rollout("f", c.text);
    // Each case overwrites the same rollout "f".
    EXPECT_EQ(rollout_tail_turn(path, c.known), c.expected) << c.name;
  }
  // A compressed rollout can't be read for a turn start.
  EXPECT_EQ(rollout_tail_turn(home_.root() / "x.jsonl.zst", std::nullopt), error(ForkPointError::start_not_found));

  // The turn's start lies more than 16 MiB back: it can't be told.
  std::string text = fixture::lines({turn_event("task_started", "T1"), turn_event("task_started", "T2")});
  const std::string pad = filler(64 * 1024);
  while (text.size() < 17 * kMiB) text += pad;
  // T2's start lies more than 16 MiB back, so the answer is start_not_found.
  EXPECT_EQ(rollout_tail_turn(home_.rollout("deep", text), "T2"), error(ForkPointError::start_not_found));
  // An event of T1 at the end puts something into the last 16 MiB, and T2 is then found.
  text += fixture::lines({turn_event("task_complete", "T1")});
  EXPECT_EQ(rollout_tail_turn(home_.rollout("deep", text), "T2"), fork_before("T2")) << "found in the first window";
}

}  // namespace
}  // namespace tovix::codex
