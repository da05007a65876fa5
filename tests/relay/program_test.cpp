// The tovix-relay program itself: its command line, start-up line and clean stop.
#include "fixture.h"

#include "relayd/options.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

namespace tovix::relaytest {
namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

// With `nofile`, the program starts with that many descriptors at most;
// with `with_errors`, its standard error comes on the same pipe.
void spawn(Child& c, std::vector<std::string> args, rlim_t nofile = 0, bool with_errors = false) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::getpid();
  c.pid = ::fork();
  ASSERT_GE(c.pid, 0);
  if (c.pid == 0) {
    // It ends with the test, however the test ends (this thread lives as long as the test).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(127);
    if (nofile) {
      rlimit r{nofile, nofile};
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    ::dup2(fds[1], 1);
    if (with_errors) ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    std::string bin = TOVIX_RELAY_BIN;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
}

TEST_F(RelayTest, ProgramServesUntilTerminated) {
  std::string keys = tls_files().dir + "/keys.txt";
  {
    std::ofstream f(keys);
    f << "# relay keys\n\n  from-file  \n";
  }
  Child c;
  spawn(c, {"--listen", "127.0.0.1:0", "--cert", tls_files().cert, "--key", tls_files().key,
            "--access-key", "from-flag", "--access-keys-file", keys});
  std::string first = c.line();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  port_ = static_cast<unsigned short>(std::stoi(first.substr(prefix.size())));

  // No reconnect while the test looks at why the link failed.
  auto a = link(1, "from-file", tls_files().ca, slow_first_retry());
  auto b = link(2, "from-flag");
  wait_connected(a);
  wait_connected(b);
  ASSERT_TRUE(a.send(public_of(2), "hi"));
  auto d = recv(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "hi");

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  auto s = wait_failed(a);
  EXPECT_EQ(s.error, "the relay closed the connection: relay shutting down");
}

// CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// TCP connections that never speak, kept open.
std::vector<int> idle_connections(unsigned short port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect " << i << " failed";
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST_F(RelayTest, ProgramOutOfDescriptorsWaitsInsteadOfSpinning) {
  // By default the relay takes no more clients than its descriptors allow;
  // a limit above them is lowered. Either way it stays idle while connections
  // it can't serve wait, and serves again once they leave.
  std::vector<std::vector<std::string>> cases = {{}};
#ifndef __SANITIZE_ADDRESS__
  // Sanitizers check types with a pipe of their own, which a process without
  // a free descriptor can't open: in those builds they report falsely.
  cases.push_back({"--max-clients", "1000"});
#endif
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.empty() ? "default" : "--max-clients 1000");
    Child c;
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--cert", tls_files().cert, "--key",
                                  tls_files().key};
    args.insert(args.end(), extra.begin(), extra.end());
    spawn(c, args, 64);
    std::string first = c.line();
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    port_ = static_cast<unsigned short>(std::stoi(first.substr(prefix.size())));

    auto idle = idle_connections(port_, 100);
    double before = cpu_seconds(c.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = cpu_seconds(c.pid) - before;
    EXPECT_LT(used, 0.3) << "CPU seconds in one second";
    for (int fd : idle) ::close(fd);

    auto l = link(static_cast<std::uint8_t>(40 + extra.size()));
    wait_connected(l);
    l.close();
  }
}

#ifndef __SANITIZE_ADDRESS__
// (Sanitized builds report falsely without a free descriptor, as above.)
TEST_F(RelayTest, ProgramPastItsDescriptorsRefusesAtOnce) {
  Child c;
  spawn(c, {"--listen", "127.0.0.1:0", "--cert", tls_files().cert, "--key", tls_files().key, "--max-clients", "1000"},
        40, true);
  EXPECT_EQ(c.line(), "warning: the open-file limit (40) allows 20 clients, not 1000: serving 20 at most "
                      "(raise the limit with ulimit -n)");
  std::string first = c.line();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  port_ = static_cast<unsigned short>(std::stoi(first.substr(prefix.size())));

  // 60 connections that never speak: 20 are clients (until their time to
  // authenticate runs out), a few more wait to be answered 503, and the
  // relay has no descriptor for the rest: those are closed at once rather
  // than left waiting.
  auto idle = idle_connections(port_, 60);
  auto closed = [&](int fd) {
    char b;
    auto n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  auto count = [&](std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = from; i < to && i < idle.size(); ++i) n += closed(idle[i]);
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count(0, idle.size()) < 60 - 20 - 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(count(0, idle.size()), 60 - 20 - 16) << "connections closed in 5 s";
  EXPECT_EQ(count(0, 20), 0) << "the first 20 are clients";
  int status = 0;
  EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), 0) << "the relay ended: " << status << " " << c.line();
  for (int fd : idle) ::close(fd);
}
#endif

TEST(RelayCommandLine, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--cert", "c.pem"}, "--cert and --key are required"},
      {{"--cert", "c", "--key", "k", "--listen", "localhost:443"}, "bad listen address: localhost:443"},
      {{"--cert", "c", "--key", "k", "--listen", "127.0.0.1"}, "bad listen address: 127.0.0.1"},
      {{"--cert", "c", "--key", "k", "--listen", "127.0.0.1:70000"}, "bad listen address: 127.0.0.1:70000"},
      {{"--cert", "c", "--key", "k", "--access-key", "has space"},
       "an access key is 1 to 200 letters, digits or symbols, without spaces"},
      {{"--cert", "c", "--key", "k", "--access-keys-file", "/nonexistent/keys"}, "can't read /nonexistent/keys"},
      {{"--cert", "c", "--key"}, "--key needs a value"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--cert", "c", "--key", "k", "--client-rate", "-1"}, "--client-rate needs a whole number from 0 to 1048576"},
      {{"--cert", "c", "--key", "k", "--client-queue", "0"}, "--client-queue needs a whole number from 1 to 1000000"},
      {{"--cert", "c", "--key", "k", "--max-clients", "ten"}, "--max-clients needs a whole number from 1 to 1000000"},
      {{"--cert", "c", "--key", "k", "--threads", "0"}, "--threads needs a whole number from 1 to 256"},
  };
  for (const auto& c : cases) {
    auto r = relayd::parse_command_line(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = relayd::parse_command_line({"--listen=[::1]:8443", "--cert", "c", "--key=k"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->options.listen.port(), 8443);
  EXPECT_TRUE(ok->options.listen.address().is_v6());
  EXPECT_TRUE(relayd::parse_command_line({"--help"})->help);

  auto limits = relayd::parse_command_line(
      {"--cert", "c", "--key", "k", "--client-rate", "10", "--client-queue=50", "--max-clients", "7", "--threads", "3"});
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(limits->options.limits.rate, 10u << 20);
  EXPECT_EQ(limits->options.limits.queue, 50u);
  EXPECT_EQ(limits->options.limits.max_clients, 7u);
  EXPECT_EQ(limits->threads, 3u);
  EXPECT_EQ(ok->threads, 1u);
  EXPECT_EQ(relayd::parse_command_line({"--cert", "c", "--key", "k", "--client-rate", "0"})->options.limits.rate, 0u);
  // The defaults don't hold a client below 50 MB/s.
  EXPECT_GE(relayd::Limits{}.rate, 50'000'000u);
}

TEST(RelayCommandLine, ProgramExitsWithTwoOnUsageErrorsAndOneOnStartFailures) {
  auto status_of = [](std::vector<std::string> args) {
    Child c;
    spawn(c, std::move(args));
    return c.wait();
  };
  EXPECT_EQ(status_of({"--bogus"}), 2);
  EXPECT_EQ(status_of({"--cert", "/nonexistent.pem", "--key", "/nonexistent.key", "--listen",
                       "127.0.0.1:0"}),
            1);
  EXPECT_EQ(status_of({"--help"}), 0);
}

}  // namespace
}  // namespace tovix::relaytest
