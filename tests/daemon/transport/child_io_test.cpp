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

// Only the end is kept, however much the child writes: the error text at its
// end survives, and the kept part starts at a whole character.
TEST(CollectStderr, KeepsTheEndOfWhatTheChildWrote) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t size;  // of the collected text
    std::string tail;  // what it ends with
  };
  const Case cases[] = {
      {"a short error", "printf 'warming up\\nError: no model\\n' >&2", 27, "warming up\nError: no model\n"},
      // 200,000 bytes of two-byte characters and 13 more: the last 64 KiB
      // would start inside a character, which is left out.
      {"a flood of two-byte characters", "yes é | tr -d '\\n' | head -c 200000 >&2; printf '\\nError: end!\\n' >&2",
       transport::kStderrTailBytes - 1, "é\nError: end!\n"},
      // Whole lines of 18 bytes, then the error.
      {"32 MiB of lines", "yes 'noise noise noise' | head -c 33554430 >&2; printf 'Error: the last words\\n' >&2",
       transport::kStderrTailBytes, "noise\nError: the last words\n"},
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
    EXPECT_EQ(text.size(), c.size);
    EXPECT_TRUE(text.ends_with(c.tail)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 64));
    EXPECT_TRUE(util::is_valid_utf8(text));
  }
}

}  // namespace
