// Reading Codex's rollout files: whole lines of a window, the decompressed
// tail of a ".zst" file, the first line, and the chain of a fork's files.
#include "codex/rollout.h"

#include <gtest/gtest.h>

#include "codex_home.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;

using fixture::write_zst;

// At offset 0 whole lines are kept and the trailing "c" dropped. Past 0 the first line may begin
// mid-line, so "a\n" (2 bytes) is skipped and the text starts at 10 + 2 = 12. At the file's end a
// last line without a feed is kept only when it is a whole JSON value.
TEST(CompleteLines, Table) {
  struct Case {
    std::string window;
    std::uint64_t offset;
    bool at_end;
    std::string text;
    std::uint64_t text_offset;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc", 0, false, "a\nb\n", 0},
      {"a\nb\nc", 10, false, "b\n", 12},       // a window past 0 loses its first line
      {"partial\n", 10, false, "", 18},         // its only line may be partial
      {"no feed", 10, false, "", 17},
      {"", 0, true, "", 0},
      {"{\"a\":1}", 0, true, "{\"a\":1}", 0},  // a one-line file without its line feed
      {"{\"a\":1", 0, true, "", 0},             // ... unless the line isn't whole yet
      {"{\"a\":1}", 0, false, "", 0},
  };
  for (const auto& c : cases) {
    const auto lines = complete_lines(c.window, c.offset, c.at_end);
    EXPECT_EQ(lines.text, c.text) << c.window;
    // With empty text the offset carries no line, so it is checked only when some text is kept.
    if (!c.text.empty()) {
      EXPECT_EQ(lines.offset, c.text_offset) << c.window;
    }
  }
}

// The range is [begin, end): 2..5 gives "234", and an end past the size is clipped to it. A
// missing file or a folder is an error, but an empty range succeeds without opening.
TEST(ReadFileRange, ShortAndEmptyRanges) {
  CodexHome home;
  const fs::path path = home.root() / "f";
  tovix::test::write_file(path, "0123456789");
  EXPECT_EQ(read_file_range(path, 2, 5), "234");
  EXPECT_EQ(read_file_range(path, 8, 100), "89");
  EXPECT_EQ(read_file_range(home.root() / "missing", 5, 5), "") << "an empty range doesn't open the file";
  EXPECT_FALSE(read_file_range(home.root() / "missing", 0, 5));
  EXPECT_FALSE(read_file_range(home.root(), 0, 5)) << "a folder";
}

// Without a limit only the last 64 MiB are kept: of 100 MiB, 36 are dropped, so the bytes start at
// marker "036" and the last MiB, at 63 MiB, is "099". With a limit the start is kept instead, so
// dropped is 0.
TEST(ReadZstPrefix, KeepsTheLast64MiB) {
  CodexHome home;
  const fs::path path = home.root() / "big.jsonl.zst";
  // 100 MiB whose every MiB starts with its number, so that positions can be checked.
  std::string text(100 * kMiB, 'x');
  for (std::size_t mib = 0; mib < 100; ++mib) text.replace(mib * kMiB, 3, fmt::format("{:03}", mib));
  write_zst(path, text);
  auto prefix = read_zst_prefix(path);
  ASSERT_TRUE(prefix) << prefix.error();
  EXPECT_EQ(prefix->dropped, 36 * kMiB);
  ASSERT_EQ(prefix->bytes.size(), 64 * kMiB);
  EXPECT_EQ(prefix->bytes.view().substr(0, 3), "036");
  EXPECT_EQ(prefix->bytes.view().substr(63 * kMiB, 3), "099");

  auto limited = read_zst_prefix(path, 10 * kMiB + 5);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->dropped, 0u);
  EXPECT_EQ(limited->bytes.view(), text.substr(0, 10 * kMiB + 5));

  tovix::test::write_file(path, "not zstd");
  EXPECT_FALSE(read_zst_prefix(path));
}

// A few MB of zstd may inflate to hundreds of GiB: a read stops at its
// budget and says that it was cut.
TEST(ReadZstPrefix, InflatesNoMoreThanItsBudget) {
  CodexHome home;
  // While limits lives, the decompression budget is 3 MiB. Past it the first 3 MiB are kept with
  // cut set and nothing dropped, unlike the tail kept without a budget.
  const fixture::ReadLimits limits({.zst_budget = 3 * kMiB});
  std::string text(10 * kMiB, 'x');
  for (std::size_t mib = 0; mib < 10; ++mib) text.replace(mib * kMiB, 3, fmt::format("{:03}", mib));
  const fs::path path = home.root() / "bomb.jsonl.zst";
  write_zst(path, text);
  auto cut = read_zst_prefix(path);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->dropped, 0u);
  EXPECT_EQ(cut->bytes.view(), text.substr(0, 3 * kMiB));

  // Data that ends at the budget, or a smaller limit, isn't cut.
  const fs::path exact = home.root() / "exact.jsonl.zst";
  write_zst(exact, text.substr(0, 3 * kMiB));
  auto whole = read_zst_prefix(exact);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->cut);
  EXPECT_EQ(whole->bytes.size(), 3 * kMiB);
  auto limited = read_zst_prefix(path, 2 * kMiB);
  ASSERT_TRUE(limited);
  EXPECT_FALSE(limited->cut);
  EXPECT_EQ(limited->bytes.size(), 2 * kMiB);
}

// A whole first line, with or without its feed, gives the base. A partial line or an empty file is
// unreadable. Invalid JSON, another record type, or a missing or null history_base means no base.
// A negative end or a non-string thread_id makes the base unusable. An over-long line without a
// feed is parsed and fails as no base.
TEST(ReadHistoryBase, FirstLines) {
  CodexHome home;
  const fs::path path = home.root() / "r.jsonl";
  using Kind = FirstLine::Kind;
  const std::string base = json::write(fixture::session_meta(std::pair<std::string, std::int64_t>("abc-1", 42)));
  struct Case {
    std::string text;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {base + "\nmore\n", Kind::base},
      {base, Kind::base},  // one whole line without its line feed
      {base.substr(0, 30), Kind::unreadable},  // still being written
      {"", Kind::unreadable},
      {"not json\n", Kind::no_base},
      {json::write(fixture::session_meta()) + "\n", Kind::no_base},
      {R"({"type":"session_meta","payload":{"history_base":null}})" "\n", Kind::no_base},
      {R"({"type":"event_msg","payload":{"history_base":{"thread_id":"a","end_byte_offset":1}}})" "\n", Kind::no_base},
      {R"({"type":"session_meta","payload":{"history_base":{"thread_id":"a","end_byte_offset":-1}}})" "\n",
       Kind::unusable_base},
      {R"({"type":"session_meta","payload":{"history_base":{"thread_id":7,"end_byte_offset":1}}})" "\n",
       Kind::unusable_base},
      {std::string(kFirstLineLimit + 10, 'x'), Kind::no_base},  // cut at 16 MiB and parsed
  };
  for (const auto& c : cases) {
    tovix::test::write_file(path, c.text);
    const auto first = read_history_base(path);
    EXPECT_EQ(first.kind, c.kind) << c.text.substr(0, 80);
    if (c.kind == Kind::base) {
      EXPECT_EQ(first.base, (HistoryBase{"abc-1", 42}));
    }
  }
  write_zst(home.root() / "r.jsonl.zst", base + "\n");
  // A ".zst" rollout is decompressed for its first line.
  EXPECT_EQ(read_history_base(home.root() / "r.jsonl.zst").kind, Kind::base);
}

class RolloutChains : public ::testing::Test {
 protected:
  // A rollout of `id` whose first line names `base` (up to `end`), with `body` after it.
  fs::path rollout(const std::string& id, std::optional<std::pair<std::string, std::int64_t>> base,
                   const std::string& body = "") {
    return home_.rollout(id, fixture::lines({fixture::session_meta(std::move(base))}) + body);
  }
  CodexHome home_;
};

// The three fields are path, end and depth. The fork's own end 500 is kept. "middle" is found
// through its database row, whose plain path is gone, so its ".zst" twin is used with end 77.
// "root" is found by file name beside middle, and its end 1'000'000 exceeds the file, so it
// becomes the file size.
TEST_F(RolloutChains, FollowsBasesByDatabaseAndByNameAndStopsWhereItMust) {
  // fork (sessions) -> middle (known to the database; only its ".zst" twin is
  // left, in another folder) -> root (found by its name beside middle).
  const fs::path archive = home_.root() / "archive";
  fs::create_directories(archive);
  const fs::path root = archive / "rollout-2025-12-01T00-00-00-root.jsonl";
  tovix::test::write_file(root, fixture::lines({fixture::session_meta()}) + std::string(100, 'x') + "\n");
  const auto root_size = fs::file_size(root);
  const fs::path middle = archive / "middle.jsonl";
  write_zst(middle.string() + ".zst", fixture::lines({fixture::session_meta(std::pair<std::string, std::int64_t>("root", 1'000'000))}));
  home_.make_db();
  fixture::ThreadRow row;
  row.id = "middle";
  row.rollout_path = middle.string();
  home_.add(row);
  const fs::path fork = rollout("fork", std::pair<std::string, std::int64_t>("middle", 77));

  const auto chain = resolve_rollout_chain(fork, 500);
  ASSERT_EQ(chain.segments.size(), 3u);
  EXPECT_EQ(chain.segments[0], (RolloutSegment{fork, 500, 0}));
  EXPECT_EQ(chain.segments[1], (RolloutSegment{middle.string() + ".zst", 77, 1})) << "a .zst end is kept";
  EXPECT_EQ(chain.segments[2], (RolloutSegment{root, root_size, 2})) << "a plain end is lowered to the size";
  EXPECT_FALSE(chain.has_older);
  EXPECT_TRUE(chain.resolved);
}

TEST_F(RolloutChains, LimitsAndDeadEnds) {
  // Ten forks deep: the chain stops at nine segments.
  rollout("f0", std::nullopt);
  // Each of f1..f9 names the previous one as its base, making a ten-file chain.
  for (int i = 1; i < 10; ++i) {
    rollout("f" + std::to_string(i), std::pair<std::string, std::int64_t>("f" + std::to_string(i - 1), 1));
  }
  const auto deep = resolve_rollout_chain(home_.sessions() / "rollout-2026-01-02T03-04-05-f9.jsonl", kNoEnd);
  EXPECT_EQ(deep.segments.size(), kChainLimit);
  EXPECT_TRUE(deep.has_older);
  EXPECT_TRUE(deep.resolved);

  // A base name containing "../" is not looked up: the chain stays at one segment but is final,
  // since no later file can change that.
  const auto slash = resolve_rollout_chain(rollout("s", std::pair<std::string, std::int64_t>("../f0", 1)), kNoEnd);
  EXPECT_EQ(slash.segments.size(), 1u);
  EXPECT_TRUE(slash.has_older);
  EXPECT_TRUE(slash.resolved);

  const auto missing = resolve_rollout_chain(rollout("m", std::pair<std::string, std::int64_t>("nowhere", 1)), kNoEnd);
  EXPECT_EQ(missing.segments.size(), 1u);
  EXPECT_TRUE(missing.has_older);
  EXPECT_FALSE(missing.resolved) << "the base may appear later";

  // A first line still being written leaves the chain unresolved and without older segments, until
  // the whole line is there.
  const fs::path writing = home_.rollout("w", "{\"type\":\"session_me");
  const auto unfinished = resolve_rollout_chain(writing, kNoEnd);
  EXPECT_FALSE(unfinished.resolved);
  EXPECT_FALSE(unfinished.has_older);
  tovix::test::write_file(writing, fixture::lines({fixture::session_meta()}));
  EXPECT_TRUE(resolve_rollout_chain(writing, kNoEnd).resolved);

  // A link found by its name is not followed.
  fs::create_symlink(home_.sessions() / "rollout-2026-01-02T03-04-05-f0.jsonl", home_.root() / "rollout-x-linked.jsonl");
  const fs::path outside = home_.root() / "fork-of-link.jsonl";
  tovix::test::write_file(outside, fixture::lines({fixture::session_meta(std::pair<std::string, std::int64_t>("linked", 1))}));
  // The link's name would match "linked", yet the chain stays at the fork alone.
  EXPECT_EQ(resolve_rollout_chain(outside, kNoEnd).segments.size(), 1u);
}

TEST(LinesBackward, NewestFirstAcrossPiecesWithOffsets) {
  CodexHome home;
  const fs::path path = home.root() / "r.jsonl";
  std::string text;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (int i = 0; i < 3000; ++i) {
    // Lengths cycle from 0 to 1800 extra bytes, and a 3 MiB line plus an unterminated "last"
    // follow, so lines of many sizes must be joined back in order.
    std::string line = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 300, 'y');
    expected.emplace_back(line, text.size());
    text += line + "\n";
  }
  const std::string long_line(3 * kMiB, 'L');
  expected.emplace_back(long_line, text.size());
  text += long_line + "\nlast";
  expected.emplace_back("last", text.size() - 4);
  tovix::test::write_file(path, text);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  ASSERT_TRUE(lines_backward(path, kNoEnd, [&](std::string_view line, std::uint64_t at) {
    seen.emplace_back(std::string(line), at);
    // Returning false keeps the walk going. Each line comes with the offset of its first byte,
    // newest first.
    return false;
  }));
  std::reverse(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);

  int visited = 0;
  ASSERT_TRUE(lines_backward(path, expected[10].second, [&](std::string_view line, std::uint64_t) {
    ++visited;
    return line == "line 7";
  }));
  EXPECT_EQ(visited, 3) << "lines 9, 8 and 7, then stopped";
}

}  // namespace
}  // namespace tovix::codex
