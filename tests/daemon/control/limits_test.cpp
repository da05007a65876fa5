// The control server under abuse: idle and slow connections time out, the
// number of connections is capped, and a request the parser can't take is
// answered instead of taking the connection down with it.
#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

#include "fixture.h"

namespace control_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection the test holds open and reads at its own pace.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until the server closes the connection; false when it is still open at
  // `limit`. What arrived is in received().
  bool closed_within(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

std::string status_request(bool close) {
  return "GET /status HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST_F(ServerFixture, IdleAndSlowConnectionsAreTimedOut) {
  limits_.header_time = 300ms;
  limits_.body_time = 300ms;
  start();
  Conn idle(port_);
  Conn slow_header(port_);
  slow_header.send("GET /status HTTP/1.1\r\nHost: x\r\n");
  Conn slow_body(port_);
  slow_body.send("POST /relay/automatic HTTP/1.1\r\nHost: x\r\n" + bearer() +
                 "\r\nContent-Length: 100\r\n\r\n{\"url\"");
  Conn kept(port_);
  kept.send(status_request(/*close=*/false));

  EXPECT_TRUE(idle.closed_within(10s));
  EXPECT_EQ(idle.received(), "");
  EXPECT_TRUE(slow_header.closed_within(10s));
  EXPECT_EQ(slow_header.received(), "");
  EXPECT_TRUE(slow_body.closed_within(10s));
  EXPECT_EQ(slow_body.received(), "");
  // A kept-alive connection is answered, then closed once it stays quiet.
  EXPECT_TRUE(kept.closed_within(10s));
  EXPECT_TRUE(kept.received().starts_with("HTTP/1.1 200")) << kept.received();
}

// Idle clients can't hold the API: at the cap, the connection that has waited
// longest without a complete request makes room for a new one.
TEST_F(ServerFixture, AtTheCapTheLongestIdleConnectionMakesRoom) {
  limits_.max_connections = 3;
  limits_.header_time = 600s;  // so that nothing here ends by its time limit
  start();
  Conn first(port_);
  Conn half(port_);
  half.send("GET /status HTTP/1.1\r\nHost: x\r\n");  // a request never completed counts as idle too
  Conn kept(port_);
  kept.send(status_request(/*close=*/false));
  // An answered kept-alive connection waits anew for its next request.
  std::string answer;
  for (int i = 0; i < 100 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
    kept.closed_within(100ms);
    answer = kept.received();
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  Conn fourth(port_);
  fourth.send(status_request(/*close=*/true));
  EXPECT_TRUE(fourth.closed_within(10s)) << "the new client wasn't answered within 10 s";
  EXPECT_TRUE(fourth.received().starts_with("HTTP/1.1 200")) << fourth.received();
  EXPECT_TRUE(first.closed_within(10s)) << "the longest idle connection wasn't closed within 10 s";
  EXPECT_EQ(first.received(), "");

  // Three hundred idle clients, then one that asks: it is answered.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Conn>(port_));
  Conn last(port_);
  last.send(status_request(/*close=*/true));
  EXPECT_TRUE(last.closed_within(30s)) << "a client behind 300 idle ones wasn't answered within 30 s";
  EXPECT_TRUE(last.received().starts_with("HTTP/1.1 200")) << last.received();
}

TEST_F(ServerFixture, ChunkedTrailerOverTheLimitIsAnswered400) {
  start();
  std::string req =
      "POST /relay/automatic HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bearer() +
      "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " + std::string(70000, 'x') +
      "\r\n\r\n";
  EXPECT_EQ(raw_request(port_, req).status, 400);
  // The server goes on serving.
  EXPECT_EQ(send("GET", "/status").status, 200);
}

}  // namespace
}  // namespace control_test
