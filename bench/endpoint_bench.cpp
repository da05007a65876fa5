// Peer-to-peer endpoint on loopback: handshake time, one small request on an
// open connection, and a 16 MiB reply.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "endpoint/endpoint.h"

namespace {

namespace asio = boost::asio;
using namespace tovix::endpoint;

constexpr const char* kAlpn = "tovix/2";

std::array<uint8_t, 32> seed(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

asio::awaitable<void> answer(std::shared_ptr<BiStream> bi) {
  auto req = co_await bi->recv.read_to_end(1 << 20);
  if (!req) co_return;
  std::string reply = req->starts_with("size:") ? std::string(std::stoul(req->substr(5)), 'x') : *req;
  if (co_await bi->send.write_all(reply)) (void)bi->send.finish();
}

asio::awaitable<void> serve_conn(std::shared_ptr<Incoming> in) {
  auto conn = co_await in->accept();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, answer(std::make_shared<BiStream>(std::move(*bi))), asio::detached);
  }
}

asio::awaitable<void> serve(std::shared_ptr<Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await ep->accept())
    asio::co_spawn(ex, serve_conn(std::make_shared<Incoming>(*in)), asio::detached);
}

// A server and a client endpoint on 127.0.0.1, driven by two threads.
struct Loopback {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  Endpoint server, client;
  EndpointAddr addr;

  Loopback() {
    EndpointConfig sc;
    sc.secret_key = seed(1);
    sc.alpns = {kAlpn};
    sc.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    EndpointConfig cc = sc;
    cc.secret_key = seed(2);
    cc.alpns.clear();
    server = *Endpoint::bind(ctx.get_executor(), sc);
    client = *Endpoint::bind(ctx.get_executor(), cc);
    addr.id = server.id();
    addr.direct.push_back(server.local_address());
    asio::co_spawn(ctx, serve(std::make_shared<Endpoint>(server)), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Loopback() {
    auto close_all = [this]() -> asio::awaitable<void> {
      co_await client.close();
      co_await server.close();
    };
    asio::co_spawn(ctx, std::move(close_all), asio::use_future).get();
    server = Endpoint();
    client = Endpoint();
    work.reset();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

asio::awaitable<std::expected<std::string, Error>> request(Connection c, std::shared_ptr<std::string> req) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(*req); !w) co_return std::unexpected(w.error());
  (void)bi->send.finish();
  co_return co_await bi->recv.read_to_end(32 << 20);
}

void BM_Handshake(benchmark::State& state) {
  Loopback lb;
  for (auto _ : state) {
    auto conn = lb.block(lb.client.connect(lb.addr, kAlpn));
    if (!conn) {
      state.SkipWithError(conn.error().text.c_str());
      break;
    }
    conn->close(0, "");
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SmallRequest(benchmark::State& state) {
  Loopback lb;
  auto conn = lb.block(lb.client.connect(lb.addr, kAlpn));
  if (!conn) {
    state.SkipWithError(conn.error().text.c_str());
    return;
  }
  auto req = std::make_shared<std::string>("echo:{\"cmd\":\"list_projects\"}");
  for (auto _ : state) {
    auto r = lb.block(request(*conn, req));
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
  }
}
BENCHMARK(BM_SmallRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Reply16MiB(benchmark::State& state) {
  Loopback lb;
  auto conn = lb.block(lb.client.connect(lb.addr, kAlpn));
  if (!conn) {
    state.SkipWithError(conn.error().text.c_str());
    return;
  }
  constexpr size_t kSize = 16 << 20;
  auto req = std::make_shared<std::string>("size:" + std::to_string(kSize));
  for (auto _ : state) {
    auto r = lb.block(request(*conn, req));
    if (!r || r->size() != kSize) {
      state.SkipWithError(r ? "short reply" : r.error().text.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Reply16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
