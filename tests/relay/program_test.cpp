// The tovix-relay program itself: its command line, start-up line and clean stop.
#include "fixture.h"

#include "relayd/options.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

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

void spawn(Child& c, std::vector<std::string> args) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  c.pid = ::fork();
  ASSERT_GE(c.pid, 0);
  if (c.pid == 0) {
    ::dup2(fds[1], 1);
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
