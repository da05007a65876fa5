/*
 * Exercises the QUIC endpoint end to end over loopback: endpoints with fixed seed keys connect,
 * exchange streams and close. A small server made of four nested coroutines accepts every incoming
 * connection and bidirectional stream. It answers the text requests size:N, echo:X and stall.
 * request opens a stream, sends and finishes it, and reads the whole reply. Most tests run their
 * body through run on a fresh io_context whose run() returns only when no work is left, so bodies
 * close both endpoints before returning. Latch lets coroutines on one thread signal each other,
 * and connect_both returns both ends of one new connection.
 */
#include "endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>

namespace tovix::endpoint {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// ASSERT_* expands to a plain return, which a coroutine can't use, so this records the failure and
// ends the coroutine with co_return.
#define CO_ASSERT(cond)                            \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "failed: " << #cond;          \
    co_return;                                     \
  }

constexpr const char* kAlpn = "tovix/2";

std::array<uint8_t, 32> seed(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

// The handshake and idle timeouts are filled in here, and tests may overwrite them afterwards, as
// NoAnswerTimesOut does.
EndpointConfig config(uint8_t key, std::vector<std::string> alpns = {}) {
  EndpointConfig c;
  c.secret_key = seed(key);
  c.alpns = std::move(alpns);
  // Port 0 lets the system choose a free port so that endpoints never collide; addr_of reads the
  // real port back.
  c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Generous limits: the tests run under sanitizers on busy machines.
  c.timeouts.handshake = std::chrono::seconds(20);
  c.timeouts.idle = std::chrono::seconds(30);
  return c;
}

// Builds the address a peer dials: this endpoint's id plus its bound local address as the only
// direct entry.
EndpointAddr addr_of(const Endpoint& e) {
  EndpointAddr a;
  a.id = e.id();
  a.direct.push_back(e.local_address());
  return a;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The filler varies with position, so a shifted, cut or reordered reply no longer matches. The i
  // / 251 term shifts the letters every 251 bytes, breaking the 26-byte period. For i = 3: (21 +
  // 0) % 26 = 21, which gives 'v'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Serves every connection: a request "size:N" gets N pattern bytes back,
// "echo:X" gets X back, "stall" is never answered.
awaitable<void> serve_stream(std::shared_ptr<BiStream> stream) {
  auto& bi = *stream;
  // The request is read until the client finishes its send side, capped at 1 MiB; if the read
  // fails, the stream is dropped unanswered.
  auto req = co_await bi.recv.read_to_end(1 << 20);
  if (!req) co_return;
  std::string reply;
  // size:1000 gives pattern(1000). A request that matches neither prefix leaves reply empty, so
  // the client gets an empty finished stream.
  if (req->starts_with("size:")) reply = pattern(std::stoul(req->substr(5)));
  if (req->starts_with("echo:")) reply = req->substr(5);
  if (*req == "stall") {
    // For stall, the server waits until the peer stops the stream and returns without writing or
    // finishing.
    co_await bi.send.stopped();
    co_return;
  }
  // A failed write leaves the stream unfinished. After a successful write, finish marks the end
  // that the client's read_to_end waits for.
  if (!(co_await bi.send.write_all(reply))) co_return;
  (void)bi.send.finish();
}

using Seen = std::function<void(Connection)>;

// Accepts one incoming connection and hands it to the seen callback if one is set. It then serves
// each stream in its own detached coroutine until accept_bi returns an error.
awaitable<void> serve_connection(std::shared_ptr<Incoming> in, std::shared_ptr<Seen> seen) {
  auto conn = co_await in->accept();
  if (!conn) co_return;
  if (*seen) (*seen)(*conn);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    // The stream goes into a shared_ptr that the detached coroutine holds, so it outlives this
    // loop iteration.
    auto stream = std::make_shared<BiStream>(std::move(*bi));
    asio::co_spawn(ex, serve_stream(stream), asio::detached);
  }
}

awaitable<void> serve_loop(std::shared_ptr<Endpoint> ep, std::shared_ptr<Seen> seen) {
  auto ex = co_await asio::this_coro::executor;
  // accept yields an empty result once the server endpoint is closed, and that ends the loop.
  while (auto in = co_await ep->accept()) {
    auto incoming = std::make_shared<Incoming>(*in);
    asio::co_spawn(ex, serve_connection(incoming, seen), asio::detached);
  }
}

// The endpoint and the callback are copied into shared_ptrs because the detached coroutines
// outlive this call and the caller's locals.
void serve(asio::any_io_executor ex, const Endpoint& ep, Seen seen = {}) {
  auto e = std::make_shared<Endpoint>(ep);
  auto s = std::make_shared<Seen>(std::move(seen));
  asio::co_spawn(ex, serve_loop(e, s), asio::detached);
}

// Test coroutines take references only: g++ 12 mishandles class prvalues
// passed by value to a coroutine.
awaitable<std::expected<std::string, Error>> request(Connection& c, const std::string& req,
                                                     size_t limit = 32 << 20) {
  // Opens a stream, sends the whole request and finishes the send side so the server's read_to_end
  // can complete. It then reads the reply up to limit bytes, and the first error from any step is
  // returned.
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(req); !w) co_return std::unexpected(w.error());
  if (auto f = bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return co_await bi->recv.read_to_end(limit);
}

// Runs one test body on a fresh io_context; everything it starts must end
// when its endpoints close.
void run(std::function<awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::any_io_executor ex = ctx.get_executor();
        co_await body(ex);
        // done stays false when the body never completes, for instance when it waits on something
        // left behind after ctx.run() ran out of work. An early CO_ASSERT return still reaches
        // this line.
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrowing makes an exception escape ctx.run() and fail the test.
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  EXPECT_TRUE(done);
}

// A one-shot signal between test coroutines on one thread.
class Latch {
 public:
  // The timer expires at time_point::max(), so a wait only ends when set() cancels it.
  explicit Latch(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    // cancel wakes only the waits already pending; later waits see set_ and skip the timer.
    timer_.cancel();
  }
  // The loop re-checks set_ after every wake, so a wait started after set() returns at once.
  // redirect_error puts the operation_aborted of the cancel into ec instead of throwing.
  awaitable<void> wait() {
    boost::system::error_code ec;
    while (!set_) co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

struct Pair {
  Endpoint server;
  Endpoint client;
};

Pair make_pair(asio::any_io_executor ex) {
  // Only the server is configured with kAlpn; the client, seed 2, has no ALPN list.
  auto s = Endpoint::bind(ex, config(1, {kAlpn}));
  auto c = Endpoint::bind(ex, config(2));
  // ASSERT can't be used in a function that returns a value, so a failed bind is only recorded.
  EXPECT_TRUE(s && c);
  return {*s, *c};
}

// Both ends of one new connection from `client` to `server`.
struct Ends {
  std::expected<Connection, Error> client_side;
  std::optional<Connection> server_side;
};

awaitable<Ends> connect_both(asio::any_io_executor ex, Endpoint& server, Endpoint& client) {
  // Shared: the accepting coroutine may outlive a failed connect.
  struct Accepted {
    std::optional<Connection> conn;
    Latch done;
  };
  // The latch is set whether or not the server's accept succeeds.
  auto accepted = std::make_shared<Accepted>(std::nullopt, Latch(ex));
  asio::co_spawn(
      ex,
      [&server, accepted]() -> awaitable<void> {
        auto in = co_await server.accept();
        if (in)
          if (auto c = co_await in->accept()) accepted->conn = *c;
        accepted->done.set();
      },
      asio::detached);
  auto conn = co_await client.connect(addr_of(server), kAlpn);
  // The wait happens only after a successful connect; after a failed connect, the accepting
  // coroutine is left pending and not awaited.
  if (conn) co_await accepted->done.wait();
  co_return Ends{std::move(conn), accepted->conn};
}

TEST(Endpoint, HandshakeProvesBothIdentities) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    EXPECT_EQ(server.id(), key_to_id(public_key_of(seed(1))));
    std::optional<Connection> server_side;
    // The callback keeps the server's view of the connection. A full request round-trip below
    // makes sure it has run before remote_id is checked.
    serve(ex, server, [&](Connection c) { server_side = c; });

    auto conn = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(conn->remote_id(), server.id());
    EXPECT_EQ(conn->alpn(), kAlpn);
    EXPECT_FALSE(conn->close_reason());

    auto reply = co_await request(*conn, "echo:hello");
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(*reply, "hello");
    CO_ASSERT(server_side.has_value());
    EXPECT_EQ(server_side->remote_id(), client.id());

    auto paths = conn->paths();
    // Only a direct address was given, so exactly one direct path, to the server's bound address,
    // must exist and be selected.
    CO_ASSERT(paths.size() == 1);
    EXPECT_EQ(conn->selected_path(), paths[0].id);
    EXPECT_EQ(paths[0].kind, PathKind::direct);
    EXPECT_EQ(paths[0].direct, server.local_address());
    EXPECT_TRUE(conn->rtt().has_value());

    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, ConnectFailuresAreClear) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    serve(ex, server);

    // The peer's key is not the pinned one.
    EndpointAddr other{key_to_id(public_key_of(seed(9))), {}, {}};
    other.direct.push_back(server.local_address());
    auto wrong = co_await client.connect(other, kAlpn);
    CO_ASSERT(!wrong.has_value());
    EXPECT_EQ(wrong.error().code, ErrorCode::wrong_key) << wrong.error().text;

    auto alpn = co_await client.connect(addr_of(server), "other/1");
    CO_ASSERT(!alpn.has_value());
    EXPECT_EQ(alpn.error().code, ErrorCode::alpn_refused) << alpn.error().text;

    // An id string that isn't a key fails with invalid_argument rather than with a handshake
    // error.
    EndpointAddr not_a_key{"not-a-key", {}, {}};
    not_a_key.direct.push_back(server.local_address());
    auto bad = co_await client.connect(not_a_key, kAlpn);
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().code, ErrorCode::invalid_argument);

    // After the refusals the same endpoints still connect.
    auto ok = co_await client.connect(addr_of(server), kAlpn);
    // The earlier refusals must not leave the client unable to connect to the same server.
    EXPECT_TRUE(ok.has_value());

    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, BindFailureIsReported) {
  asio::io_context ctx;
  auto first = Endpoint::bind(ctx.get_executor(), config(1, {kAlpn}));
  ASSERT_TRUE(first.has_value());
  auto cfg = config(2);
  cfg.bind_address = first->local_address();  // already taken
  auto second = Endpoint::bind(ctx.get_executor(), cfg);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, ErrorCode::bind_failed);
  EXPECT_FALSE(second.error().text.empty());
  *first = Endpoint();
  ctx.run();
}

TEST(Endpoint, NoAnswerTimesOut) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    // A socket that never answers.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto cfg = config(2);
    // A short handshake timeout keeps the test quick. The socket never replies, so connect must
    // end with timed_out.
    cfg.timeouts.handshake = std::chrono::milliseconds(300);
    auto client = Endpoint::bind(ex, cfg);
    CO_ASSERT(client.has_value());
    EndpointAddr nobody{key_to_id(public_key_of(seed(1))), {}, {}};
    nobody.direct.push_back(silent.local_endpoint());
    auto r = co_await client->connect(nobody, kAlpn);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::timed_out) << r.error().text;
    co_await client->close();
  });
}

TEST(Endpoint, ManyConcurrentStreamsOnOneConnection) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    serve(ex, server);
    auto conn = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(conn.has_value());

    // More than the peer's initial stream allowance, so closed streams must
    // be replaced by new credit.
    constexpr int kStreams = 300;
    int ok = 0, finished = 0;
    Latch all_done(ex);
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            // Each stream sends its label plus i * 37 pattern bytes, up to 299 * 37 = 11063, so
            // replies that get mixed up between streams no longer match.
            auto want = "stream " + std::to_string(i) + pattern(static_cast<size_t>(i * 37));
            auto reply = co_await request(*conn, "echo:" + want);
            if (reply && *reply == want) ++ok;
            // finished counts every stream, matched or not, so the latch is always set; only ok
            // shows success.
            if (++finished == kStreams) all_done.set();
          },
          asio::detached);
    }
    co_await all_done.wait();
    EXPECT_EQ(ok, kStreams);
    co_await client.close();
    co_await server.close();
  });
}

struct LimitCase {
  size_t size, limit;
  bool fits;
};
// A reply exactly at the limit fits, one byte over is refused, an empty reply fits a zero limit,
// and 200000 bytes against a 64 KiB limit is refused.
constexpr LimitCase kLimitCases[] = {
    {1000, 1000, true}, {1001, 1000, false}, {0, 0, true}, {200000, 65536, false}};

TEST(Endpoint, LargeReplyAndReadLimits) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    serve(ex, server);
    auto conn = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(conn.has_value());

    constexpr size_t k16MiB = 16 << 20;
    // The limit equals the reply size, 16 MiB, so an exact fit must succeed; the default limit is
    // 32 MiB.
    auto big = co_await request(*conn, "size:" + std::to_string(k16MiB), k16MiB);
    CO_ASSERT(big.has_value());
    EXPECT_EQ(big->size(), k16MiB);
    EXPECT_TRUE(*big == pattern(k16MiB));

    for (const auto& c : kLimitCases) {
      auto r = co_await request(*conn, "size:" + std::to_string(c.size), c.limit);
      EXPECT_EQ(r.has_value(), c.fits) << c.size << " / " << c.limit;
      if (!r) {
        EXPECT_EQ(r.error().code, ErrorCode::too_long);
      }
    }
    // A refused reply leaves the connection usable.
    auto after = co_await request(*conn, "echo:still here");
    EXPECT_EQ(after.value_or(""), "still here");

    // Streamed answers arrive chunk by chunk.
    auto bi = co_await conn->open_bi();
    CO_ASSERT(bi.has_value());
    CO_ASSERT((co_await bi->send.write_all("size:300000")).has_value());
    CO_ASSERT(bi->send.finish().has_value());
    size_t total = 0;
    int chunks = 0;
    for (;;) {
      auto chunk = co_await bi->recv.read_chunk(4096);
      CO_ASSERT(chunk.has_value());
      // A value holding an empty optional marks the end of the stream; each chunk is at most the
      // 4096 bytes asked for.
      if (!*chunk) break;
      EXPECT_LE((*chunk)->size(), 4096u);
      total += (*chunk)->size();
      ++chunks;
    }
    EXPECT_EQ(total, 300000u);
    // 300000 / 4096 is 73 in integer division, the count of full 4096-byte chunks, so fewer chunks
    // would mean oversized ones.
    EXPECT_GE(chunks, 300000 / 4096);

    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, ApplicationCloseReachesThePeer) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    std::optional<Connection> server_side;
    serve(ex, server, [&](Connection c) { server_side = c; });
    auto conn = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(conn.has_value());
    CO_ASSERT((co_await request(*conn, "echo:x")).has_value());
    CO_ASSERT(server_side.has_value());

    // The server closes with code 1 and reason unpaired. The client must see these as a peer
    // application close, and the server must record its own close as local.
    server_side->close(1, "unpaired");
    auto why = co_await conn->closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::peer_application);
    EXPECT_EQ(why.code, 1u);
    EXPECT_EQ(why.reason, "unpaired");
    EXPECT_TRUE(conn->close_reason().has_value());
    auto local = server_side->close_reason();
    CO_ASSERT(local.has_value());
    EXPECT_EQ(local->kind, CloseReason::Kind::local);

    // Work on a closed connection fails with the reason.
    auto bi = co_await conn->open_bi();
    CO_ASSERT(!bi.has_value());
    EXPECT_EQ(bi.error().code, ErrorCode::connection_closed);
    // The error text must carry the peer's reason string.
    EXPECT_NE(bi.error().text.find("unpaired"), std::string::npos) << bi.error().text;

    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, PeerStoppingTheStreamIsSeen) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    std::optional<uint64_t> stop_code;
    std::optional<ErrorCode> write_error;
    Latch seen(ex);
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto in = co_await server.accept();
          if (!in) co_return;
          auto conn = co_await in->accept();
          if (!conn) co_return;
          auto bi = co_await conn->accept_bi();
          if (!bi) co_return;
          (void)co_await bi->recv.read_to_end(100);
          // Keep streaming until the reader goes away.
          for (;;) {
            // The loop writes until a write fails, which must happen after the client stops its
            // receiving side; the failure code is then stream_stopped.
            auto w = co_await bi->send.write_all(pattern(1000));
            if (!w) {
              write_error = w.error().code;
              break;
            }
          }
          // stopped() yields the code the peer used to stop the stream, which is 5 here.
          stop_code = co_await bi->send.stopped();
          seen.set();
        },
        asio::detached);

    auto conn = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(conn.has_value());
    auto bi = co_await conn->open_bi();
    CO_ASSERT(bi.has_value());
    CO_ASSERT((co_await bi->send.write_all("watch")).has_value());
    CO_ASSERT(bi->send.finish().has_value());
    // A finished stream takes no more data and can't be finished twice.
    auto late = co_await bi->send.write_all("more");
    CO_ASSERT(!late.has_value());
    EXPECT_EQ(late.error().code, ErrorCode::stream_closed);
    EXPECT_FALSE(bi->send.finish().has_value());
    auto first = co_await bi->recv.read_chunk();
    CO_ASSERT(first.has_value() && first->has_value());
    // Stopping the receiving side after the first chunk asks the server to stop sending, with code
    // 5.
    bi->recv.stop(5);

    co_await seen.wait();
    EXPECT_EQ(write_error, ErrorCode::stream_stopped);
    EXPECT_EQ(stop_code, std::optional<uint64_t>(5));
    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, ClosingEndsAcceptAndConnections) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    std::optional<Connection> server_side;
    bool accept_ended = false;
    Latch ended(ex);
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto in = co_await server.accept();
          if (in) {
            auto c = co_await in->accept();
            if (c) server_side = *c;
          }
          // The second accept stays waiting until the server closes, and must then return nothing.
          auto next = co_await server.accept();
          accept_ended = !next.has_value();
          ended.set();
        },
        asio::detached);
    auto conn = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(conn.has_value());
    CO_ASSERT((co_await conn->open_bi()).has_value());

    co_await server.close();
    EXPECT_TRUE(server.is_closed());
    co_await ended.wait();
    EXPECT_TRUE(accept_ended);
    // accept on an endpoint that is already closed must also return nothing.
    EXPECT_FALSE(co_await server.accept());

    // The client hears an application close with code 0.
    auto why = co_await conn->closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::peer_application);
    EXPECT_EQ(why.code, 0u);

    co_await client.close();
  });
}

TEST(Endpoint, DroppingTheLastHandleClosesTheConnection) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);
    std::optional<Connection> server_side;
    Latch accepted(ex);
    serve(ex, server, [&](Connection c) {
      server_side = c;
      accepted.set();
    });
    std::optional<Connection> conn;
    {
      // c lives only in this block, so afterwards conn is the only client-side Connection handle.
      auto c = co_await client.connect(addr_of(server), kAlpn);
      CO_ASSERT(c.has_value());
      conn = *c;
    }
    co_await accepted.wait();
    CO_ASSERT(server_side.has_value());
    // A stream keeps the connection open after the handle is gone.
    auto bi = co_await conn->open_bi();
    CO_ASSERT(bi.has_value());
    conn.reset();
    CO_ASSERT((co_await bi->send.write_all("echo:still open")).has_value());
    CO_ASSERT(bi->send.finish().has_value());
    EXPECT_EQ((co_await bi->recv.read_to_end(100)).value_or(""), "still open");
    EXPECT_FALSE(server_side->close_reason());

    bi = std::unexpected(Error{});  // drops both halves
    // With both stream halves gone, no client handle is left, and the server must see an
    // application close with code 0.
    auto why = co_await server_side->closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::peer_application);
    EXPECT_EQ(why.code, 0u);
    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, CancelledWaitsLeaveNothingBroken) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto [server, client] = make_pair(ex);

    // A connect abandoned by its caller's deadline.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EndpointAddr nobody{key_to_id(public_key_of(seed(1))), {}, {}};
    nobody.direct.push_back(silent.local_endpoint());
    asio::steady_timer deadline(ex, std::chrono::milliseconds(100));
    // The || operator cancels whichever side loses. Index 1 means the deadline won and the connect
    // attempt was abandoned.
    auto raced = co_await (client.connect(nobody, kAlpn) || deadline.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);

    auto [conn, server_side] = co_await connect_both(ex, server, client);
    CO_ASSERT(conn.has_value());
    CO_ASSERT(server_side.has_value());

    // An accept_bi that timed out must not swallow the next stream.
    asio::steady_timer short_wait(ex, std::chrono::milliseconds(50));
    auto idle = co_await (server_side->accept_bi() || short_wait.async_wait(use_awaitable));
    EXPECT_EQ(idle.index(), 1u);
    auto bi = co_await conn->open_bi();
    CO_ASSERT(bi.has_value());
    CO_ASSERT((co_await bi->send.write_all("ping")).has_value());
    CO_ASSERT(bi->send.finish().has_value());
    // The cancelled accept_bi above must not have consumed this stream, so a fresh accept_bi must
    // get it.
    auto theirs = co_await server_side->accept_bi();
    CO_ASSERT(theirs.has_value());
    EXPECT_EQ((co_await theirs->recv.read_to_end(100)).value_or(""), "ping");

    // Both endpoints still close completely, abandoned attempt included.
    co_await client.close();
    co_await server.close();
  });
}

awaitable<void> sleep_for(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(use_awaitable);
}

TEST(Endpoint, IncomingLimitsHoldUntilTheServerRaisesThem) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto sc = config(1, {kAlpn});
    // With 2 as the first value, a third open_bi must wait. The other two values are small
    // windows, 16 << 10 = 16 KiB and 32 << 10 = 32 KiB.
    sc.incoming_limits = ConnectionLimits{2, 16 << 10, 32 << 10};
    auto server = *Endpoint::bind(ex, sc);
    auto client = *Endpoint::bind(ex, config(2));
    auto [conn, server_side] = co_await connect_both(ex, server, client);
    CO_ASSERT(conn.has_value());
    CO_ASSERT(server_side.has_value());

    // Nobody on the server reads: two streams, and a small window each.
    auto a = co_await conn->open_bi();
    auto b = co_await conn->open_bi();
    CO_ASSERT(a && b);
    auto wait = [&](std::chrono::milliseconds d) { return sleep_for(ex, d); };
    // The third open_bi must still be waiting when the 300 ms timer wins, which gives index 1.
    auto third = co_await (conn->open_bi() || wait(std::chrono::milliseconds(300)));
    EXPECT_EQ(third.index(), 1u) << "a third stream opened";
    // write_all returns once at most 1 MiB waits for acknowledgement.
    std::string big((1 << 20) + (200 << 10), 'x');
    // (1 << 20) + (200 << 10) = 1253376 bytes, which is more than 1 MiB plus the small window, so
    // the write must not finish within 300 ms.
    auto ahead = co_await (a->send.write_all(std::move(big)) || wait(std::chrono::milliseconds(300)));
    EXPECT_EQ(ahead.index(), 1u) << "more than the window was taken";

    // Raised: the open stream's window widens and more streams open.
    server_side->raise_limits();
    server_side->raise_limits();  // a second time changes nothing
    // After the raise, both the pending stream and a new stream must go through within 10 s, which
    // gives index 0 for each.
    auto taken = co_await (a->send.write_all("") || wait(std::chrono::seconds(10)));
    EXPECT_EQ(taken.index(), 0u);
    auto more = co_await (conn->open_bi() || wait(std::chrono::seconds(10)));
    EXPECT_EQ(more.index(), 0u);

    co_await client.close();
    co_await server.close();
  });
}

TEST(Endpoint, ServesFromSeveralThreads) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  // Four threads run one io_context, so endpoint work and test coroutines may run in parallel. The
  // work guard stops run() from returning while the test thread is still setting up.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  {
    auto [server, client] = make_pair(ctx.get_executor());
    serve(ctx.get_executor(), server);
    auto connect = [&]() -> awaitable<std::expected<Connection, Error>> {
      co_return co_await client.connect(addr_of(server), kAlpn);
    };
    // use_future lets the test thread block on the result while the pool runs the coroutine.
    auto conn = asio::co_spawn(ctx, std::move(connect), asio::use_future).get();
    ASSERT_TRUE(conn.has_value()) << conn.error().text;

    std::vector<std::future<bool>> results;
    for (int i = 0; i < 64; ++i) {
      auto one = [&, i]() -> awaitable<bool> {
        // Every eighth request asks for 2 MiB and the rest for i * 101 bytes; for example, i = 5
        // asks for 505.
        size_t size = i % 8 == 0 ? (2 << 20) : static_cast<size_t>(i * 101);
        auto r = co_await request(*conn, "size:" + std::to_string(size));
        co_return r && *r == pattern(size);
      };
      results.push_back(asio::co_spawn(ctx, std::move(one), asio::use_future));
    }
    int ok = 0;
    for (auto& f : results) ok += f.get() ? 1 : 0;
    EXPECT_EQ(ok, 64);

    auto close_both = [&]() -> awaitable<void> {
      co_await client.close();
      co_await server.close();
    };
    // Both endpoints are closed inside the context, and the test waits for that before they go out
    // of scope.
    asio::co_spawn(ctx, std::move(close_both), asio::use_future).get();
  }
  // Releasing the guard lets each run() return once the remaining work ends, so the joins can
  // finish.
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tovix::endpoint
