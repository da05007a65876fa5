/*
 * Tests the remote client against a small in-process server built on the same endpoint library.
 * Server binds on loopback, accepts connections and streams on its own runtime, verifies each
 * envelope against its own id and picks a reply by the envelope's command. The tests check that
 * calls are signed and share one cached connection, and how replies are limited, split into lines
 * or turned into errors. A client must be given a Mac through set_mac (client_for does this)
 * before calling; otherwise every call fails with "Not paired with a Mac." Stream tests hand over
 * a Recorder and wait on it for lines and the close.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/envelope.h"
#include "lib/pairing.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tovix::client {
namespace {

using asio::awaitable;
using endpoint::BiStream;
using endpoint::Connection;

// A device key of 64 hex characters, the form RemoteClient::create accepts; "abc" in the Errors
// test is refused.
constexpr const char* kPhoneKey = "0101010101010101010101010101010101010101010101010101010101010101";

// A 32-byte key with every byte set to b; the server always uses seed(9), so its id is the same in
// every test.
std::array<uint8_t, 32> seed(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

// A small Mac: verifies each envelope and answers by command.
struct Server {
  runtime::Runtime rt{runtime::Runtime::Options{1, 2}};
  endpoint::Endpoint ep;
  // Incremented on the runtime's threads and read by the test thread, hence atomics.
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::mutex mutex;
  // Guarded by mutex; a failed verification is recorded here and gets no reply, so a wrongly
  // signed call leaves this list non-empty.
  std::vector<std::string> verify_errors;

  Server() {
    endpoint::EndpointConfig c;
    c.secret_key = seed(9);
    c.alpns = {std::string(kAlpn)};
    // Port 0 lets the system choose; options_for reads the chosen address back through
    // ep.local_address().
    c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.timeouts.handshake = std::chrono::seconds(20);
    ep = *endpoint::Endpoint::bind(rt.executor(), c);
    runtime::spawn(rt.executor(), accept_loop(this));
  }
  // The endpoint is closed before shutdown so the pending accept in accept_loop returns empty and
  // that coroutine ends.
  ~Server() {
    rt.block_on(close_endpoint(ep));
    rt.shutdown();
  }
  static awaitable<void> close_endpoint(endpoint::Endpoint ep) { co_await ep.close(); }

  std::string id() const { return ep.id(); }

  static awaitable<void> accept_loop(Server* s) {
    for (;;) {
      auto in = co_await s->ep.accept();
      // An empty accept means the endpoint is closed, which ends the loop.
      if (!in) co_return;
      auto conn = co_await in->accept();
      // A failed handshake skips that peer but keeps accepting.
      if (!conn) continue;
      ++s->connections;
      runtime::spawn(s->rt.executor(), serve_conn(s, *conn));
    }
  }

  static awaitable<void> serve_conn(Server* s, Connection c) {
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      // The stream is shared so the spawned coroutine keeps it alive while this loop moves on to
      // the next accept_bi.
      auto shared = std::make_shared<BiStream>(std::move(*bi));
      runtime::spawn(s->rt.executor(), serve_stream(s, c, shared));
    }
  }

  static awaitable<void> serve_stream(Server* s, Connection c, std::shared_ptr<BiStream> bi) {
    // Reads the whole request, up to 1 << 20 bytes, before parsing.
    auto req = co_await bi->recv.read_to_end(1 << 20);
    if (!req) co_return;
    ++s->requests;
    auto env = core::Envelope::parse(*req);
    if (!env) co_return;
    // Checked against this server's own id, so an envelope meant for another Mac fails here.
    auto ok = env->verify(s->id());
    if (!ok) {
      std::lock_guard lk(s->mutex);
      s->verify_errors.push_back(ok.error().display());
      co_return;
    }
    const std::string& cmd = env->cmd;
    std::string reply;
    // big_exact is exactly kReplyLimit bytes and big_over one more, to test the limit's edge;
    // "lines" mixes CRLF, a whitespace-only line and an empty line, and ends without a newline.
    if (cmd == "hello") reply = "{\"b\":1,\"a\":[1,2]}\n";
    else if (cmd == "big_exact") reply = std::string(kReplyLimit, 'x');
    else if (cmd == "big_over") reply = std::string(kReplyLimit + 1, 'x');
    else if (cmd == "not_utf8") reply = "\xff\xfe";
    else if (cmd == "lines") reply = "one\r\n \t\xc2\xa0\n\ntwo\nlast";
    else if (cmd == "bad_line") reply = "fine\n\xff\nnever\n";
    else if (cmd == "long_line") reply = "fine\n" + std::string(kReplyLimit + 1, 'x') + "\nnever\n";
    else if (cmd == "pair") {
      // The pairing code picks the reply: "refuse" gives an error object, "named" gives macName,
      // "array" gives a non-object, and any other code gives two JSON objects on two lines.
      auto code = ok->args.code.value_or("");
      if (code == "refuse") reply = "{\"error\":\"That code has expired.\"}";
      else if (code == "named") reply = "{\"macName\":\"Studio\"}";
      else if (code == "array") reply = "[1]";
      else reply = "{\"a\":1}\n{\"b\":2}";
    } else if (cmd == "drop") {
      // Closing the connection with code 7 makes the client see a network error and drop its
      // cached connection.
      c.close(7, "gone");
      co_return;
    } else if (cmd == "first_then_wait") {
      // Sends one line and then holds the stream open until the client stops it.
      auto w = co_await bi->send.write_all("first\n");
      (void)w;
      co_await bi->send.stopped();
      co_return;
    } else {  // never answers
      // Any other command, such as "stall", never answers, so the client's time limit decides the
      // outcome.
      co_await bi->send.stopped();
      co_return;
    }
    auto w = co_await bi->send.write_all(reply);
    if (!w) co_return;
    (void)bi->send.finish();
  }
};

// Both limits derive from one value: long_limit is twice short_limit, so a 3 s limit gives the
// long commands 6 s; connect and handshake stay at 20 s.
ClientOptions options_for(const Server& s, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ClientOptions o;
  o.short_limit = limit;
  o.long_limit = limit * 2;
  o.connect_limit = std::chrono::seconds(20);
  o.timeouts.handshake = std::chrono::seconds(20);
  // Only the server's loopback address is given, so the client connects directly.
  o.mac_addresses = {s.ep.local_address()};
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  return o;
}

std::shared_ptr<RemoteClient> client_for(const Server& s, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto c = RemoteClient::create(kPhoneKey, options_for(s, limit));
  EXPECT_TRUE(c.has_value());
  // No relay URL and no relay key, so the client knows only the server's id.
  EXPECT_TRUE((*c)->set_mac(s.id(), std::nullopt, std::nullopt).has_value());
  return *c;
}

// What the client returns in place of a reply once the time limit passes.
const std::string kSlow = R"({"code":"slow","error":"The Mac didn't answer in time."})";

TEST(Client, CallSignsAndReusesOneConnection) {
  Server s;
  auto c = client_for(s);
  EXPECT_EQ(c->call("hello", "").value(), "{\"b\":1,\"a\":[1,2]}\n");
  auto info = c->connection_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, "direct");
  EXPECT_TRUE(info->description.starts_with("direct 127.0.0.1:")) << info->description;
  EXPECT_EQ(c->call("hello", "{}").value(), "{\"b\":1,\"a\":[1,2]}\n");
  // Two calls and one connection: the first call's connection is cached and reused.
  EXPECT_EQ(s.connections.load(), 1);
  std::lock_guard lk(s.mutex);
  EXPECT_TRUE(s.verify_errors.empty());
}

TEST(Client, ConcurrentFirstCallsMakeOneConnection) {
  Server s;
  auto c = client_for(s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads race on the first call; the client must share a single connection among them.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (c->call("hello", "").has_value()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(s.connections.load(), 1);
}

TEST(Client, ReplyLimitAndUtf8) {
  Server s;
  auto c = client_for(s);
  EXPECT_EQ(c->call("big_exact", "").value().size(), kReplyLimit);
  auto over = c->call("big_over", "");
  ASSERT_FALSE(over);
  // One byte over kReplyLimit fails with this message, while exactly kReplyLimit succeeds.
  EXPECT_EQ(over.error(), RemoteError::Failed("The Mac's reply is too big."));
  auto bad = c->call("not_utf8", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_failed());
  // Neither closes the connection, so it stays cached.
  EXPECT_TRUE(c->connection_info());
  EXPECT_EQ(s.connections.load(), 1);
}

TEST(Client, SlowAnswerAfterConnectIsTooSlowJson) {
  Server s;
  // The limit covers the connection's handshake too: one that a loaded machine meets.
  auto c = client_for(s, std::chrono::seconds(3));
  // "stall" never answers; after the 3 s limit the call still succeeds, returning the slow JSON
  // rather than an error.
  EXPECT_EQ(c->call("stall", "").value(), kSlow);
  // The connection is still open and is reused.
  EXPECT_EQ(c->call("hello", "").value(), "{\"b\":1,\"a\":[1,2]}\n");
  EXPECT_EQ(s.connections.load(), 1);
}

TEST(Client, ClosedConnectionIsReplacedByTheNextRequest) {
  Server s;
  auto c = client_for(s);
  ASSERT_TRUE(c->call("hello", ""));
  // The server closes the connection, the call fails as a network error and the cache is cleared,
  // so the next call opens a second connection.
  auto dropped = c->call("drop", "");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is_network());
  EXPECT_FALSE(c->connection_info());
  EXPECT_TRUE(c->call("hello", ""));
  EXPECT_EQ(s.connections.load(), 2);
}

TEST(Client, Errors) {
  Server s;
  auto bad = RemoteClient::create("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RemoteError::Failed("bad device key"));

  auto c = RemoteClient::create(kPhoneKey, options_for(s));
  ASSERT_TRUE(c);
  auto r = (*c)->call("hello", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RemoteError::Failed("Not paired with a Mac."));
  // An unpaired call fails before any endpoint is bound.
  EXPECT_FALSE((*c)->inner()->bound_endpoint());  // nothing was bound

  EXPECT_EQ((*c)->set_mac("zz", std::nullopt, std::nullopt).error(), RemoteError::Failed("bad Mac key"));
  // A relay URL that doesn't parse is dropped with its key; an empty key is no key.
  ASSERT_TRUE((*c)->set_mac(s.id(), "not a url", "k"));
  auto m = (*c)->inner()->mac();
  EXPECT_FALSE(m->relay);
  EXPECT_FALSE(m->relay_key);
  ASSERT_TRUE((*c)->set_mac(s.id(), "https://relay.example", ""));
  m = (*c)->inner()->mac();
  EXPECT_EQ(m->relay, "https://relay.example");
  EXPECT_FALSE(m->relay_key);
}

TEST(Client, MacThatNeverAnswersIsUnreachable) {
  // A socket that swallows every packet stands in for a sleeping Mac.
  asio::io_context io;
  asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Server s;
  auto o = options_for(s, std::chrono::milliseconds(300));
  o.mac_addresses = {sink.local_endpoint()};
  auto c = RemoteClient::create(kPhoneKey, o);
  ASSERT_TRUE((*c)->set_mac(s.id(), std::nullopt, std::nullopt));
  auto r = (*c)->call("hello", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RemoteError::Network(
                           "Your Mac isn't reachable. Make sure it's awake and Tovix is running."));
}

TEST(Client, Deadlines) {
  Server s;
  auto c = client_for(s);
  auto& in = *c->inner();
  // The two watch commands get no deadline; names match exactly, so "Send_message", "watch_list2"
  // and "" fall back to short_limit.
  EXPECT_FALSE(in.deadline("watch_list"));
  EXPECT_FALSE(in.deadline("watch_session"));
  auto now = Clock::now();
  struct Case {
    const char* cmd;
    std::chrono::milliseconds limit;
  };
  for (auto [cmd, limit] : {Case{"send_message", in.options.long_limit}, Case{"new_session", in.options.long_limit},
                            Case{"Send_message", in.options.short_limit}, Case{"watch_list2", in.options.short_limit},
                            Case{"", in.options.short_limit}}) {
    auto d = in.deadline(cmd);
    ASSERT_TRUE(d) << cmd;
    // now was taken before deadline() ran, so the deadline is at least now + limit; the 5 s margin
    // allows for a slow machine.
    EXPECT_GE(*d, now + limit) << cmd;
    EXPECT_LT(*d, now + limit + std::chrono::seconds(5)) << cmd;
  }
}

TEST(Client, PathDescriptions) {
  using endpoint::PathInfo;
  using endpoint::PathKind;
  PathInfo direct{1, PathKind::direct, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 5), ""};
  PathInfo relay{2, PathKind::relay, {}, "https://r.example/"};
  using namespace std::chrono;
  // Path 1 is selected; 1,500,000,000 ns gives 1500 ms.
  auto d = describe_path({direct, relay}, 1, nanoseconds(1'500'000'000));
  EXPECT_EQ(d.text, "direct [::1]:5");
  EXPECT_EQ(d.rtt_ms, 1500u);
  // The relay path is selected and 999,999 ns rounds down to 0 ms.
  auto r = connection_kind(describe_path({direct, relay}, 2, nanoseconds(999'999)));
  EXPECT_EQ(r, (ConnectionInfo{"relay", "relay https://r.example/", 0}));
  EXPECT_EQ(connection_kind(describe_path({}, std::nullopt, std::nullopt)),
            (ConnectionInfo{"connecting", "no path", std::nullopt}));
  // A selected id (3) that is not in the list gives "no path".
  EXPECT_EQ(describe_path({direct}, 3, nanoseconds(1)).text, "no path");
}

TEST(Client, Pairing) {
  Server s;
  auto c = client_for(s);
  auto link = [&](std::string code) {
    core::PairingInfo p{s.id(), "Link name", code, std::nullopt, std::nullopt};
    return p.to_url();
  };
  // The Mac's macName wins over the link's name; the "array" reply falls back to the link's name.
  auto named = c->pair(link("named"), "CLI test client", std::nullopt);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->name, "Studio");
  EXPECT_EQ(named->mac, s.id());
  auto array = c->pair(link("array"), "n", std::nullopt);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->name, "Link name");
  EXPECT_EQ(c->pair(link("refuse"), "n", std::nullopt).error(), RemoteError::Failed("That code has expired."));
  // Two JSON objects on separate lines are not one answer, so pairing fails.
  auto two = c->pair(link("two"), "n", std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().is_failed());
  // A URL that is not a pairing link fails.
  EXPECT_FALSE(c->pair("https://example.com", "n", std::nullopt));
}

// Records what a stream delivers and lets the test wait for its end.
struct Recorder : StreamListener {
  // Guards both vectors; cv wakes waiters on every line and on every close.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::optional<std::string>> closes;

  void on_line(std::string line) override {
    std::lock_guard lk(m);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  void on_closed(std::optional<std::string> error) override {
    std::lock_guard lk(m);
    closes.push_back(std::move(error));
    cv.notify_all();
  }
  void wait_closed() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return !closes.empty(); });
  }
  void wait_lines(size_t n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return lines.size() >= n; });
  }
};

TEST(ClientStream, LinesAreSplitTrimmedAndBlankOnesDropped) {
  Server s;
  auto c = client_for(s);
  auto rec = std::make_shared<Recorder>();
  auto h = c->stream("lines", "", rec);
  rec->wait_closed();
  // CRLF is split, blank and whitespace-only lines are dropped and the last unterminated line is
  // kept.
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"one", "two", "last"}));
  EXPECT_EQ(rec->closes, (std::vector<std::optional<std::string>>{std::nullopt}));
  // Cancelling after the stream has ended must not report a second close.
  h->cancel();  // after the end: nothing more
  EXPECT_EQ(rec->closes.size(), 1u);
}

TEST(ClientStream, BadOrOverlongLineEndsWithError) {
  Server s;
  auto c = client_for(s);
  for (auto cmd : {"bad_line", "long_line"}) {
    auto rec = std::make_shared<Recorder>();
    auto h = c->stream(cmd, "", rec);
    rec->wait_closed();
    // "fine" is delivered first; the bad or overlong line then ends the stream with an error, so
    // "never" is not delivered.
    EXPECT_EQ(rec->lines, (std::vector<std::string>{"fine"})) << cmd;
    ASSERT_EQ(rec->closes.size(), 1u);
    EXPECT_TRUE(rec->closes[0].has_value()) << cmd;
    if (std::string_view(cmd) == "long_line") {
      EXPECT_EQ(rec->closes[0], "line too long");
    }
  }
}

TEST(ClientStream, NotPairedAndTimeout) {
  Server s;
  {
    auto c = RemoteClient::create(kPhoneKey, options_for(s));
    auto rec = std::make_shared<Recorder>();
    auto h = (*c)->stream("watch_list", "", rec);
    rec->wait_closed();
    EXPECT_TRUE(rec->lines.empty());
    EXPECT_EQ(rec->closes[0], "Not paired with a Mac.");
  }
  // The deadline covers the connection's handshake too: one that a loaded machine meets.
  auto c = client_for(s, std::chrono::seconds(3));
  auto rec = std::make_shared<Recorder>();
  auto h = c->stream("stall", "", rec);
  rec->wait_closed();
  // A stream that times out delivers the slow error as one JSON line and then closes without an
  // error.
  EXPECT_EQ(rec->lines, (std::vector<std::string>{
                            R"({"code":"slow","message":"The Mac didn't answer in time.","type":"error"})"}));
  EXPECT_EQ(rec->closes[0], std::nullopt);
}

TEST(ClientStream, FirstLineLiftsTheDeadlineAndCancelClosesOnce) {
  Server s;
  // A deadline the first line meets on a loaded machine.
  const auto deadline = std::chrono::seconds(3);
  auto c = client_for(s, deadline);
  auto rec = std::make_shared<Recorder>();
  auto h = c->stream("first_then_wait", "", rec);
  // Once the first line arrives the deadline no longer applies.
  rec->wait_lines(1);
  // Well past the deadline, the stream is still open: no timeout line.
  std::this_thread::sleep_for(deadline + std::chrono::milliseconds(500));
  {
    std::lock_guard lk(rec->m);
    EXPECT_EQ(rec->lines, (std::vector<std::string>{"first"}));
    EXPECT_TRUE(rec->closes.empty());
  }
  // Cancelling twice reports a single close, with no error.
  h->cancel();
  h->cancel();
  std::lock_guard lk(rec->m);
  EXPECT_EQ(rec->closes, (std::vector<std::optional<std::string>>{std::nullopt}));
}

}  // namespace
}  // namespace tovix::client
