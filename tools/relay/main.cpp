// tovix-relay: the relay server that endpoints reach each other through when
// no direct path works.
#include "relayd/options.h"
#include "relayd/server.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

using namespace tovix;
namespace asio = boost::asio;

namespace {

runtime::Task<void> serve(relayd::Server server) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  std::cout << "stopping" << std::endl;
  server.stop();
  // Clients that don't answer the close are not waited for long.
  co_await runtime::with_timeout(server.stopped(), std::chrono::seconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = relayd::parse_command_line(args);
  if (!cmd) {
    std::cerr << "error: " << cmd.error() << "\n\n" << relayd::usage();
    return 2;
  }
  if (cmd->help) {
    std::cout << relayd::usage();
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  runtime::Runtime rt(runtime::Runtime::Options{.workers = cmd->threads, .blocking_threads = 1});
  auto server = relayd::Server::start(rt.executor(), cmd->options);
  if (!server) {
    std::cerr << "error: " << server.error() << "\n";
    return 1;
  }
  auto ep = server->local_endpoint();
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  std::cout << "listening on " << addr << ":" << ep.port() << std::endl;
  try {
    rt.block_on(serve(*server));
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
