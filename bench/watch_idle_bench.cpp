// What an idle daemon costs while a phone watches: `tovix run` behind a local
// relay, with one Claude chat on disk and nothing happening, its CPU time
// (all threads, and the git runs it waited for) over a window, as a fraction
// of one core:
// - WatchingPhone: one watch_session of the chat and one watch_list open;
// - NoWatchers: the same daemon with no stream open (what the watch streams
//   add is the difference);
// - PollingLoop: the baseline, a thread that looks at the transcript's time
//   every 500 ms as the watch does, measured by its own CPU clock;
// - RuntimeLoop: the same look done the daemon's way, a task on the runtime
//   whose timer wakes a worker and whose stat runs on the blocking pool,
//   measured by this program's CPU time: what one such periodic check costs
//   on its own.
// The ratio counters compare each figure with the polling loop's and the
// runtime loop's, all taken in the same run; wakeups_per_s counts the
// switches of the measured threads, a steadier figure than the CPU time on a
// busy machine. The window is 30 s (TOVIX_BENCH_IDLE_SECS changes it);
// TOVIX_BENCH_HOLD_SECS keeps the watched daemon running that long before its
// window, and prints its pid, to attach a profiler.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "support/relay_tls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChatId = "0b4f5a62-3c1d-4e8f-9a70-5d2e1c3b4a96";

std::chrono::seconds window() {
  const char* text = std::getenv("TOVIX_BENCH_IDLE_SECS");
  const int secs = text ? std::atoi(text) : 0;
  return std::chrono::seconds(secs > 0 ? secs : 30);
}

// Reads `fd` onto `seen` until it holds `text`; false at the deadline or the end.
bool read_until(int fd, std::string& seen, const std::string& text, Clock::time_point deadline) {
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A process's CPU time so far, in seconds: its threads' own and its waited-for
// children's (the tools it runs: ps, git).
struct CpuTime {
  double own = 0;
  double children = 0;
};
CpuTime process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no stat of the daemon");
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  // Fields 14-17 of stat (utime, stime, cutime, cstime) are 11-14 after the name.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  CpuTime t;
  t.own = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;
  t.children = (std::stod(f.at(13)) + std::stod(f.at(14))) / tick;
  return t;
}

class Setup {
 public:
  Setup() {
    // Outside /tmp: chats whose folder is a temporary one are never listed.
    dir_ = fs::path("/var/tmp") / ("tovix-bench-watch-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "tovix");
    // The chat's working folder must exist for the chat to be listed.
    const fs::path work = dir_ / "user/app";
    fs::create_directories(work);
    std::string folder_name = work.string();
    for (auto& c : folder_name) {
      if (c == '/' || c == '.') c = '-';
    }
    const fs::path project = dir_ / "user/.claude/projects" / folder_name;
    fs::create_directories(project);
    transcript_ = project / (std::string(kChatId) + ".jsonl");
    std::ofstream out(transcript_);
    for (int i = 0; i < 40; ++i) {
      const std::string user = "u" + std::to_string(i), assistant = "a" + std::to_string(i);
      out << R"({"type":"user","uuid":")" << user << R"(","parentUuid":)"
          << (i ? "\"a" + std::to_string(i - 1) + "\"" : std::string("null"))
          << R"(,"sessionId":")" << kChatId
          << R"(","timestamp":"2025-03-01T10:00:01Z","cwd":")" << work.string() << R"(","message":{"role":"user","content":"question )" << i
          << "\"}}\n";
      out << R"({"type":"assistant","uuid":")" << assistant << R"(","parentUuid":")" << user << R"(","sessionId":")"
          << kChatId
          << R"(","timestamp":"2025-03-01T10:00:02Z","cwd":")" << work.string() << R"(","message":{"role":"assistant","model":"claude-test","stop_reason":"end_turn","content":[{"type":"text","text":"answer )"
          << i << "\"}]}}\n";
    }
  }
  ~Setup() {
    clients_.clear();
    daemon_.reset();
    relay_.reset();
    for (auto& t : drains_) t.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the relay and the daemon, and pairs the test client.
  void start() {
    const auto& tls = tovix::test::relay_tls_files();
    tovix::platform::Command relay(TOVIX_RELAY_BIN);
    relay.args({"--listen", "127.0.0.1:0", "--cert", tls.cert, "--key", tls.key});
    relay.stdin_mode(tovix::platform::Stdio::null).stdout_mode(tovix::platform::Stdio::pipe).kill_on_drop(true);
    relay_ = spawn(relay);
    relay_fd_ = relay_->take_stdout();
    std::string seen;
    if (!read_until(relay_fd_.get(), seen, "\n", Clock::now() + 20s)) throw std::runtime_error("the relay didn't start");
    const std::string prefix = "listening on 127.0.0.1:";
    relay_url_ = "https://127.0.0.1:" + std::to_string(std::stoi(seen.substr(prefix.size()))) + "/";
    drain(std::move(relay_fd_));

    auto run = tovix({"run"});
    run.stdout_mode(tovix::platform::Stdio::pipe).kill_on_drop(true);
    daemon_ = spawn(run);
    daemon_fd_ = daemon_->take_stdout();
    std::string out;
    if (!read_until(daemon_fd_.get(), out, "Waiting for connections.", Clock::now() + 30s)) {
      throw std::runtime_error("the daemon didn't start: " + out);
    }
    drain(std::move(daemon_fd_));
    auto hello = tovix({"client", "hello"});
    auto paired = spawn(hello);
    auto status = paired->wait_for(60s);
    if (!status || !*status || (*status)->code() != 0) throw std::runtime_error("pairing failed");
  }

  // Opens one watch_session of the chat and one watch_list, each until killed.
  void open_watchers() {
    for (auto args : {std::vector<std::string>{"client", "watch_session",
                                               std::string(R"({"chatId":")") + kChatId + "\"}", "--secs", "100000"},
                      std::vector<std::string>{"client", "watch_list", "--secs", "100000"}}) {
      auto cmd = tovix(args);
      cmd.stdout_mode(tovix::platform::Stdio::pipe).kill_on_drop(true);
      clients_.push_back(spawn(cmd));
      auto fd = clients_.back()->take_stdout();
      std::string seen;
      // The first line shows that the stream is up: the chat's state, or the agent list.
      if (!read_until(fd.get(), seen, "\n", Clock::now() + 60s)) throw std::runtime_error("no first line");
      if (seen.find(R"("type":"state")") == std::string::npos && seen.find(R"("type":"agents")") == std::string::npos) {
        throw std::runtime_error("the stream didn't start: " + seen);
      }
      drain(std::move(fd));
    }
    std::this_thread::sleep_for(3s);  // past the streams' start-up
  }

  pid_t daemon_pid() const { return daemon_->pid(); }
  const fs::path& transcript() const { return transcript_; }

 private:
  tovix::platform::Command tovix(const std::vector<std::string>& args) const {
    tovix::platform::Command cmd(TOVIX_BIN);
    cmd.args(args)
        .env("TOVIX_HOME", (dir_ / "tovix").string())
        .env("HOME", (dir_ / "user").string())
        .env("TOVIX_RELAYS", relay_url_)
        .env("SSL_CERT_FILE", tovix::test::relay_tls_files().ca);
    cmd.stdin_mode(tovix::platform::Stdio::null)
        .stdout_mode(tovix::platform::Stdio::null)
        .stderr_mode(tovix::platform::Stdio::null);
    return cmd;
  }
  // Reads a child's output to its end, so that it never waits on a full pipe.
  void drain(tovix::platform::UniqueFd fd) {
    drains_.emplace_back([fd = std::move(fd)] {
      char buf[4096];
      while (::read(fd.get(), buf, sizeof buf) > 0) {
      }
    });
  }
  static std::optional<tovix::platform::Child> spawn(const tovix::platform::Command& cmd) {
    auto child = tovix::platform::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
  }

  fs::path dir_;
  fs::path transcript_;
  std::string relay_url_;
  std::optional<tovix::platform::Child> relay_;
  tovix::platform::UniqueFd relay_fd_;
  std::optional<tovix::platform::Child> daemon_;
  tovix::platform::UniqueFd daemon_fd_;
  std::vector<std::optional<tovix::platform::Child>> clients_;
  std::vector<std::thread> drains_;
};

// How many times the daemon's threads have been switched out so far: each
// wake-up of an idle thread ends in one, so over a window this counts them
// (threads that ended meanwhile aren't counted).
double context_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

struct Share {
  double all = 0;
  double tools = 0;
  double wakeups = 0;  // per second
};
// The daemon's share of a core over the window: in all, and of that in the tools it ran.
Share daemon_share(const Setup& setup) {
  const auto cpu0 = process_cpu_seconds(setup.daemon_pid());
  const double switches0 = context_switches(setup.daemon_pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window());
  const auto cpu1 = process_cpu_seconds(setup.daemon_pid());
  const double switches1 = context_switches(setup.daemon_pid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double tools = cpu1.children - cpu0.children;
  return {(cpu1.own - cpu0.own + tools) / wall, tools / wall, (switches1 - switches0) / wall};
}

// The baseline: a loop that looks at the transcript's time every 500 ms.
double polling_loop_share(const fs::path& file) {
  double share = 0;
  std::thread poller([&] {
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    struct stat st {};
    while (Clock::now() - t0 < window()) {
      benchmark::DoNotOptimize(::stat(file.c_str(), &st));
      std::this_thread::sleep_for(500ms);
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
    share = cpu / std::chrono::duration<double>(Clock::now() - t0).count();
  });
  poller.join();
  return share;
}

double process_cpu_seconds_self() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

boost::asio::awaitable<void> runtime_polling(std::string file, Clock::time_point end) {
  while (Clock::now() < end) {
    auto look = [file] {
      struct stat st {};
      return ::stat(file.c_str(), &st);
    };
    benchmark::DoNotOptimize(co_await tovix::runtime::run_blocking(std::move(look)));
    co_await tovix::runtime::sleep_for(500ms);
  }
}

// The same loop on a runtime made as the daemon makes its own.
Share runtime_loop_share(const fs::path& file) {
  tovix::runtime::Runtime runtime;
  runtime.block_on(tovix::runtime::sleep_for(1s));  // past the threads' start
  const double cpu0 = process_cpu_seconds_self();
  const double switches0 = context_switches(::getpid());
  const auto t0 = Clock::now();
  runtime.block_on(runtime_polling(file.string(), t0 + window()));
  const double cpu = process_cpu_seconds_self() - cpu0;
  const double switches = context_switches(::getpid()) - switches0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {cpu / wall, 0, switches / wall};
}

struct Figures {
  double polling = 0;
  Share runtime_loop;
  Share alone, watching;
};

const Figures& figures() {
  static const Figures measured = [] {
    Figures f;
    Setup setup;
    setup.start();
    f.polling = polling_loop_share(setup.transcript());
    f.runtime_loop = runtime_loop_share(setup.transcript());
    f.alone = daemon_share(setup);
    setup.open_watchers();
    if (const char* hold = std::getenv("TOVIX_BENCH_HOLD_SECS")) {
      std::fprintf(stderr, "daemon pid %d\n", setup.daemon_pid());
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    }
    f.watching = daemon_share(setup);
    return f;
  }();
  return measured;
}

void report(benchmark::State& state, Share share) {
  for (auto _ : state) state.SetIterationTime(static_cast<double>(window().count()));
  const auto& f = figures();
  state.counters["core_fraction"] = share.all;
  state.counters["tools_fraction"] = share.tools;
  state.counters["wakeups_per_s"] = share.wakeups;
  state.counters["vs_polling_loop"] = f.polling > 0 ? share.all / f.polling : 0;
  state.counters["vs_runtime_loop"] = f.runtime_loop.all > 0 ? share.all / f.runtime_loop.all : 0;
  state.counters["vs_no_watchers"] = f.alone.all > 0 ? share.all / f.alone.all : 0;
}

// The loop wakes twice a second.
void BM_PollingLoop(benchmark::State& state) { report(state, Share{figures().polling, 0, 2}); }
void BM_RuntimeLoop(benchmark::State& state) { report(state, figures().runtime_loop); }
void BM_NoWatchers(benchmark::State& state) { report(state, figures().alone); }
void BM_WatchingPhone(benchmark::State& state) { report(state, figures().watching); }

BENCHMARK(BM_PollingLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RuntimeLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_NoWatchers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WatchingPhone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
