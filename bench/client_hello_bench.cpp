// `tovix client hello` as a whole process (start, reach the daemon through
// its relay, move to the direct path, ask, close) next to the least a call of
// the running daemon costs: curl asking its control API for its status. Both
// against one `tovix run` with a relay on 127.0.0.1, started once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rounds.h"
#include "support/relay_tls.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::string>;  // NAME=value

// A child process; its standard output is piped when asked for.
struct Process {
  pid_t pid = -1;
  int out = -1;
  Process(const std::vector<std::string>& argv, const Env& env, bool pipe_out) {
    int fds[2] = {-1, -1};
    if (pipe_out && ::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(pipe_out ? fds[1] : null, 1);
      ::dup2(null, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    if (pipe_out) {
      ::close(fds[1]);
      out = fds[0];
    }
  }
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Reads the output until it holds `text`; false at its end or after 30 s.
  bool read_until(const std::string& text, std::string& seen) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads and drops the rest of the output, so a child that keeps logging
  // never blocks on a full pipe. The reader owns the pipe: it ends when the
  // child does.
  void discard_rest() {
    std::thread([fd = out] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }).detach();
    out = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string search_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    auto colon = dirs.find(':', start);
    auto dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    auto candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw std::runtime_error(program + " not found");
}

// The daemon, its relay and a paired test client, made once per run.
struct World {
  fs::path dir;
  std::optional<Process> relay, daemon;
  Env env;
  std::string curl, status_url, auth;

  World() {
    char tmpl[] = "/var/tmp/tovix-bench-hello-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    fs::create_directories(dir / "tovix");
    fs::create_directories(dir / "user");
    const auto& tls = tovix::test::relay_tls_files();

    relay.emplace(std::vector<std::string>{TOVIX_RELAY_BIN, "--listen", "127.0.0.1:0", "--cert", tls.cert,
                                           "--key", tls.key},
                  Env{}, true);
    std::string seen;
    if (!relay->read_until("\n", seen)) throw std::runtime_error("the relay did not start");
    relay->discard_rest();
    auto port = seen.substr(seen.rfind(':') + 1);
    port.erase(port.find_last_not_of("\r\n") + 1);

    env = {"TOVIX_HOME=" + (dir / "tovix").string(), "HOME=" + (dir / "user").string(),
           "TOVIX_RELAYS=https://127.0.0.1:" + port + "/", "SSL_CERT_FILE=" + tls.ca,
           std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    daemon.emplace(std::vector<std::string>{TOVIX_BIN, "run"}, env, true);
    seen.clear();
    if (!daemon->read_until("Waiting for connections. Ctrl+C to stop.\n", seen))
      throw std::runtime_error("the daemon did not start: " + seen);
    daemon->discard_rest();

    auto control = nlohmann::json::parse(std::ifstream(dir / "tovix" / "control.json"));
    status_url = "http://127.0.0.1:" + std::to_string(control["port"].get<int>()) + "/status";
    auth = "Authorization: Bearer " + control["token"].get<std::string>();
    curl = search_path("curl");
    // The first call pairs the test client; the measured ones reuse it.
    if (hello() != 0) throw std::runtime_error("tovix client hello failed");
  }
  ~World() {
    daemon.reset();
    relay.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  int hello() { return Process({TOVIX_BIN, "client", "hello"}, env, false).wait(); }
  int status() { return Process({curl, "-sf", "-o", "/dev/null", "-H", auth, status_url}, env, false).wait(); }
};

World& world() {
  static World w;
  return w;
}

void BM_ClientHello(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    if (w.hello() != 0) {
      state.SkipWithError("tovix client hello failed");
      break;
    }
}
BENCHMARK(BM_ClientHello)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_CurlControl(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    if (w.status() != 0) {
      state.SkipWithError("curl failed");
      break;
    }
}
BENCHMARK(BM_CurlControl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  using tovix::bench::Comparison;
  return tovix::bench::run_rounds(
      argc, argv,
      {Comparison{"`tovix client hello`, whole process", "BM_ClientHello", "BM_CurlControl", false, "≤ 1.5×"}});
}
