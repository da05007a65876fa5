/*
 * Tests load_transcript_cached, which keeps parsed transcripts so that a later load can read only
 * the bytes appended since the last one. The fixture clears the shared cache before and after each
 * test. cached_long_chat loads a 1,000-turn chat and then rewrites "reply 990" in place, so a load
 * that still reports the old text shows the cache was reused instead of the file being reread. The
 * cases cover appended and half-written lines, changes that force a full read, eviction,
 * concurrent loads, and empty or missing files.
 */
#include "claude/cache.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "builder.h"

namespace tovix::claude {
namespace {

using namespace claude::fixture;

// Binary append mode adds the text at the end with no newline translation.
void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Rewrites bytes in place (same length, same file): a full read sees the change,
// an incremental one doesn't, since it never rereads what it has.
void overwrite(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  // Equal lengths keep the offsets of all later bytes unchanged; an ASSERT here only leaves this
  // helper, not the test.
  ASSERT_EQ(from.size(), to.size());
  std::string content = tovix::test::read_file(path);
  const auto at = content.find(from);
  ASSERT_NE(at, std::string::npos);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  // Only the first occurrence is rewritten, at the offset found in the full read above.
  file.seekp(static_cast<std::streamoff>(at));
  file << to;
}

bool has_text(const ClaudeHistory& h, const std::string& text) {
  for (const auto& m : h.messages) {
    if (m.text == text) return true;
  }
  return false;
}

ClaudeHistory load(const std::filesystem::path& path) {
  auto h = load_transcript_cached(path);
  // The error text is streamed only on failure; an empty history is returned so the calling test
  // can carry on to its other checks.
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
  return h ? std::move(*h) : ClaudeHistory{};
}

class TranscriptCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives a single test, so it is emptied first to keep earlier loads of the same
    // path from leaking in.
    clear_transcript_cache();
    path_ = dir_.path() / "chat.jsonl";
  }
  void TearDown() override { clear_transcript_cache(); }

  // A 1,000-turn chat, read once into the cache, then "reply 990" rewritten.
  void cached_long_chat() {
    tovix::test::write_file(path_, lines(chat_of(1'000)));
    ASSERT_TRUE(has_text(load(path_), "reply 990"));
    overwrite(path_, "reply 990", "REPLY 990");
  }
  // The unchanged text can survive only if the rewritten bytes were never read again.
  bool was_incremental(const ClaudeHistory& h) { return has_text(h, "reply 990"); }

  tovix::test::TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(TranscriptCache, AppendedLineIsReadAloneAndTheOldestAreTrimmed) {
  cached_long_chat();
  append(path_, lines({user("u1000", "a999", "one more")}));
  auto h = load(path_);
  EXPECT_TRUE(was_incremental(h));
  EXPECT_EQ(h.messages.back().id, "u1000:0");
  EXPECT_FALSE(h.finished);
  // truncated reports that older messages were dropped from the history.
  EXPECT_TRUE(h.truncated);
  // Trimmed back to 200 messages over at least two turns.
  EXPECT_EQ(h.messages.size(), 200u);
  // u0 through u1000 make 2,001 messages; keeping the last 200 starts at index 1,801, which is
  // a900 (a_i sits at index 2i+1).
  EXPECT_EQ(h.messages.front().id, "a900:0");

  append(path_, lines({assistant("a1000", "u1000", Value::array({text_block("sure")}))}));
  h = load(path_);
  EXPECT_TRUE(was_incremental(h));
  EXPECT_EQ(h.messages.back().text, "sure");
  // Once an assistant reply with the default end_turn stop is the last entry, the chat counts as
  // finished.
  EXPECT_TRUE(h.finished);

  clear_transcript_cache();
  // With the cache emptied, the full read sees the rewritten "REPLY 990".
  EXPECT_FALSE(was_incremental(load(path_)));
}

TEST_F(TranscriptCache, HalfWrittenLineWaitsForItsNewline) {
  cached_long_chat();
  const std::string line = lines({user("u1000", "a999", "one more")});
  // The first 20 bytes have no newline, so they are not parsed and the last message stays a999.
  append(path_, line.substr(0, 20));
  auto h = load(path_);
  EXPECT_TRUE(was_incremental(h));
  EXPECT_EQ(h.messages.back().id, "a999:0");
  append(path_, line.substr(20));
  h = load(path_);
  EXPECT_TRUE(was_incremental(h));
  EXPECT_EQ(h.messages.back().id, "u1000:0");
}

TEST_F(TranscriptCache, FullReadWhenTheFileIsNotJustAppendedTo) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"compaction appended",
       [](const auto& p) {
         // The compaction marker has a null parentUuid and links back only through
         // logicalParentUuid.
         Value boundary{{"type", "system"}, {"subtype", "compact_boundary"}, {"uuid", "b1"}, {"parentUuid", nullptr},
                        {"logicalParentUuid", "a999"}};
         append(p, lines({boundary}));
       }},
      {"replaced by another file",
       [](const auto& p) {
         // Written beside it and renamed over it, so it can't reuse the inode.
         auto other = p;
         other += ".new";
         tovix::test::write_file(other, tovix::test::read_file(p));
         // The rename replaces the original directory entry, even though the content is identical.
         std::filesystem::rename(other, p);
       }},
      {"truncated",
       [](const auto& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 10); }},
      {"rewound: a new branch from an older entry",
       [](const auto& p) { append(p, lines({user("x1", "a998", "again")})); }},
      {"complete last line without newline",
       [](const auto& p) { append(p, json::write(user("u1000", "a999", "no newline"))); }},
      {"more than 8 MiB appended", [](const auto& p) { append(p, std::string(9 << 20, ' ') + "\n"); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty cache with a freshly written and cached chat.
    clear_transcript_cache();
    cached_long_chat();
    c.change(path_);
    EXPECT_FALSE(was_incremental(load(path_))) << c.name;
  }
}

TEST_F(TranscriptCache, FileEndingInACompleteLineIsNotCached) {
  // The file ends in a complete line without a newline, which still loads as the last message.
  tovix::test::write_file(path_, lines(chat_of(1'000)) + json::write(user("u1000", "a999", "last")));
  EXPECT_EQ(load(path_).messages.back().id, "u1000:0");
  overwrite(path_, "reply 990", "REPLY 990");
  // The rewrite is seen, so the earlier load left nothing cached for this file.
  EXPECT_TRUE(has_text(load(path_), "REPLY 990"));
}

TEST_F(TranscriptCache, KeepsTheLastFourFiles) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(dir_.path() / ("c" + std::to_string(i) + ".jsonl"));
    tovix::test::write_file(paths.back(), lines(chat_of(20)));
    // Loads c0 through c4 in order, so c0 is the least recently loaded.
    load(paths.back());
  }
  // Every file is rewritten in place, so only a cached copy can still show "reply 5".
  for (const auto& p : paths) overwrite(p, "reply 5", "REPLY 5");
  EXPECT_TRUE(has_text(load(paths[4]), "reply 5"));  // still cached
  EXPECT_TRUE(has_text(load(paths[0]), "REPLY 5"));  // evicted: read in full
}

TEST_F(TranscriptCache, ConcurrentReadsOfOneFile) {
  tovix::test::write_file(path_, lines(chat_of(300)));
  load(path_);
  append(path_, lines({user("u300", "a299", "next")}));
  std::vector<std::thread> threads;
  std::vector<std::string> last(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own slot of last, so the threads share no written state.
    threads.emplace_back([&, i] {
      auto h = load_transcript_cached(path_);
      if (h) last[static_cast<std::size_t>(i)] = h->messages.back().id;
    });
  }
  for (auto& t : threads) t.join();
  // Every concurrent load sees the appended u300.
  for (const auto& id : last) EXPECT_EQ(id, "u300:0");
  EXPECT_EQ(load(path_).messages.back().id, "u300:0");
}

TEST_F(TranscriptCache, EmptyFileAndErrors) {
  tovix::test::write_file(path_, "");
  auto h = load(path_);
  EXPECT_TRUE(h.messages.empty());
  // With no earlier state, the second member of the result says whether the read can be cached.
  auto state = read_claude_transcript(path_, std::nullopt);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->second);  // nothing to cache
  // A missing file yields an error, not an empty history.
  EXPECT_FALSE(load_transcript_cached(dir_.path() / "missing.jsonl"));
}

}  // namespace
}  // namespace tovix::claude
