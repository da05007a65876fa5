// tovix-relay: the relay server that endpoints reach each other through when
// no direct path works.
#include "relayd/options.h"
#include "relayd/server.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using namespace tovix;
namespace asio = boost::asio;

namespace {

runtime::Task<void> serve(relayd::Server server, asio::signal_set& signals) {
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
  // Signals and the stop, beside the serving threads. Set up before the first
  // client comes: clients may take every descriptor left.
  runtime::Runtime rt(runtime::Runtime::Options{.workers = 1, .blocking_threads = 1});
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  // Each serving thread runs an io_context of its own: the clients on it are
  // served without locks between them.
  std::vector<std::unique_ptr<asio::io_context>> lanes;
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < cmd->threads; ++i) {
    lanes.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(lanes.back()->get_executor());
  }
  auto server = relayd::Server::start(executors, cmd->options);
  if (!server) {
    std::cerr << "error: " << server.error() << "\n";
    return 1;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (auto& l : lanes) {
    work.emplace_back(l->get_executor());
    threads.emplace_back([&io = *l] { io.run(); });
  }
  auto join = [&] {
    work.clear();
    for (auto& l : lanes) l->stop();
    for (auto& t : threads) t.join();
  };
  auto ep = server->local_endpoint();
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  std::cout << "listening on " << addr << ":" << ep.port() << std::endl;
  int status = 0;
  try {
    rt.block_on(serve(*server, signals));
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    status = 1;
  }
  join();
  return status;
}
