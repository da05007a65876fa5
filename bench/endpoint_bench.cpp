// Peer-to-peer endpoint on loopback: handshake time, one small request on an
// open connection, and a 16 MiB reply; the last two also through a relay
// server on 127.0.0.1 (argument 1), next to the direct path (argument 0).
// Baselines measured in the same rounds: a UDP ping-pong and a TCP copy of
// 16 MiB between two threads, with plain sockets.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "endpoint/endpoint.h"
#include "relayd/server.h"
#include "rounds.h"
#include "support/relay_tls.h"

namespace {

namespace asio = boost::asio;
using namespace tovix::endpoint;

// The protocol name the server endpoint accepts and the client asks for on every connect; the
// client endpoint itself lists none.
constexpr const char* kAlpn = "tovix/2";

// Returns 32 bytes, each equal to b. The server gets seed(1) and the client seed(2), so the two
// endpoints never share a secret key.
std::array<uint8_t, 32> seed(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

// Serves one stream. It reads the whole request, up to 1 MiB. "size:N" gets N bytes of 'x' back,
// and any other request is echoed as it is. The send side is finished only if the write succeeded,
// so the client's read_to_end sees the end only after a full reply.
asio::awaitable<void> answer(std::shared_ptr<BiStream> bi) {
  auto req = co_await bi->recv.read_to_end(1 << 20);
  if (!req) co_return;
  std::string reply = req->starts_with("size:") ? std::string(std::stoul(req->substr(5)), 'x') : *req;
  if (co_await bi->send.write_all(std::move(reply))) (void)bi->send.finish();
}

// Accepts one incoming connection, then starts an answer coroutine for each bidirectional stream
// the peer opens. It stops when accept_bi fails, which happens once the connection is gone.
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

// Accept loop of the server endpoint. Each incoming connection is copied into a shared_ptr so that
// it outlives this loop's iteration inside its own detached coroutine.
asio::awaitable<void> serve(std::shared_ptr<Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await ep->accept())
    asio::co_spawn(ex, serve_conn(std::make_shared<Incoming>(*in)), asio::detached);
}

const tovix::test::RelayTlsFiles& tls() { return tovix::test::relay_tls_files(); }

// A server and a client endpoint, driven by two threads: on 127.0.0.1, or
// meeting only through a relay server (an IPv6 server and an IPv4 client
// have no direct path). The relay runs on a thread of its own, as the
// separate program does by default.
struct Loopback {
  // ctx runs both endpoints and relay_ctx runs only the relay. The work guards keep every run()
  // call from returning while a context is idle, until the destructor resets them.
  asio::io_context ctx, relay_ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> relay_work{relay_ctx.get_executor()};
  std::vector<std::thread> threads;
  Endpoint server, client;
  EndpointAddr addr;
  tovix::relayd::Server relay;
  bool through_relay;

  explicit Loopback(bool via_relay = false) : through_relay(via_relay) {
    EndpointConfig sc;
    sc.secret_key = seed(1);
    sc.alpns = {kAlpn};
    sc.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    if (through_relay) {
      tovix::relayd::ServerOptions ro;
      ro.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
      ro.cert_file = tls().cert;
      ro.key_file = tls().key;
      // The relay's and the links' default limits: what a user gets.
      relay = *tovix::relayd::Server::start(relay_ctx.get_executor(), ro);
      std::string url = "https://127.0.0.1:" + std::to_string(relay.local_endpoint().port()) + "/";
      sc.relays = {{url, std::nullopt}};
      sc.relay_options.ca_file = tls().ca;
      sc.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0);
      addr.relay_url = url;
    }
    // The client starts from the server's config, keeping the relay settings, but has its own key,
    // accepts no protocols and is bound to IPv4.
    EndpointConfig cc = sc;
    cc.secret_key = seed(2);
    cc.alpns.clear();
    cc.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server = *Endpoint::bind(ctx.get_executor(), sc);
    client = *Endpoint::bind(ctx.get_executor(), cc);
    addr.id = server.id();
    // Only the direct case gives the client the server's socket address.
    if (!through_relay) addr.direct.push_back(server.local_address());
    asio::co_spawn(ctx, serve(std::make_shared<Endpoint>(server)), asio::detached);
    // Two threads run ctx, so endpoint work goes on while a benchmark thread waits in block().
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    for (int i = 0; through_relay && i < 1; ++i) threads.emplace_back([this] { relay_ctx.run(); });
    // The server must be at its relay before a client can find it there.
    for (int i = 0; through_relay && i < 1000 && !server.home_relay(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Teardown order: the client, then the server, then the relay are closed on ctx, and the caller
  // waits for that. Only after this are the handles replaced and the guards released, so the
  // threads are still there to run the close before run() returns and they are joined.
  ~Loopback() {
    auto close_all = [this]() -> asio::awaitable<void> {
      co_await client.close();
      co_await server.close();
      if (through_relay) {
        relay.stop();
        co_await relay.stopped();
      }
    };
    asio::co_spawn(ctx, std::move(close_all), asio::use_future).get();
    server = Endpoint();
    client = Endpoint();
    work.reset();
    relay_work.reset();
    for (auto& t : threads) t.join();
  }

  // Runs a coroutine on ctx and blocks the calling thread until its result is ready. This is how
  // the synchronous benchmark loops drive the asynchronous endpoints.
  template <class T>
  T block(asio::awaitable<T> a) {
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

// One request on a new stream of an open connection. finish() ends the send side, which lets the
// server's read_to_end return. The reply limit of 32 MiB leaves room for the 16 MiB reply.
asio::awaitable<std::expected<std::string, Error>> request(Connection c, std::shared_ptr<std::string> req) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(*req); !w) co_return std::unexpected(w.error());
  (void)bi->send.finish();
  co_return co_await bi->recv.read_to_end(32 << 20);
}

// Each iteration is a full connect, direct only, and the connection is closed right away with code
// 0.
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

// Argument 1 selects the relay path. The connection is opened before the loop, so iterations time
// only the stream round trip.
void BM_SmallRequest(benchmark::State& state) {
  Loopback lb(state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "relay" : "direct");
  auto conn = lb.block(lb.client.connect(lb.addr, kAlpn));
  if (!conn) {
    state.SkipWithError(conn.error().text.c_str());
    return;
  }
  // It doesn't start with "size:", so the server echoes it back.
  auto req = std::make_shared<std::string>("echo:{\"cmd\":\"list_projects\"}");
  for (auto _ : state) {
    auto r = lb.block(request(*conn, req));
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
  }
}
BENCHMARK(BM_SmallRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Reply16MiB(benchmark::State& state) {
  Loopback lb(state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "relay" : "direct");
  auto conn = lb.block(lb.client.connect(lb.addr, kAlpn));
  if (!conn) {
    state.SkipWithError(conn.error().text.c_str());
    return;
  }
  // 16 << 20 = 16,777,216 bytes, asked for as "size:16777216".
  constexpr size_t kSize = 16 << 20;
  auto req = std::make_shared<std::string>("size:" + std::to_string(kSize));
  for (auto _ : state) {
    auto r = lb.block(request(*conn, req));
    // A reply of the wrong length stops the benchmark just as an error does.
    if (!r || r->size() != kSize) {
      state.SkipWithError(r ? "short reply" : r.error().text.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Reply16MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- baselines: plain sockets between two threads ---------------------------

// A socket bound to 127.0.0.1 on any port, and that port.
int loopback_socket(int type, uint16_t* port) {
  // Port 0 lets the kernel pick a free port, and getsockname then reads the port it chose.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("can't bind a loopback socket");
  *port = ntohs(a.sin_port);
  return fd;
}

// For the UDP sockets, connect fixes the peer, so plain send and recv work without addresses.
void connect_to(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("can't connect a loopback socket");
}

// One small datagram there and back: what a request costs at the least.
void BM_UdpPingPong(benchmark::State& state) {
  uint16_t pa = 0, pb = 0;
  int a = loopback_socket(SOCK_DGRAM, &pa), b = loopback_socket(SOCK_DGRAM, &pb);
  connect_to(a, pb);
  connect_to(b, pa);
  // Echo thread: it returns each datagram until it gets one starting with 'q' or recv fails.
  std::thread echo([b] {
    char buf[256];
    for (;;) {
      auto n = ::recv(b, buf, sizeof buf, 0);
      if (n <= 0 || buf[0] == 'q') break;
      (void)::send(b, buf, static_cast<size_t>(n), 0);
    }
  });
  std::string msg(40, 'x');
  char buf[256];
  for (auto _ : state) {
    (void)::send(a, msg.data(), msg.size(), 0);
    (void)::recv(a, buf, sizeof buf, 0);
  }
  (void)::send(a, "q", 1, 0);
  echo.join();
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_UdpPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 16 MiB through one TCP connection, the reader acknowledging the end: the
// most a loopback copy does.
void BM_TcpCopy16MiB(benchmark::State& state) {
  constexpr size_t kSize = 16 << 20;
  uint16_t port = 0;
  int listener = loopback_socket(SOCK_STREAM, &port);
  ::listen(listener, 1);
  int w = ::socket(AF_INET, SOCK_STREAM, 0);
  connect_to(w, port);
  int r = ::accept(listener, nullptr, nullptr);
  // Reader thread: it counts the bytes it receives and sends one 'k' after each full 16 MiB,
  // carrying any extra bytes into the next count.
  std::thread reader([r] {
    std::vector<char> buf(256 << 10);
    size_t got = 0;
    for (;;) {
      auto n = ::recv(r, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got >= kSize) {
        got -= kSize;
        (void)::send(r, "k", 1, 0);
      }
    }
  });
  std::string chunk(256 << 10, 'x');
  for (auto _ : state) {
    // send may take less than the whole chunk, so the loop advances by what was accepted. The last
    // chunk is cut to the bytes still owed.
    for (size_t sent = 0; sent < kSize;) {
      auto n = ::send(w, chunk.data(), std::min(chunk.size(), kSize - sent), 0);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
    // Waiting for the reader's 'k' makes each iteration last until all 16 MiB have arrived, not
    // just until they are buffered.
    char k;
    (void)::recv(w, &k, 1, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  ::shutdown(w, SHUT_RDWR);
  reader.join();
  ::close(w);
  ::close(r);
  ::close(listener);
}
BENCHMARK(BM_TcpCopy16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using tovix::bench::Comparison;
  // Each comparison pairs a benchmark's result with a baseline and a target given as text. The
  // bool is true only on the two 16 MiB rows, the ones that set bytes processed.
  return tovix::bench::run_rounds(
      argc, argv,
      {
          Comparison{"small request, direct", "BM_SmallRequest/0", "BM_UdpPingPong", false, "≤ 5×"},
          Comparison{"small request, relayed", "BM_SmallRequest/1", "BM_SmallRequest/0", false,
                     "≤ 1.5× direct"},
          Comparison{"16 MiB reply, direct", "BM_Reply16MiB/0", "BM_TcpCopy16MiB", true, "≥ 0.15×"},
          Comparison{"16 MiB reply, relayed", "BM_Reply16MiB/1", "BM_Reply16MiB/0", true,
                     "≥ 0.5× direct"},
      });
}
