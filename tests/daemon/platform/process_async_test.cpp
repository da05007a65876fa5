// The runtime's way of driving a child: its pipe ends and exit descriptor handed to
// the event loop instead of blocking threads.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>

#include "platform/process.h"

namespace asio = boost::asio;
using tovix::platform::Command;
using tovix::platform::spawn;
using tovix::platform::Stdio;

namespace {

TEST(ProcessAsync, PipesAndExitThroughTheEventLoop) {
  Command c("sh");
  // tr upper-cases stdin onto stdout, then the shell exits with 4 so a nonzero code can be seen
  // travelling through.
  c.args({"-c", "tr a-z A-Z; exit 4"}).stdin_mode(Stdio::pipe).stdout_mode(Stdio::pipe);
  auto child = spawn(c);
  ASSERT_TRUE(child);
  ASSERT_GE(child->exit_fd(), 0);

  asio::io_context io;
  asio::posix::stream_descriptor in(io, child->take_stdin().release());
  asio::posix::stream_descriptor out(io, child->take_stdout().release());
  // release hands the pipe ends to asio, which closes them. The exit descriptor is dup'ed instead,
  // leaving the one exit_fd returns with the child.
  asio::posix::stream_descriptor exited(io, ::dup(child->exit_fd()));

  // 200000 bytes is more than a pipe buffer holds, so writing and reading must interleave on the
  // loop. Closing `in` after the write gives tr its end of input.
  const std::string message(200000, 'q');
  asio::async_write(in, asio::buffer(message), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    in.close();
  });
  asio::streambuf got;
  bool eof = false;
  asio::async_read(out, got, [&](boost::system::error_code ec, std::size_t) {
    // An unbounded async_read into a streambuf completes only at end of stream, so eof is the
    // expected successful outcome.
    eof = ec == asio::error::eof;
  });
  std::optional<tovix::platform::ExitStatus> status;
  exited.async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code ec) {
    ASSERT_FALSE(ec);
    auto r = child->try_wait();
    ASSERT_TRUE(r && r->has_value());  // readable means ended: no blocking wait needed
    status = **r;
  });
  // Returns once all three handlers have run.
  io.run();

  EXPECT_TRUE(eof);
  std::string text(std::istreambuf_iterator<char>(&got), {});
  EXPECT_EQ(text, std::string(200000, 'Q'));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 4);
}

}  // namespace
