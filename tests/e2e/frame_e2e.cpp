// The program as users start it: help and exit statuses of the command line, the
// daemon lock of `tovix run`, and its orderly stop on Ctrl+C and SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovix::platform::Command;
using tovix::platform::Stdio;

using tovix::test::Ran;
using tovix::test::read_file;

// Each test gets a temporary root with a user folder; `home` is read on every tovix() call, so a
// test may move it before starting anything.
class FrameE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made.
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "user");
  }

  Command tovix(const std::vector<std::string>& args) {
    // Every command shares the fixture's tovix home and user folder.
    return tovix::test::with_test_relay(tovix::test::tovix_command(args, home, root / "user"));
  }
  Ran run_to_end(const std::vector<std::string>& args) { return tovix::test::run_to_end(tovix(args)); }

  tovix::test::TempDir dir{"tovix-e2e-frame", "/var/tmp"};
  fs::path root = dir.path();
  fs::path home = root / "tovix";
};

// A `tovix run` in the background, read line by line.
class FrameDaemon {
 public:
  // The pipes are taken at construction, so this object alone reads the daemon's output.
  explicit FrameDaemon(tovix::platform::Child child) : child_(std::move(child)) {
    out_ = child_.take_stdout();
    err_ = child_.take_stderr();
  }
  // A daemon that stop_with didn't see end is killed and reaped, so none outlives its test.
  ~FrameDaemon() {
    if (!ended_) {
      child_.kill();
      (void)child_.wait();
    }
  }

  // Reads standard output until a line contains `text`; false at end of output or
  // after a generous deadline.
  bool wait_for_line(const std::string& text) {
    // out_text_ keeps everything read so far, and stop_with adds it to the rest of the output.
    return tovix::test::read_until(
        out_.get(), out_text_, [&](const std::string& seen) { return seen.find(text) != std::string::npos; },
        std::chrono::steady_clock::now() + 60s);
  }

  // Sends `sig` and collects the rest of the output and the exit status.
  Ran stop_with(int sig) {
    child_.signal(sig);
    // Both pipes are read until they close or 60 s pass, then the process is waited for.
    auto drained = tovix::platform::drain_pipes(std::move(out_), std::move(err_),
                                                std::chrono::steady_clock::now() + 60s);
    Ran r;
    auto status = child_.wait_for(60s);
    // Only a status that arrived marks the child ended; a signal death becomes -1000 minus its
    // number, such as -1015 for SIGTERM, and -1000 when neither is given.
    if (status && *status) {
      ended_ = true;
      r.status = (*status)->code().value_or(-1000 - (*status)->signal().value_or(0));
    }
    r.out = out_text_ + drained.out;
    r.err = drained.err;
    return r;
  }

  pid_t pid() const { return child_.pid(); }

 private:
  tovix::platform::Child child_;
  tovix::platform::UniqueFd out_, err_;
  std::string out_text_;
  bool ended_ = false;
};

// A substring of the daemon's ready line.
const std::string kReady = "Ctrl+C to stop.";
// "YYYY-MM-DD HH:MM:SS " at the head of a line.
bool stamped(const std::string& line) {
  // 'd' stands for any digit and every other character must match, so any line shorter than these
  // 20 characters fails.
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Splits on '\n', keeping empty lines inside; a trailing newline adds no empty last line, and
// empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(FrameE2E, CommandLineHelpAndErrorsUseTheirStreamsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // else on standard error
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{}, 2, false, "Usage: tovix <COMMAND>"},
      {{"--help"}, 0, true, "  antigravity-hook  Antigravity's approval hook"},
      {{"help"}, 0, true, "Commands:"},
      {{"help", "client"}, 0, true, "Examples: `client hello`"},
      {{"client", "--help"}, 0, true, "Examples: `client hello`"},
      {{"client", "-h"}, 0, true, "Print help (see more with '--help')"},
      {{"frobnicate"}, 2, false, "error: unrecognized subcommand 'frobnicate'"},
      {{"list", "-a"}, 2, false, "error: unexpected argument '-a' found"},
      {{"unpair"}, 2, false, "<WHICH>"},
      {{"client", "hello", "--secs", "soon"}, 2, false, "invalid value 'soon'"},
      // A failed subcommand: "error: " without a time stamp outside `run`.
      {{"unpair", "nobody-paired"}, 1, false, "error: "},
  };
  for (const auto& c : cases) {
    // The label is the first argument and the argument count, or "(bare)" for none.
    std::string label = c.args.empty() ? "(bare)" : c.args[0] + " #" + std::to_string(c.args.size());
    Ran r = run_to_end(c.args);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    const std::string& shown = c.on_stdout ? r.out : r.err;
    const std::string& quiet = c.on_stdout ? r.err : r.out;
    EXPECT_NE(shown.find(c.contains), std::string::npos) << label << ":\n" << shown;
    // The stream not expected to carry the text must stay empty.
    EXPECT_EQ(quiet, "") << label;
    if (c.status == 1) {
      // A failed subcommand starts stderr with "error: " and no time stamp.
      EXPECT_TRUE(r.err.starts_with("error: ")) << label << ": " << r.err;
    }
  }
  // The help lists the subcommands but not the hidden alias.
  EXPECT_EQ(run_to_end({"--help"}).out.find("p2p"), std::string::npos);
}

TEST_F(FrameE2E, RunStopsInOrderOnSigtermAndCtrlC) {
  struct Case {
    std::string word;
    int sig;
  };
  // `run` is stopped by SIGTERM, and the `p2p` alias by SIGINT, as Ctrl+C sends.
  for (const auto& c : std::vector<Case>{{"run", SIGTERM}, {"p2p", SIGINT}}) {
    auto child = tovix::test::spawn_child(tovix({c.word}));
    ASSERT_TRUE(child) << child.error().message;
    FrameDaemon daemon(std::move(*child));
    ASSERT_TRUE(daemon.wait_for_line(kReady)) << c.word;

    // While running, the lock file holds the daemon's pid and a newline, and the device key is 64
    // characters.
    EXPECT_EQ(read_file(home / "daemon.lock"), std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(read_file(home / "secret_key").size(), 64u);

    Ran r = daemon.stop_with(c.sig);
    EXPECT_EQ(r.status, 0) << c.word << "\n" << r.out << r.err;
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // Every line of standard output carries a time stamp.
    for (const auto& line : lines) EXPECT_TRUE(stamped(line)) << line;
    // The agents' start-up listing runs beside the start and may still be
    // printing; apart from it, "Stopping…" is the last line.
    std::erase_if(lines, [](const std::string& line) { return line.find(" for phone turns: ") != std::string::npos; });
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" Stopping\u2026")) << lines.back();
    // Stopping removes control.json.
    EXPECT_FALSE(fs::exists(home / "control.json"));
    // The lock file stays; only the lock went away with the process.
    EXPECT_EQ(read_file(home / "daemon.lock"), std::to_string(daemon.pid()) + "\n");
  }
}

TEST_F(FrameE2E, SecondDaemonStopsAtTheLockWithStatus75) {
  auto child = tovix::test::spawn_child(tovix({"run"}));
  ASSERT_TRUE(child) << child.error().message;
  FrameDaemon first(std::move(*child));
  ASSERT_TRUE(first.wait_for_line(kReady));
  // Kept to show that the refused second start leaves the device key as it was.
  const std::string key_before = read_file(home / "secret_key");

  Ran second = run_to_end({"run"});
  EXPECT_EQ(second.status, 75);
  EXPECT_EQ(second.out, "");
  auto lines = lines_of(second.err);
  // The refused start writes exactly one stamped line to stderr, naming the first daemon's pid and
  // the home.
  ASSERT_EQ(lines.size(), 1u) << second.err;
  EXPECT_TRUE(stamped(lines[0])) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" error: another Tovix daemon is already running (pid " +
                                 std::to_string(first.pid()) + ") for " + home.string() +
                                 ". Quit the Tovix menu bar app or stop that `tovix run` first."))
      << lines[0];
  EXPECT_EQ(read_file(home / "daemon.lock"), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(read_file(home / "secret_key"), key_before);

  EXPECT_EQ(first.stop_with(SIGTERM).status, 0);
}

TEST_F(FrameE2E, LockHeldByAnotherProgramAndStaleLockFile) {
  fs::create_directories(home);
  // Held by this test process, with nothing written in it: no pid in the message.
  {
    // The file holds no pid, and this process takes the lock; O_CLOEXEC keeps the spawned tovix
    // from inheriting the descriptor that holds it.
    std::ofstream(home / "daemon.lock") << " \n";
    int fd = ::open((home / "daemon.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Ran r = run_to_end({"run"});
    ::close(fd);
    EXPECT_EQ(r.status, 75);
    EXPECT_NE(r.err.find(" error: another Tovix daemon is already running for "), std::string::npos)
        << r.err;
    // The refused start rewrote nothing and made no device key, so the lock is checked before the
    // key is created.
    EXPECT_EQ(read_file(home / "daemon.lock"), " \n");
    EXPECT_FALSE(fs::exists(home / "secret_key"));
  }
  // Left behind by a daemon that was killed: taken over.
  {
    // A pid sits in the file but no lock is held on it, so the new daemon takes the lock and
    // writes its own pid.
    std::ofstream(home / "daemon.lock") << "12345678\n";
    auto child = tovix::test::spawn_child(tovix({"run"}));
    ASSERT_TRUE(child) << child.error().message;
    FrameDaemon daemon(std::move(*child));
    ASSERT_TRUE(daemon.wait_for_line(kReady));
    EXPECT_EQ(read_file(home / "daemon.lock"), std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(daemon.stop_with(SIGTERM).status, 0);
  }
}

TEST_F(FrameE2E, DamagedDeviceKeyStopsTheStartAndIsKept) {
  fs::create_directories(home);
  // The key file holds text that isn't a key.
  std::ofstream(home / "secret_key") << "not a key";
  Ran r = run_to_end({"run"});
  // The failure exits 1 with a capitalised "Error: " naming the key's path, and the file is left
  // as it was.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find((home / "secret_key").string()), std::string::npos) << r.err;
  EXPECT_EQ(read_file(home / "secret_key"), "not a key");
}

// The "Max open files" soft and hard limits of a process, from /proc.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  // The soft and hard values follow the label, which may be "unlimited"; an empty pair means the
  // line or file was not found.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(FrameE2E, RunRaisesItsDescriptorLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The test needs a hard limit above 256 so that the lowered soft limit differs from it.
  if (before.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The child inherits the lowered soft limit, and this process restores its own right after the
  // spawn.
  auto child = tovix::test::spawn_child(tovix({"run"}));
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(child) << child.error().message;
  FrameDaemon daemon(std::move(*child));
  ASSERT_TRUE(daemon.wait_for_line(kReady));
  auto [soft, hard] = open_file_limits(daemon.pid());
  EXPECT_FALSE(hard.empty());
  // The daemon raised its soft limit to equal the hard one.
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(daemon.stop_with(SIGTERM).status, 0);
}

TEST_F(FrameE2E, StartMakesANewHomePrivateAndClearsStaleTemporaryFiles) {
  // A home whose folders don't exist yet: only the home itself is private.
  home = root / "new" / "tovix";
  {
    auto child = tovix::test::spawn_child(tovix({"run"}));
    ASSERT_TRUE(child) << child.error().message;
    FrameDaemon daemon(std::move(*child));
    ASSERT_TRUE(daemon.wait_for_line(kReady));
    // The home gets only owner read, write and execute.
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(daemon.stop_with(SIGTERM).status, 0);
  }
  // Left by writes that a kill cut short.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // stale and fresh share the temporary-file pattern and differ only by age; other is just as old
  // but has another base name.
  const std::string stale = ".devices.json.0123456789ab.tmp";
  const std::string fresh = ".devices.json.ba9876543210.tmp";
  const std::string other = "notes.0123456789ab.tmp";
  for (const auto& name : {stale, fresh, other}) tovix::test::write_file(home / name, "[]");
  fs::last_write_time(home / stale, hour_ago);
  fs::last_write_time(home / other, hour_ago);
  // A second start in the same home, after the first daemon stopped.
  auto child = tovix::test::spawn_child(tovix({"run"}));
  ASSERT_TRUE(child) << child.error().message;
  FrameDaemon daemon(std::move(*child));
  ASSERT_TRUE(daemon.wait_for_line(kReady));
  // Only the hour-old devices.json temporary file is removed; the fresh one and the other name
  // stay.
  EXPECT_FALSE(fs::exists(home / stale));
  EXPECT_TRUE(fs::exists(home / fresh));
  EXPECT_TRUE(fs::exists(home / other));
  EXPECT_EQ(daemon.stop_with(SIGTERM).status, 0);
}

}  // namespace
