#pragma once
// A push relay stand-in (push_relay.py) on 127.0.0.1, speaking HTTPS with the
// test certificate authority's server certificate (or plain HTTP), recording
// each request; and the phone's side of a sealed notification. Header-only
// because it needs the daemon library's process spawner.
//
// curl trusts the test authority through CURL_CA_BUNDLE (Debian's curl names
// its own bundle and ignores SSL_CERT_FILE).
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"
#include "util/encoding.h"

namespace tovix::test {

class PushRelayStandIn {
 public:
  explicit PushRelayStandIn(bool tls = true) {
    const auto script = std::filesystem::path(TOVIX_TEST_SUPPORT) / "push_relay.py";
    platform::Command cmd = child_command(kPython3);
    cmd.args({script.string(), (dir_.path() / "posts").string(), (dir_.path() / "status").string()});
    if (tls) cmd.args({relay_tls_files().cert, relay_tls_files().key});
    // The stand-in ends when this end of its standard input closes.
    cmd.stdin_mode(platform::Stdio::pipe)
        .stdout_mode(platform::Stdio::pipe)
        .stderr_mode(platform::Stdio::inherit)
        .kill_on_drop(true);
    auto child = spawn_child(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout().release();
    std::string seen;
    if (read_until(out_, seen, [](const std::string& s) { return s.find('\n') != std::string::npos; },
                   std::chrono::steady_clock::now() + std::chrono::seconds(20)) &&
        seen.starts_with("port ")) {
      port_ = std::stoi(seen.substr(5));
    }
    EXPECT_NE(port_, 0) << "the push relay stand-in did not start";
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  ~PushRelayStandIn() {
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  PushRelayStandIn(const PushRelayStandIn&) = delete;
  PushRelayStandIn& operator=(const PushRelayStandIn&) = delete;

  // The base URL to put in TOVIX_PUSH_RELAY.
  const std::string& url() const { return url_; }
  // The status of every later answer.
  void answer_with(int status) { write_file(dir_.path() / "status", std::to_string(status)); }

  // The requests so far: {"method", "path", "contentType", "body"}.
  std::vector<nlohmann::json> posts() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "posts", ec)) return out;
    const std::string text = read_file(dir_.path() / "posts");
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  // Waits (at most `limit`) until at least `count` requests came; the requests.
  std::vector<nlohmann::json> wait_for_posts(std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = posts();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      ::usleep(5000);
      seen = posts();
    }
    return seen;
  }

 private:
  TempDir dir_{"tovix-push-relay"};
  std::optional<platform::Child> child_;
  platform::UniqueFd in_;
  int out_ = -1;
  int port_ = 0;
  std::string url_;
};

// What the phone reads from a sealed notification: base64 of a 12-byte nonce
// and the ChaCha20-Poly1305 ciphertext with its tag, opened with the key
// whose base64 text the phone registered. None when it doesn't open.
inline std::optional<nlohmann::json> open_sealed(const std::string& push_key_text, const std::string& sealed) {
  auto key = util::base64_decode(push_key_text);
  auto bytes = util::base64_decode(sealed);
  if (!key || key->size() != 32 || !bytes || bytes->size() < 12 + 16 || sodium_init() < 0) return std::nullopt;
  std::string plain(bytes->size() - 12 - 16, '\0');
  unsigned long long length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                bytes->data() + 12, bytes->size() - 12, nullptr, 0, bytes->data(),
                                                key->data()) != 0) {
    return std::nullopt;
  }
  plain.resize(length);
  auto parsed = nlohmann::json::parse(plain, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace tovix::test
