// How long a line that an agent writes takes to reach the phone as an event:
// `tovix run` with a relay on 127.0.0.1 and a stand-in agent (`claude`, whose
// stream-json lines the daemon reads, `codex`, whose app-server notifications
// it reads, or `agy` and `cursor-agent`, whose turns run as one process per
// phone turn behind their hooks, the first one after the daemon's self-test),
// which writes 1,000 text pieces 2 ms apart, each stamped with the moment it
// was written (CLOCK_MONOTONIC); a phone on the same machine starts the chat
// and reads them.
// Beside it, in the same run, a plain UDP echo over loopback of a datagram the
// size of one event line: its round trip is the floor the daemon is measured
// against. Reported in microseconds as p50 and p99, and as ratios to the echo.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "platform/process.h"
#include "support/relay_tls.h"

namespace {

namespace fs = std::filesystem;
using namespace tovix;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kEvents = 1000;

// Reads `fd` onto `seen` until it holds `text`; false at its end or the deadline.
bool read_until(int fd, std::string& seen, std::string_view text, Clock::time_point deadline) {
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A child whose standard output is read as it comes; killed at the end.
struct Program {
  explicit Program(platform::Command command) {
    command.stdin_mode(platform::Stdio::null).stdout_mode(platform::Stdio::pipe).kill_on_drop(true);
    auto spawned = platform::spawn(command);
    if (!spawned) throw std::runtime_error("can't start " + command.program() + ": " + spawned.error().message);
    child.emplace(std::move(*spawned));
    out = child->take_stdout();
  }
  ~Program() {
    child->signal(SIGTERM);
    if (!child->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) child->kill();
  }
  void wait_for(std::string_view text) {
    if (!read_until(out.get(), seen, text, Clock::now() + std::chrono::seconds(30))) {
      throw std::runtime_error("no \"" + std::string(text) + "\" from " + child_name + ":\n" + seen);
    }
  }
  std::string child_name;
  std::optional<platform::Child> child;
  platform::UniqueFd out;
  std::string seen;
};

std::uint64_t percentile(std::vector<std::uint64_t> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Collects the latency of every stamped text event of one stream.
class Stamps : public client::StreamListener {
 public:
  void on_line(std::string line) override {
    const auto now = monotonic_ns();
    auto event = json::parse(line, nullptr, false);
    if (event.is_discarded()) return;
    std::lock_guard lock(mutex_);
    if (event.value("type", "") == "text") {
      const std::string text = event.value("text", "");
      if (text.starts_with("t=")) {
        latencies_us.push_back(static_cast<std::uint64_t>((now - std::stoll(text.substr(2))) / 1000));
        line_size = line.size();
      }
    }
    if (event.value("type", "") == "done" || event.value("type", "") == "error") last = line;
  }
  void on_closed(std::optional<std::string> error) override {
    std::lock_guard lock(mutex_);
    if (error) last = *error;
    closed = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return closed; });
  }

  std::vector<std::uint64_t> latencies_us;
  std::size_t line_size = 100;
  std::string last;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed = false;
};

// Round trips of a datagram of `size` bytes to an echo thread over loopback.
std::vector<std::uint64_t> udp_echo_us(std::size_t size, int count) {
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("udp echo: no loopback socket");
  }
  std::thread echo([server, count] {
    char buf[65536];
    for (int i = 0; i < count; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;
      ::sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  std::string payload(size, 'x');
  std::vector<char> back(size + 1);
  std::vector<std::uint64_t> out;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    ::send(client, payload.data(), payload.size(), 0);
    ::recv(client, back.data(), back.size(), 0);
    out.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the same pace as the agent's lines
  }
  echo.join();
  ::close(server);
  ::close(client);
  return out;
}

// The agent a run measures: its id, its stand-in program and the variables that name it.
struct AgentUnderTest {
  std::string id;
  std::string program;
  std::string program_env;
  std::string data_env;  // the agent's data folder, when it has one of its own
};

void BM_AgentLineToPhoneEvent(benchmark::State& state, const AgentUnderTest& agent) {
  const auto& tls = tovix::test::relay_tls_files();
  char tmpl[] = "/var/tmp/tovix-bench-turn-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = tmpl;
  const fs::path user = dir / "user", project = user / "project", home = dir / "tovix", bin = dir / "bin";
  fs::create_directories(project);
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::copy_file(fs::path(TOVIX_TEST_AGENTS) / agent.program, bin / agent.program);

  for (auto _ : state) {
    platform::Command relay_command(TOVIX_RELAY_BIN);
    relay_command.args({"--listen", "127.0.0.1:0", "--cert", tls.cert, "--key", tls.key});
    Program relay(relay_command);
    relay.child_name = "the relay";
    relay.wait_for("\n");
    const std::string prefix = "listening on 127.0.0.1:";
    const std::string relay_url = "https://127.0.0.1:" + std::to_string(std::stoi(relay.seen.substr(prefix.size()))) + "/";

    auto tovix = [&](std::vector<std::string> args) {
      platform::Command command(TOVIX_BIN);
      command.args(args).env("TOVIX_HOME", home.string()).env("HOME", user.string());
      command.env("SSL_CERT_FILE", tls.ca).env("TOVIX_RELAYS", relay_url);
      command.env(agent.program_env, (bin / agent.program).string());
      if (!agent.data_env.empty()) command.env(agent.data_env, (dir / "agent-data").string());
      return command;
    };
    Program daemon(tovix({"run"}));
    daemon.child_name = "tovix run";
    daemon.wait_for("Waiting for connections. Ctrl+C to stop.\n");
    {
      Program pairing(tovix({"client", "hello"}));  // pairs the test client once
      pairing.child_name = "tovix client hello";
      pairing.wait_for("}");
    }
    const auto client_file = json::parse(std::ifstream(home / "test-client.json"));
    setenv("SSL_CERT_FILE", tls.ca.c_str(), 1);
    auto phone = client::BlockingClient::create(client_file["secret"].get<std::string>(),
                                                client_file["mac"].get<std::string>(),
                                                client_file.value("relay", std::string()),
                                                client_file.value("relayKey", std::string()));
    if (!phone) throw std::runtime_error("no client: " + phone.error().message());
    // Settle on the path the phone will use (direct once it answers).
    for (int i = 0; i < 50; ++i) {
      (void)(*phone)->call("hello", "{}");
      if (auto info = (*phone)->connection_info(); info && info->kind == "direct") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string path = (*phone)->connection_info() ? (*phone)->connection_info()->kind : "?";

    auto stamps = std::make_shared<Stamps>();
    json args{{"agent", agent.id},
              {"projectPath", project.string()},
              {"text", "bench-stream: " + std::to_string(kEvents)}};
    auto handle = (*phone)->stream("new_session", args.dump(), stamps);
    if (!stamps->wait(std::chrono::seconds(120))) throw std::runtime_error("the turn didn't end");
    if (stamps->latencies_us.size() != kEvents) {
      throw std::runtime_error("got " + std::to_string(stamps->latencies_us.size()) + " events; last: " + stamps->last);
    }
    const auto echo = udp_echo_us(stamps->line_size, kEvents);

    const double p50 = static_cast<double>(percentile(stamps->latencies_us, 0.50));
    const double p99 = static_cast<double>(percentile(stamps->latencies_us, 0.99));
    const double echo50 = static_cast<double>(percentile(echo, 0.50));
    const double echo99 = static_cast<double>(percentile(echo, 0.99));
    state.counters["event_p50_us"] = p50;
    state.counters["event_p99_us"] = p99;
    state.counters["udp_echo_p50_us"] = echo50;
    state.counters["udp_echo_p99_us"] = echo99;
    state.counters["p50_ratio"] = p50 / std::max(echo50, 1.0);
    state.counters["p99_ratio"] = p99 / std::max(echo99, 1.0);
    state.counters["line_bytes"] = static_cast<double>(stamps->line_size);
    state.SetLabel("phone path: " + path);
  }
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_AgentLineToPhoneEvent, claude, AgentUnderTest{"claude", "claude", "TOVIX_CLAUDE", ""})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentLineToPhoneEvent, codex, AgentUnderTest{"codex", "codex", "TOVIX_CODEX", ""})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentLineToPhoneEvent, antigravity,
                  AgentUnderTest{"antigravity", "agy", "TOVIX_ANTIGRAVITY", "TOVIX_ANTIGRAVITY_DIR"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentLineToPhoneEvent, cursor,
                  AgentUnderTest{"cursor", "cursor-agent", "TOVIX_CURSOR", "CURSOR_CONFIG_DIR"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
