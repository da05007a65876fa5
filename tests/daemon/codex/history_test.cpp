// Loading a Codex chat's history: windows from the end, incremental reads,
// compressed rollouts, a fork's bases, and pages of older messages.
#include "codex/history.h"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "codex/messages.h"
#include "codex_home.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using json::Value;
using fixture::CodexHome;

using fixture::kFixtures;
using fixture::kRealBase;
using fixture::kRealFork;

using fixture::append_file;

using fixture::write_zst;

// `count` exchanges "q{i}" / "a{i}" as items.
std::string exchanges(int from, int count) {
  std::vector<Value> records;
  for (int i = from; i < from + count; ++i) {
    records.push_back(fixture::user_item("u" + std::to_string(i), "q" + std::to_string(i)));
    records.push_back(fixture::agent_item("a" + std::to_string(i), "a" + std::to_string(i)));
  }
  return fixture::lines(records);
}

std::vector<std::string> ids(const std::vector<model::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

class CodexHistory : public ::testing::Test {
 protected:
  void SetUp() override { clear_codex_history_cache(); }
  CodexHome home_;
};

TEST_F(CodexHistory, RealForkShowsItsBaseFirst) {
  for (const char* name : {kRealBase, kRealFork}) fs::copy_file(kFixtures / name, home_.sessions() / name);
  auto history = load_codex_history(home_.sessions() / kRealFork);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(ids(history->messages),
            (std::vector<std::string>{"b1.01a27803-339d-76d1-9371-93a5230af81b", "b1.msg_1",
                                      "b1.01a27803-3401-7e80-b348-619945f72b4a", "b1.call_4", "b1.msg_6",
                                      "01a27803-34f5-77d2-b960-d1bdcedd5c3a", "msg_8"}));
  EXPECT_TRUE(history->turn_over);
  EXPECT_FALSE(history->truncated);

  // Paging back from the fork's first own message gives the base's; from a
  // base message, the ones before it.
  auto page = earlier_codex_messages(home_.sessions() / kRealFork, "01a27803-34f5-77d2-b960-d1bdcedd5c3a");
  ASSERT_TRUE(page && *page);
  const auto all = ids(history->messages);
  EXPECT_EQ(ids((*page)->messages), std::vector<std::string>(all.begin(), all.begin() + 5));
  auto inner = earlier_codex_messages(home_.sessions() / kRealFork, "b1.call_4");
  ASSERT_TRUE(inner && *inner);
  EXPECT_EQ(ids((*inner)->messages), std::vector<std::string>(all.begin(), all.begin() + 3));
  EXPECT_FALSE((*inner)->truncated);
  auto unknown = earlier_codex_messages(home_.sessions() / kRealFork, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto beyond = earlier_codex_messages(home_.sessions() / kRealFork, "b2.msg_1");
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(*beyond);
}

TEST_F(CodexHistory, AppendsTouchesAndRewrites) {
  const fs::path path = home_.rollout("chat", fixture::lines({fixture::session_meta()}) + exchanges(0, 2));
  auto first = load_codex_history(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(first->messages), (std::vector<std::string>{"u0", "a0", "u1", "a1"}));
  EXPECT_TRUE(first->turn_over) << "the whole file, no turn event";

  append_file(path, fixture::lines({fixture::turn_event("task_started", "T")}) + exchanges(2, 1) +
                   json::write(fixture::user_item("u3", "not yet whole")));
  auto grown = load_codex_history(path);
  ASSERT_TRUE(grown);
  EXPECT_EQ(ids(grown->messages), (std::vector<std::string>{"u0", "a0", "u1", "a1", "u2", "a2"}));
  EXPECT_FALSE(grown->turn_over);
  append_file(path, "\n");
  EXPECT_EQ(ids(load_codex_history(path)->messages).back(), "u3") << "the line is whole now";

  // Touched: an incremental read of nothing.
  fixture::set_mtime(path, 4'000'000'000'000);
  EXPECT_EQ(ids(load_codex_history(path)->messages).size(), 7u);

  // Rewritten in place, larger, with the same time: read again whole.
  const auto time = fs::last_write_time(path);
  tovix::test::write_file(path, exchanges(10, 5));
  fs::last_write_time(path, time);
  EXPECT_EQ(ids(load_codex_history(path)->messages).front(), "u10");

  // Replaced by another file: read again whole.
  const fs::path other = home_.root() / "other.jsonl";
  tovix::test::write_file(other, exchanges(20, 6));
  fs::rename(other, path);
  EXPECT_EQ(ids(load_codex_history(path)->messages).front(), "u20");
}

// A rollout of one whole line without its line feed is read as that line,
// not left unread until a line feed that may never come.
TEST_F(CodexHistory, OneLineWithoutItsLineFeed) {
  const std::string line = json::write(fixture::user_item("u0", "only line"));
  const fs::path path = home_.rollout("one", line);
  auto history = load_codex_history(path);
  ASSERT_TRUE(history);
  EXPECT_EQ(ids(history->messages), std::vector<std::string>{"u0"});
  append_file(path, "\n" + fixture::lines({fixture::agent_item("a0", "and more")}));
  EXPECT_EQ(ids(load_codex_history(path)->messages), (std::vector<std::string>{"u0", "a0"}));
}

TEST_F(CodexHistory, GrowingHistoryKeepsTheNewest800) {
  const fs::path path = home_.rollout("busy", exchanges(0, 10));
  ASSERT_TRUE(load_codex_history(path));
  append_file(path, exchanges(10, 500));
  auto history = load_codex_history(path);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->messages.size(), kGrownMessages);
  EXPECT_EQ(history->messages.back().id, "a509");
  EXPECT_TRUE(history->truncated);
}

TEST_F(CodexHistory, StaleToolsStopAndTheRunningTurnsToolKeepsRunning) {
  const fs::path path = home_.rollout(
      "tools", fixture::lines({fixture::turn_event("task_started", "T1"), fixture::command_item("c1", "ls", "inProgress"),
                            fixture::user_item("u1", "next"), fixture::turn_event("task_started", "T2"),
                            fixture::command_item("c2", "make", "inProgress")}));
  auto history = load_codex_history(path);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->messages.size(), 3u);
  EXPECT_EQ(history->messages[0].tool->status, "stopped");
  EXPECT_EQ(history->messages[2].tool->status, "running");
  EXPECT_FALSE(history->turn_over);
  auto page = earlier_codex_messages(path, "c2");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->messages[0].tool->status, "completed") << "a page shows no running tools";
}

TEST_F(CodexHistory, WindowsFromTheEnd) {
  // A little history far behind 70 MiB of other records, then a few messages.
  std::string text = exchanges(0, 3);
  const std::string pad =
      json::write(fixture::record("event_msg", {{"type", "token_count"}, {"pad", std::string(64 * 1024, 'p')}})) + "\n";
  while (text.size() < 70 * kMiB) text += pad;
  text += fixture::lines({fixture::turn_event("task_started", "T")}) + exchanges(3, 2);
  const fs::path path = home_.rollout("long", text);
  auto history = load_codex_history(path);
  ASSERT_TRUE(history);
  EXPECT_EQ(ids(history->messages), (std::vector<std::string>{"u3", "a3", "u4", "a4"}));
  EXPECT_TRUE(history->truncated) << "the last 64 MiB only";
  EXPECT_FALSE(history->turn_over);
}

TEST_F(CodexHistory, CompressedRollouts) {
  std::string text = fixture::lines({fixture::raw_message("user", "early")});
  const std::uint64_t early_offset = 0;
  const std::string pad =
      json::write(fixture::record("event_msg", {{"type", "token_count"}, {"pad", std::string(64 * 1024, 'p')}})) + "\n";
  while (text.size() < 70 * kMiB) text += pad;
  text += exchanges(0, 2) + fixture::lines({fixture::turn_event("task_started", "T")});
  const fs::path path = home_.sessions() / "rollout-z.jsonl.zst";
  write_zst(path, text);
  auto history = load_codex_history(path);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(ids(history->messages), (std::vector<std::string>{"u0", "a0", "u1", "a1"}));
  EXPECT_TRUE(history->truncated);
  auto gone = find_codex_message_images(path, "r" + std::to_string(early_offset));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "This message isn't in the chat anymore.") << "before the kept 64 MiB";

  const fs::path small = home_.sessions() / "rollout-s.jsonl.zst";
  write_zst(small, exchanges(0, 1));
  auto whole = load_codex_history(small);
  ASSERT_TRUE(whole);
  EXPECT_EQ(ids(whole->messages), (std::vector<std::string>{"u0", "a0"}));
  EXPECT_FALSE(whole->truncated);
  EXPECT_TRUE(whole->turn_over);
}

TEST_F(CodexHistory, ForkBudgetAndUnfinishedFirstLine) {
  home_.rollout("base-1", fixture::lines({fixture::session_meta()}) + exchanges(0, 150));
  const std::string meta = json::write(fixture::session_meta(std::pair<std::string, std::int64_t>("base-1", 1'000'000'000)));
  const fs::path fork = home_.rollout("fork-1", meta.substr(0, 20));
  auto unfinished = load_codex_history(fork);
  ASSERT_TRUE(unfinished);
  EXPECT_TRUE(unfinished->messages.empty());

  tovix::test::write_file(fork, meta + "\n" + exchanges(1000, 15));
  auto history = load_codex_history(fork);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->messages.size(), kWindowMessages);
  EXPECT_EQ(history->messages.front().id, "b1.u65");
  EXPECT_EQ(history->messages[169].id, "b1.a149");
  EXPECT_EQ(history->messages[170].id, "u1000");
  EXPECT_TRUE(history->truncated);
}

// A chat opened before its first message: the messages that come later are
// its items, as a full read would show them, not its raw records.
TEST_F(CodexHistory, NewChatReadBeforeItsFirstMessageShowsItsItems) {
  const fs::path path =
      home_.rollout("new", fixture::lines({fixture::session_meta(), fixture::turn_event("task_started", "T")}));
  auto empty = load_codex_history(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  append_file(path, fixture::lines({fixture::raw_message("user", "q0"), fixture::user_item("u0", "q0"),
                                    fixture::agent_item("a0", "a0"), fixture::raw_message("assistant", "a0")}));
  auto grown = load_codex_history(path);
  ASSERT_TRUE(grown);
  EXPECT_EQ(ids(grown->messages), (std::vector<std::string>{"u0", "a0"}));
}

// A new chat read between a turn's raw user record and its item (the order
// Codex writes them in), by an increment or by its first full read: once the
// items come, it shows them, as a full read would. Every later point of the
// real rollout is tried too.
TEST_F(CodexHistory, NewChatReadBetweenARawRecordAndItsItemShowsItsItems) {
  const std::string text = tovix::test::read_file(kFixtures / kRealBase);
  std::vector<std::size_t> line_ends;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    line_ends.push_back(at + 1);
  }
  const fs::path whole_path = home_.rollout("whole", text);
  auto whole = load_codex_history(whole_path);
  ASSERT_TRUE(whole);
  ASSERT_FALSE(whole->messages.empty());

  // The first two lines: the session and the first turn's start.
  const std::size_t opening = line_ends[1];
  for (std::size_t i = 2; i < line_ends.size(); ++i) {
    for (const bool opened_empty : {true, false}) {
      SCOPED_TRACE("a read ends after line " + std::to_string(i + 1) +
                   (opened_empty ? ", after one of the opening" : ""));
      clear_codex_history_cache();
      const fs::path path = home_.rollout("split", text.substr(0, opened_empty ? opening : line_ends[i]));
      // Each append gets a later time, as it would from a clock that moved
      // on: it is read as an increment.
      auto time = fs::last_write_time(path);
      auto append = [&](const std::string& more) {
        append_file(path, more);
        fs::last_write_time(path, time += std::chrono::seconds(1));
      };
      if (opened_empty) {
        ASSERT_TRUE(load_codex_history(path)->messages.empty());
        append(text.substr(opening, line_ends[i] - opening));
      }
      auto middle = load_codex_history(path);
      ASSERT_TRUE(middle);
      if (i == 5) {
        EXPECT_EQ(middle->messages.size(), 1u) << "the raw user record, before its item";
      }
      append(text.substr(line_ends[i]));
      auto grown = load_codex_history(path);
      ASSERT_TRUE(grown);
      EXPECT_EQ(ids(grown->messages), ids(whole->messages));
      EXPECT_EQ(grown->turn_over, whole->turn_over);
      EXPECT_EQ(grown->truncated, whole->truncated);
    }
  }
}

// A last line that grows without a line feed is read from its start only
// while it may still become a line a reader takes; past the line limit it is
// skipped to its end once, and no load holds more of the read budget than
// the last window.
TEST_F(CodexHistory, GrowingUnfinishedLineIsReadWithinTheLastWindow) {
  const std::string unfinished = json::write(fixture::agent_item("long", "@")).substr(0, 60);
  const fs::path path = home_.rollout("growing", exchanges(0, 1) + unfinished);
  ASSERT_EQ(ids(load_codex_history(path)->messages), (std::vector<std::string>{"u0", "a0"}));
  // Of the budget, a little more than two steps of growth are left: a load
  // that read the line from its start a third time would wait for the rest.
  constexpr std::uint64_t kStep = 20 * kMiB;
  auto held = reserve_read_buffer(kSharedReadBudget - 2 * kStep - kMiB);
  auto load = [&]() -> std::expected<agents::ChatHistory, std::string> {
    auto loading = std::async(std::launch::async, [&] { return load_codex_history(path); });
    while (loading.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (read_buffer_waiters() > 0 && held.bytes() > 0) {
        ADD_FAILURE() << "a load waited for more of the budget than the last window";
        held = BufferReservation();
      }
    }
    return loading.get();
  };
  // Each change gets a later time, as an append does: the file's clock may
  // not move between two quick ones.
  auto time = fs::last_write_time(path);
  auto changed = [&] { fs::last_write_time(path, time += std::chrono::seconds(1)); };
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("grown by " + std::to_string(step) + " steps");
    fs::resize_file(path, fs::file_size(path) + kStep);  // zero bytes, no line feed
    changed();
    auto history = load();
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(ids(history->messages), (std::vector<std::string>{"u0", "a0"}));
  }
  held = BufferReservation();
  append_file(path, "\n" + exchanges(1, 1));
  changed();
  auto ended = load_codex_history(path);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ids(ended->messages), (std::vector<std::string>{"u0", "a0", "u1", "a1"}));
}

// A compressed rollout is inflated only up to the budget: the history is the
// end of what was inflated, marked truncated, and the messages past the
// budget are gone for the images too.
TEST_F(CodexHistory, CompressedRolloutPastTheInflationBudget) {
  const fixture::ReadLimits limits({.zst_budget = 2 * kMiB});
  const std::string pad =
      json::write(fixture::record("event_msg", {{"type", "token_count"}, {"pad", std::string(64 * 1024, 'p')}})) + "\n";
  std::string text = exchanges(0, 2);
  while (text.size() < 3 * kMiB / 2) text += pad;
  text += exchanges(2, 1);
  while (text.size() < 3 * kMiB) text += pad;
  const std::uint64_t late = text.size();
  text += fixture::lines({fixture::raw_message("user", "late")}) + exchanges(3, 1);
  const fs::path path = home_.sessions() / "rollout-bomb.jsonl.zst";
  write_zst(path, text);

  auto history = load_codex_history(path);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(ids(history->messages), (std::vector<std::string>{"u0", "a0", "u1", "a1", "u2", "a2"}));
  EXPECT_TRUE(history->truncated);
  for (const std::string& id : {"r" + std::to_string(late), std::string("u3")}) {
    auto gone = find_codex_message_images(path, id);
    ASSERT_FALSE(gone) << id;
    EXPECT_EQ(gone.error().to_string(), "This message isn't in the chat anymore.") << id;
  }
  EXPECT_TRUE(find_codex_message_images(path, "u2")) << "before the budget";
}

// A last line that has no line feed yet and reaches back past the first
// windows is read once it is whole, when it and what follows it fit the last
// window; one longer than the last window is left out, as a full read leaves
// it out. The rest of a line too long for any reader is never taken for a
// line of its own.
TEST_F(CodexHistory, UnfinishedLastLineLongerThanTheWindow) {
  const fixture::ReadLimits limits({.first_window = 64, .last_window = 4096});
  const std::string pad =
      json::write(fixture::record("event_msg", {{"type", "token_count"}, {"pad", std::string(3000, 'p')}})) + "\n";
  struct Case {
    std::size_t length;  // of the long line's text
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{2000, {"long", "u1", "a1"}}, Case{5000, {"u1", "a1"}}}) {
    SCOPED_TRACE("a text of " + std::to_string(c.length));
    clear_codex_history_cache();
    const std::string long_line = json::write(fixture::user_item("long", std::string(c.length, 'l')));
    const fs::path path = home_.rollout("unfinished", exchanges(0, 1) + pad + long_line);
    auto first = load_codex_history(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->messages.empty());
    append_file(path, "\n" + exchanges(1, 1));
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));  // surely later than the load
    auto whole = load_codex_history(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ids(whole->messages), c.ids);
  }

  const fs::path damaged = home_.rollout("damaged", exchanges(0, 1));
  fs::resize_file(damaged, fs::file_size(damaged) + agents::kMaxLineBytes + kMiB);  // zero bytes, no line feed
  ASSERT_TRUE(load_codex_history(damaged));
  append_file(damaged, json::write(fixture::user_item("forged", "the end of a damaged line")) + "\n" + exchanges(1, 1));
  auto after = load_codex_history(damaged);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(after->messages), (std::vector<std::string>{"u1", "a1"}));
}

// A read of what was appended takes no more than a full read would.
TEST_F(CodexHistory, GrowthPastTheLastWindowIsReadFromTheEnd) {
  const fixture::ReadLimits limits({.first_window = 1024, .last_window = 4096});
  const fs::path path = home_.rollout("grown", exchanges(0, 2));
  ASSERT_FALSE(load_codex_history(path)->truncated);
  append_file(path, exchanges(2, 100));
  auto history = load_codex_history(path);
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(history->truncated);
  EXPECT_LT(history->messages.size(), 100u);
  EXPECT_EQ(history->messages.back().id, "a101");
}

// A chat begun under a Codex that wrote only raw records and continued under
// one that writes items: the items show first, and paging back from the first
// item goes on into the raw records, without the raw copy of the item's turn.
TEST_F(CodexHistory, PagingBackFromItemsIntoRawRecords) {
  std::vector<Value> records = {fixture::session_meta()};
  std::vector<std::string> old_ids;
  std::uint64_t at = json::write(records[0]).size() + 1;
  auto add = [&](Value record, bool old_message = false) {
    if (old_message) old_ids.push_back("r" + std::to_string(at));
    at += json::write(record).size() + 1;
    records.push_back(std::move(record));
  };
  for (int turn = 0; turn < 2; ++turn) {
    add(fixture::turn_event("task_started", "T" + std::to_string(turn)));
    add(fixture::raw_message("user", "old q" + std::to_string(turn)), true);
    add(fixture::raw_message("assistant", "old a" + std::to_string(turn)), true);
    add(fixture::turn_event("task_complete", "T" + std::to_string(turn)));
  }
  add(fixture::turn_event("task_started", "T2"));
  add(fixture::raw_message("user", "new q"));
  add(fixture::user_item("u2", "new q"));
  add(fixture::agent_item("a2", "new a"));
  add(fixture::raw_message("assistant", "new a"));
  add(fixture::turn_event("task_complete", "T2"));

  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    clear_codex_history_cache();
    const fs::path path = compressed ? home_.sessions() / "rollout-mixed.jsonl.zst" : home_.rollout("mixed", "");
    if (compressed) {
      write_zst(path, fixture::lines(records));
    } else {
      tovix::test::write_file(path, fixture::lines(records));
    }
    auto history = load_codex_history(path);
    ASSERT_TRUE(history);
    EXPECT_EQ(ids(history->messages), (std::vector<std::string>{"u2", "a2"}));
    EXPECT_TRUE(history->truncated) << "older messages are left out";

    auto before_answer = earlier_codex_messages(path, "a2");
    ASSERT_TRUE(before_answer && *before_answer);
    EXPECT_EQ(ids((*before_answer)->messages), std::vector<std::string>{"u2"});
    EXPECT_TRUE((*before_answer)->truncated);

    auto older = earlier_codex_messages(path, "u2");
    ASSERT_TRUE(older && *older);
    EXPECT_EQ(ids((*older)->messages), old_ids);
    EXPECT_EQ((*older)->messages.back().text, "old a1");
    EXPECT_FALSE((*older)->truncated);

    auto oldest = earlier_codex_messages(path, old_ids.back());
    ASSERT_TRUE(oldest && *oldest);
    EXPECT_EQ(ids((*oldest)->messages), std::vector<std::string>(old_ids.begin(), old_ids.end() - 1));
  }
}

// Large read buffers share one budget: a read that needs one waits while
// others hold it all.
TEST_F(CodexHistory, LargeReadsWaitForTheSharedBudget) {
  const std::string big_line = json::write(fixture::user_item("big", std::string(6 * kMiB, 'b'))) + "\n";
  const fs::path plain = home_.rollout("big", exchanges(0, 1) + big_line);
  const fs::path compressed = home_.sessions() / "rollout-big.jsonl.zst";
  write_zst(compressed, exchanges(0, 1) + big_line);
  for (const fs::path& path : {plain, compressed}) {
    SCOPED_TRACE(path.filename().string());
    clear_codex_history_cache();
    auto all = reserve_read_buffer(kSharedReadBudget);
    auto load = std::async(std::launch::async, [&] { return load_codex_history(path); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_buffer_waiters() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(read_buffer_waiters(), 1u) << "the read didn't wait for the budget within 60 s";
    EXPECT_EQ(load.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    all = BufferReservation();
    auto history = load.get();
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(ids(history->messages).back(), "big");
  }
  // A buffer larger than the whole budget would hold more than it reserved.
  EXPECT_FALSE(ReadBuffer::make(kSharedReadBudget + 1));
}

}  // namespace
}  // namespace tovix::codex
