// The phone's Codex forks in "codex-forks.json".
#include "codex/forks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codex_home.h"
#include "json/value.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;

// Each case writes its text over the forks file and reads it back. A missing file reads as an
// empty set. A file that isn't an array of strings fails the read with an error beginning "can't
// read <path>: ". In that case codex_fork_ids falls back to an empty set, and add_codex_fork
// refuses rather than replace the file.
TEST(CodexForks, ReadsArraysOfStringsAndRefusesAnythingElse) {
  CodexHome home;
  const auto path = home.tovix() / kCodexForksFile;
  EXPECT_EQ(read_codex_forks(), ForkSet{}) << "no file";
  // A nullopt expectation marks text the reader must refuse; repeated ids collapse, so
  // ["a","b","a"] reads as {"a","b"}.
  const std::vector<std::pair<std::string, std::optional<ForkSet>>> cases = {
      {"[]", ForkSet{}},
      {R"(["a","b","a"])", ForkSet{"a", "b"}},
      {R"({"a":1})", std::nullopt},
      {"not json", std::nullopt},
      {R"(["a",1])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    tovix::test::write_file(path, text);
    auto read = read_codex_forks();
    if (expected) {
      EXPECT_EQ(read, *expected) << text;
      EXPECT_EQ(codex_fork_ids(), *expected) << text;
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_TRUE(read.error().starts_with("can't read " + path.string() + ": ")) << read.error();
      EXPECT_EQ(codex_fork_ids(), ForkSet{}) << text;
      EXPECT_FALSE(add_codex_fork("x")) << text;
      // The refused add must leave the damaged text byte for byte as it was written.
      EXPECT_EQ(tovix::test::read_file(path), text) << "a damaged file is never overwritten";
    }
  }
}

TEST(CodexForks, AddCreatesGrowsAndLeavesAKnownIdAlone) {
  CodexHome home;
  const auto path = home.tovix() / kCodexForksFile;
  ASSERT_TRUE(add_codex_fork("one"));
  EXPECT_EQ(tovix::test::read_file(path), R"(["one"])");
  // Masking with perms::all keeps only the permission bits, so the file must be exactly owner read
  // and write, with no group or other bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(add_codex_fork("two"));
  const std::string before = tovix::test::read_file(path);
  EXPECT_EQ(json::Value::parse(before).size(), 2u);
  // A serialized array with no space anywhere shows the writer emits compact JSON.
  EXPECT_EQ(before.find(' '), std::string::npos) << "compact";
  // Setting the time to 1000 ms before re-adding a known id lets the next checks prove no write
  // happened: both the text and the time must stay unchanged.
  fixture::set_mtime(path, 1'000);
  ASSERT_TRUE(add_codex_fork("one"));
  EXPECT_EQ(tovix::test::read_file(path), before);
  EXPECT_EQ(platform::file_mtime(path)->to_ms(), 1'000) << "not rewritten";
}

// Four threads add ten distinct ids each, so 40 ids at the end shows that no add lost another's id
// between reading and rewriting the file.
TEST(CodexForks, ConcurrentAddsKeepEveryId) {
  CodexHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(add_codex_fork("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(codex_fork_ids().size(), 40u);
}

}  // namespace
}  // namespace tovix::codex
