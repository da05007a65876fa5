// A child's standard error as a turn collects it.
#include "transport/child_io.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "util/text.h"

namespace {

using namespace tovix;

runtime::Task<std::string> collect_from(platform::UniqueFd fd) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await transport::collect_stderr(transport::Descriptor(executor, fd.release()));
}

// Both ends are kept, however much the child writes: the first error line
// (a stack trace may follow it) and the last words.
TEST(CollectStderr, KeepsTheBeginningAndTheEndOfWhatTheChildWrote) {
  struct Case {
    const char* name;
    const char* script;
    std::string head;  // what the collected text starts with
    std::string tail;  // and ends with
  };
  const Case cases[] = {
      {"a short error", "printf 'warming up\\nError: no model\\n' >&2", "warming up\nError: no model\n",
       "warming up\nError: no model\n"},
      // Whole lines of 18 bytes between the two errors.
      {"32 MiB of lines",
       "printf 'Error: Not logged in\\n' >&2; yes 'noise noise noise' | head -c 33554430 >&2;"
       " printf 'Error: the last words\\n' >&2",
       "Error: Not logged in\nnoise noise noise\n", "noise\nError: the last words\n"},
  };
  runtime::Runtime rt{runtime::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Command command("/bin/sh");
    command.args({"-c", c.script}).stdin_mode(platform::Stdio::null).stderr_mode(platform::Stdio::pipe);
    auto child = platform::spawn(command);
    ASSERT_TRUE(child);
    const std::string text = rt.block_on(collect_from(child->take_stderr()));
    (void)child->wait();
    EXPECT_LE(text.size(), 2 * transport::kStderrEndBytes + 1);
    EXPECT_TRUE(text.starts_with(c.head)) << text.substr(0, 64);
    EXPECT_TRUE(text.ends_with(c.tail)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 64));
    EXPECT_TRUE(util::is_valid_utf8(text));
  }
}

// Where an end holds no line feed, its edge is cut between characters: the
// head's end and the tail's start fall inside three-byte characters, whether
// the bytes come in one piece (the last cut-back on the last read) or in
// short pieces.
TEST(CollectStderr, NoCharacterIsCutAtEitherEdge) {
  std::string written = "ab";
  while (written.size() < 200'000) written += "€";
  const std::size_t end = transport::kStderrEndBytes;
  // Without the cuts the head would end 2 bytes into a character, and the
  // tail start at its last byte.
  ASSERT_EQ((end - 2) % 3, 2u);
  ASSERT_EQ((written.size() - end - 2) % 3, 2u);
  for (std::size_t piece : {written.size(), std::size_t{7}, std::size_t{8192}}) {
    SCOPED_TRACE(piece);
    transport::StderrKeeper keeper;
    for (std::size_t at = 0; at < written.size(); at += piece) {
      keeper.append(std::string_view(written).substr(at, piece));
    }
    const std::string text = std::move(keeper).take();
    EXPECT_TRUE(util::is_valid_utf8(text));
    // The head loses the 2 bytes of its cut character, the tail the 1 byte of
    // its own; a line end joins them.
    EXPECT_EQ(text.size(), (end - 2) + 1 + (end - 1));
    EXPECT_TRUE(text.starts_with("ab€"));
    EXPECT_EQ(text.substr(end - 2, 4), "\n€");
    EXPECT_TRUE(text.ends_with("€€"));
  }
  // Up to twice the kept end, nothing is left out or joined.
  transport::StderrKeeper whole;
  whole.append(std::string_view(written).substr(0, 2 * end));
  EXPECT_EQ(std::move(whole).take(), written.substr(0, 2 * end));
}

}  // namespace
