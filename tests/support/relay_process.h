#pragma once
// The relay server program on 127.0.0.1, started by a test with the test
// certificate authority's server certificate. Header-only because it needs the
// daemon library's process spawner; only tests that define TOVIX_RELAY_BIN use it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace tovix::test {

class RelayProcess {
 public:
  // Starts the relay on 127.0.0.1 (any port, or `port`) and waits for its
  // "listening on" line; ok() is false when it did not come.
  explicit RelayProcess(unsigned short port = 0) {
    const auto& tls = relay_tls_files();
    platform::Command cmd = child_command(TOVIX_RELAY_BIN);
    cmd.args({"--listen", "127.0.0.1:" + std::to_string(port), "--cert", tls.cert, "--key", tls.key});
    cmd.stdin_mode(platform::Stdio::null)
        .stdout_mode(platform::Stdio::pipe)
        .stderr_mode(platform::Stdio::inherit)
        .kill_on_drop(true);
    auto child = spawn_child(cmd);
    if (!child) return;
    child_.emplace(std::move(*child));
    out_fd_ = child_->take_stdout().release();
    std::string seen;
    const std::string prefix = "listening on 127.0.0.1:";
    bool ok = read_until(
        out_fd_, seen, [](const std::string& s) { return s.find('\n') != std::string::npos; },
        std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (ok && seen.starts_with(prefix)) port_ = static_cast<unsigned short>(std::stoi(seen.substr(prefix.size())));
  }
  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool ok() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  void stop() {
    if (child_) {
      child_->signal(SIGTERM);
      auto status = child_->wait_for(std::chrono::seconds(10));
      if (!status || !*status) child_->kill();
      child_.reset();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

 private:
  std::optional<platform::Child> child_;
  int out_fd_ = -1;
  unsigned short port_ = 0;
};

// One relay for the whole test program, started on first use.
inline RelayProcess& shared_test_relay() {
  static RelayProcess relay;
  return relay;
}

// `cmd` with the shared relay as its only relay (TOVIX_RELAYS) and the test
// certificate authority trusted, so that `tovix run` reaches its relay at once.
inline platform::Command with_test_relay(platform::Command cmd) {
  auto& relay = shared_test_relay();
  EXPECT_TRUE(relay.ok()) << "the test relay did not start";
  cmd.env("TOVIX_RELAYS", relay.url()).env("SSL_CERT_FILE", relay_tls_files().ca);
  return cmd;
}

}  // namespace tovix::test
