#pragma once
// An in-process control server on 127.0.0.1 with stub services, a raw HTTP client
// for byte-exact requests, and a temporary home folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/server.h"
#include "control/services.h"
#include "runtime/runtime.h"
#include "support/files.h"

namespace control_test {

namespace asio = boost::asio;
using Json = nlohmann::json;
using tovix::control::ControlServices;
using tovix::control::ControlState;

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  Json body_json() const { return Json::parse(body); }
};

// Sends the bytes and reads the answer to the end of the connection.
inline RawResponse raw_request(std::uint16_t port, const std::string& bytes) {
  RawResponse r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return r;
  }
  // A server that never answers fails the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading a large body
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = all.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ADD_FAILURE() << "no answer: " << all;
    return r;
  }
  std::string head = all.substr(0, head_end);
  r.body = all.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  return r;
}

// A request with "Connection: close" and the given extra header lines.
inline std::string request_bytes(const std::string& method, const std::string& target,
                                 const std::vector<std::string>& header_lines,
                                 const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& h : header_lines) out += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n" + body;
  return out;
}

inline std::string bearer() { return std::string("Authorization: Bearer ") + kToken; }

using tovix::test::PathGuard;

// A temporary folder that is TOVIX_HOME for the object's life.
class TempHome {
 public:
  TempHome() : dir_("tovix-ctl", "/tmp"), env_("TOVIX_HOME", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  tovix::test::TempDir dir_;
  tovix::test::EnvGuard env_;
};

// A server with the given state operations, on its own runtime. The process-wide
// services table is reset to the stand-ins around each test.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tovix::control::set_control_services(tovix::control::default_control_services());
    state_.token = kToken;
    state_.local_checks = [this] {
      ++checks_runs;
      return Json{{"agents", Json::array()}, {"claude", "2.0.1"}};
    };
    state_.relay_status = [] { return tovix::control::RelayStatus::Connecting; };
    state_.recheck_agents = [this](bool user) { recheck_calls.push_back(user); };
  }

  void TearDown() override {
    runtime_.reset();
    tovix::control::set_control_services(tovix::control::default_control_services());
  }

  // Starts the server with the state as set up (tests may change state_ first).
  std::uint16_t start() {
    runtime_ = std::make_unique<tovix::runtime::Runtime>(
        tovix::runtime::Runtime::Options{.workers = 2, .blocking_threads = 2});
    asio::ip::tcp::acceptor acceptor(runtime_->executor(),
                                     {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    auto router = tovix::control::control_router(std::make_shared<const ControlState>(state_));
    asio::co_spawn(runtime_->executor(),
                   tovix::control::serve_control(std::move(acceptor), router, limits_),
                   asio::detached);
    return port_;
  }

  RawResponse send(const std::string& method, const std::string& target,
                   std::vector<std::string> header_lines = {bearer()}, const std::string& body = "") {
    if (!runtime_) start();
    return raw_request(port_, request_bytes(method, target, header_lines, body));
  }

  TempHome home_;  // the state modules read and write here, never in the user's home
  ControlState state_;
  tovix::control::ControlLimits limits_;
  std::atomic<int> checks_runs{0};
  std::vector<bool> recheck_calls;
  std::unique_ptr<tovix::runtime::Runtime> runtime_;
  std::uint16_t port_ = 0;
};

}  // namespace control_test
