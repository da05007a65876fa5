// The JSON-RPC client against a scripted child (tests/agents/jsonrpc_child.py).
#include "transport/jsonrpc.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "json/reader.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/files.h"
#include "support/children.h"
#include "support/process_ends.h"
#include "transport/child_io.h"

namespace {

using namespace tovix;
using namespace std::chrono_literals;
using json::Value;
using transport::Incoming;
using transport::IncomingNotification;
using transport::IncomingRequest;
using transport::JsonRpcClient;
using Client = std::shared_ptr<JsonRpcClient>;
using Answer = std::expected<Value, std::string>;

const std::string kChild = std::string(TOVIX_TEST_AGENTS) + "/jsonrpc_child.py";

// Each test owns one runtime, with three workers and one blocking thread, and drives every
// coroutine to its end through run(), so the test bodies read as plain synchronous code.
class JsonRpcTest : public ::testing::Test {
 protected:
  // Starts the script under Python in the given mode and returns the client together with the
  // receiver of the child's own requests and notifications. The label "child" is what prefixes the
  // child's logged lines ("[child] ..."), and own_group makes the child lead a new process group.
  transport::JsonRpcSpawned spawn(std::string mode = "normal", bool quiet = true,
                                  transport::JsonRpcOptions options = {}, bool own_group = false) {
    platform::Command cmd(test::kPython3);
    cmd.args({kChild, mode});
    if (own_group) cmd.new_process_group();
    auto spawned = transport::jsonrpc_spawn(rt_.executor(), std::move(cmd), "child", quiet, options);
    EXPECT_TRUE(spawned) << spawned.error();
    return std::move(*spawned);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // block_on holds the calling thread until the task finishes, so each helper call is a full
    // round trip to the child.
    return rt_.block_on(std::move(task));
  }

  // The 30 s default is long enough that only tests passing a shorter limit reach the timeout
  // path.
  Answer request(const Client& c, std::string method, Value params = nullptr,
                 std::chrono::steady_clock::duration limit = 30s) {
    return run(transport::jsonrpc_request(c, std::move(method), std::move(params), limit));
  }

  // Yields nullopt once the queue has ended; the tests use this to see that the child's output is
  // closed.
  std::optional<Incoming> next(runtime::Receiver<Incoming>& incoming) { return run(incoming.recv()); }

  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 3, .blocking_threads = 1}};
};

TEST_F(JsonRpcTest, RequestsAndTheirAnswers) {
  auto [client, incoming] = spawn();
  // echo answers with the request's own id and params, so ids start at 1 on a fresh client and the
  // next request gets 2.
  EXPECT_EQ(request(client, "echo", Value{{"a", 1}}), Answer(Value{{"id", 1}, {"params", {{"a", 1}}}}));
  EXPECT_EQ(request(client, "echo"), Answer(Value{{"id", 2}, {"params", nullptr}}));
  // An answer that carries no result comes back as a null value, not as an error.
  EXPECT_EQ(request(client, "no_result"), Answer(Value(nullptr)));
  EXPECT_EQ(request(client, "fail"), Answer(std::unexpected("nope")));
  EXPECT_EQ(request(client, "fail_plain"), Answer(std::unexpected("error")));
  // Skipped lines (not JSON, unknown, negative, string and fractional ids) move the
  // activity time but answer nothing; a "\r\n" line answers.
  std::this_thread::sleep_for(50ms);
  // Fifty quiet milliseconds must show up as at least that much idle time.
  EXPECT_GE(transport::jsonrpc_idle_time(*client), 50ms);
  const auto before = std::chrono::steady_clock::now();
  // The garbage request makes the child write the lines that get skipped, then a "\r\n"-ended
  // answer. An idle time no longer than the time since `before` shows that the client's activity
  // clock was moved within this request.
  EXPECT_EQ(request(client, "garbage"), Answer(Value("crlf")));
  const auto idle = transport::jsonrpc_idle_time(*client);
  EXPECT_LE(idle, std::chrono::steady_clock::now() - before);

  // Many requests at once: each gets its own answer, ids never repeat.
  auto many = [](Client c) -> runtime::Task<std::vector<Answer>> {
    std::vector<runtime::JoinHandle<Answer>> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    // All fifty calls are spawned before any is joined, so they are in flight together and their
    // answers may come back in any order.
    for (int i = 0; i < 50; ++i) tasks.push_back(runtime::spawn(ex, transport::jsonrpc_call(c, "echo", Value(i))));
    std::vector<Answer> answers;
    for (auto& t : tasks) answers.push_back(*co_await t.join());
    co_return answers;
  };
  auto answers = run(many(client));
  std::set<std::int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error();
    EXPECT_EQ((*answers[i])["params"], i);
    ids.insert((*answers[i])["id"].get<std::int64_t>());
  }
  // Fifty distinct ids in the set mean no id was reused while the calls overlapped.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_FALSE(transport::jsonrpc_has_exited(*client));
}

TEST_F(JsonRpcTest, ChildRequestsNotificationsAndOurResponses) {
  auto [client, incoming] = spawn();
  // "ask" makes the child send its own request and then a notification before its answer; both
  // wait on the incoming queue in that order.
  EXPECT_EQ(request(client, "ask"), Answer(Value("asked")));
  auto first = next(incoming);
  ASSERT_TRUE(first);
  auto* req = std::get_if<IncomingRequest>(&*first);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "approve");
  // The child's id is kept as a JSON value (here a string), so a response can carry it back
  // unchanged.
  EXPECT_EQ(req->id, Value("abc"));
  EXPECT_EQ(req->params, (Value{{"x", 1}}));
  auto second = next(incoming);
  ASSERT_TRUE(second);
  auto* note = std::get_if<IncomingNotification>(&*second);
  ASSERT_TRUE(note);  // "id": null makes it a notification
  EXPECT_EQ(note->method, "note");
  EXPECT_TRUE(note->params.is_null());

  // The reply to the child's request goes out with jsonrpc_send rather than as a request: it
  // reuses the child's id "abc", and no answer is waited for.
  Value response{{"id", "abc"}, {"jsonrpc", "2.0"}, {"result", {{"decision", "accept"}}}};
  auto sent = run(transport::jsonrpc_send(client, response));
  ASSERT_TRUE(sent) << sent.error();
  auto echoed = next(incoming);
  ASSERT_TRUE(echoed);
  note = std::get_if<IncomingNotification>(&*echoed);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->method, "got_response");
  // The child echoes what it received as a got_response notification, which must equal the sent
  // value as JSON.
  EXPECT_EQ(note->params, response);
}

TEST_F(JsonRpcTest, FloodOfNotificationsArrivesWholeAndInOrder) {
  auto [client, incoming] = spawn();
  constexpr int kCount = 10000;
  EXPECT_EQ(request(client, "flood", Value{{"count", kCount}}), Answer(Value("flooded")));
  // Each notification carries its index n, so reading them in sequence shows none was lost,
  // repeated or reordered; the empty queue afterwards shows nothing extra came.
  for (int n = 0; n < kCount; ++n) {
    auto msg = next(incoming);
    ASSERT_TRUE(msg);
    auto* tick = std::get_if<IncomingNotification>(&*msg);
    ASSERT_TRUE(tick);
    ASSERT_EQ(tick->params["n"], n);
  }
  EXPECT_EQ(incoming.size(), 0u);
}

TEST_F(JsonRpcTest, ChildEndingFailsWaitingAndLaterRequests) {
  struct Case {
    const char* method;  // what ends the child's output
  } cases[] = {{"exit"}, {"bad_utf8"}};
  for (const auto& c : cases) {
    auto [client, incoming] = spawn();
    // The waiting request fails with "child exited", a later request fails with the same text, and
    // the incoming receiver ends.
    EXPECT_EQ(request(client, c.method), Answer(std::unexpected("child exited"))) << c.method;
    EXPECT_TRUE(transport::jsonrpc_has_exited(*client));
    EXPECT_EQ(request(client, "echo"), Answer(std::unexpected("child exited")));
    EXPECT_FALSE(next(incoming)) << "the queue ends with the output";
  }
}

TEST_F(JsonRpcTest, ALineLongerThanTheCapEndsTheChild) {
  auto [client, incoming] = spawn();
  // The pid is fetched first so the test can check afterwards that the process really ended.
  auto pid = request(client, "pid");
  ASSERT_TRUE(pid);
  // gtest's stderr capture collects the line the client logs when it stops the child.
  testing::internal::CaptureStderr();
  EXPECT_EQ(request(client, "endless_line"), Answer(std::unexpected("child exited")));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[child] wrote a line longer than 16 MiB: stopping it\n"), std::string::npos) << logged;
  EXPECT_TRUE(transport::jsonrpc_has_exited(*client));
  EXPECT_FALSE(next(incoming));
  // ends_soon checks, for up to 5 s, that the process with this pid is gone.
  EXPECT_TRUE(test::ends_soon(pid->get<long>(), 5s));
}

TEST_F(JsonRpcTest, UnansweredRequestKillsTheChildAndFailsTheOthers) {
  auto [client, incoming] = spawn();
  auto pid = request(client, "pid");
  ASSERT_TRUE(pid);
  auto both = [](Client c) -> runtime::Task<std::pair<Answer, Answer>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The call without a limit is spawned first, so both calls are pending when the 1 s one times
    // out. That timeout kills the child, which turns the other call into "child exited" instead of
    // leaving it waiting.
    auto patient = runtime::spawn(ex, transport::jsonrpc_call(c, "silent", nullptr));
    auto hasty = co_await transport::jsonrpc_request(c, "silent", nullptr, 1s);
    co_return std::pair(std::move(hasty), *co_await patient.join());
  };
  auto [hasty, patient] = run(both(client));
  // The timeout text names the method and the limit in seconds.
  EXPECT_EQ(hasty, Answer(std::unexpected("child didn't answer silent within 1 s")));
  EXPECT_EQ(patient, Answer(std::unexpected("child exited")));
  EXPECT_TRUE(transport::jsonrpc_has_exited(*client));
  EXPECT_FALSE(next(incoming));
  EXPECT_TRUE(test::ends_soon(pid->get<long>(), 5s));
}

TEST_F(JsonRpcTest, ChildThatStopsReadingIsKilled) {
  // send_limit bounds how long a write to the child's input may stay blocked before the child is
  // treated as no longer reading.
  auto [client, incoming] = spawn("normal", true, {.send_limit = 300ms});
  auto pid = request(client, "pid");
  ASSERT_TRUE(pid);
  // The child answers "ok" and then stops reading its input.
  EXPECT_EQ(request(client, "stop_reading"), Answer(Value("ok")));
  // More than a pipe holds, so the write waits for a reader that never comes.
  EXPECT_EQ(request(client, "echo", Value(std::string(4 << 20, 'x'))),
            Answer(std::unexpected("child stopped reading")));
  // The send that ran out of time killed the child, so the client counts it as exited and the next
  // request fails without being written.
  EXPECT_TRUE(transport::jsonrpc_has_exited(*client));
  EXPECT_EQ(request(client, "echo"), Answer(std::unexpected("child exited")));
  EXPECT_FALSE(next(incoming));
  EXPECT_TRUE(test::ends_soon(pid->get<long>(), 5s));
}

TEST_F(JsonRpcTest, ShutdownClosesInputFirstThenKills) {
  {
    // A child that exits when its input ends: it sees the end ("bye") and goes.
    auto [client, incoming] = spawn();
    ASSERT_TRUE(request(client, "echo"));
    // Shutdown closes the child's input first. With a 30 s grace, a child that ends on end of
    // input leaves long before any kill.
    run(transport::jsonrpc_shutdown(client, 30s));
    EXPECT_TRUE(transport::jsonrpc_has_exited(*client));
    auto bye = next(incoming);
    ASSERT_TRUE(bye);
    // The notification the child writes after its input ended is still delivered before the queue
    // ends.
    EXPECT_EQ(std::get<IncomingNotification>(*bye).method, "bye");
    EXPECT_EQ(request(client, "echo"), Answer(std::unexpected("child exited")));
  }
  {
    // One that ignores it is killed after the grace period; a waiting request fails.
    auto [client, incoming] = spawn("stubborn");
    auto pid = request(client, "pid");
    ASSERT_TRUE(pid);
    auto body = [](Client c) -> runtime::Task<Answer> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto waiting = runtime::spawn(ex, transport::jsonrpc_call(c, "silent", nullptr));
      // The sleep lets the silent call be written and left waiting before the shutdown starts.
      co_await runtime::sleep_for(100ms);
      // After 200 ms the child is killed, and the call that was still waiting fails.
      co_await transport::jsonrpc_shutdown(c, 200ms);
      co_return *co_await waiting.join();
    };
    EXPECT_EQ(run(body(client)), Answer(std::unexpected("child exited")));
    EXPECT_TRUE(test::ends_soon(pid->get<long>(), 5s));
  }
}

// A child that leads its own process group takes what it started along, however it ends.
TEST_F(JsonRpcTest, AChildsProcessGroupEndsWithIt) {
  struct Case {
    const char* name;
    const char* mode;
  };
  // Three ways the child can end: it exits at end of input, it is killed after the grace, or it is
  // killed because a request timed out.
  for (const Case c : {Case{"exits at end of input", "normal"}, Case{"killed after the grace", "stubborn"},
                       Case{"killed for not answering", "normal"}}) {
    SCOPED_TRACE(c.name);
    auto [client, incoming] = spawn(c.mode, true, {}, /*own_group=*/true);
    // "grandchild" makes the child start another process and answers with that process's pid,
    // which is the pid the test then watches.
    auto sleeper = request(client, "grandchild");
    ASSERT_TRUE(sleeper) << sleeper.error();
    const long pid = sleeper->get<long>();
    // Only this case ends the child through a 200 ms request timeout; the other two go through a
    // shutdown with a 300 ms grace.
    if (std::string_view(c.name) == "killed for not answering") {
      EXPECT_FALSE(request(client, "silent", nullptr, 200ms));
    } else {
      run(transport::jsonrpc_shutdown(client, 300ms));
    }
    EXPECT_TRUE(test::ends_soon(pid, 5s));
  }
}

TEST_F(JsonRpcTest, KillDuringShutdownIsNotPutOff) {
  // A send that runs out of time while a shutdown waits out a long grace period
  // kills the child at once, so the shutdown ends without waiting for its grace.
  auto [client, incoming] = spawn("stubborn", true, {.send_limit = 300ms});
  auto pid = request(client, "pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(request(client, "stop_reading"), Answer(Value("ok")));
  auto body = [](Client c, long child) -> runtime::Task<std::pair<std::expected<void, std::string>, bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // 4 MiB is far more than the pipe holds, so this send blocks while the child isn't reading.
    Value big = std::string(4 << 20, 'x');
    auto sending = runtime::spawn(ex, transport::jsonrpc_send(c, big));
    // Wait until the child's input pipe is full: the send then holds the input.
    int pipe = ::open(("/proc/" + std::to_string(child) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    for (int queued = 0, i = 0; pipe >= 0 && queued < 65536 && i < 1000; ++i) {
      co_await runtime::sleep_for(5ms);
      if (::ioctl(pipe, FIONREAD, &queued) != 0) break;
    }
    if (pipe >= 0) ::close(pipe);
    // A 600 s grace: unless the send's timeout kills the child at once, the child would live that
    // long.
    auto shutdown = runtime::spawn(ex, transport::jsonrpc_shutdown(c, 600s));
    auto sent = *co_await sending.join();
    bool dead = false;
    // Polls for up to 500 × 10 ms for the child to end on its own.
    for (int i = 0; i < 500 && !dead; ++i) {
      dead = test::ended_now(child);
      if (!dead) co_await runtime::sleep_for(10ms);
    }
    // If the child is still alive, the test kills it so that joining the shutdown doesn't wait out
    // 600 s, and `dead` stays false to report the failure.
    if (!dead) ::kill(static_cast<pid_t>(child), SIGKILL);  // don't wait out the grace
    (void)co_await shutdown.join();
    co_return std::pair(std::move(sent), dead);
  };
  auto [sent, dead] = run(body(client, pid->get<long>()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "child stopped reading");
  EXPECT_TRUE(dead);
}

// Points standard error at a file while it lives.
class StderrToFile {
 public:
  // dup(2) saves the current standard error. The file is created or truncated with mode 0600, dup2
  // puts it on descriptor 2, and the extra descriptor is then closed.
  explicit StderrToFile(const std::filesystem::path& file) : saved_(::dup(2)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the saved descriptor back on 2 and closes the saved copy.
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(JsonRpcTest, StandardErrorLinesWithErrorAreLogged) {
  {
    test::EnvGuard debug("TOVIX_DEBUG", std::nullopt);
    // With TOVIX_DEBUG unset, the flag is the inverse of quiet: a child that isn't quiet has its
    // stderr logged, a quiet one doesn't.
    EXPECT_TRUE(transport::jsonrpc_stderr_log_flag(false));
    EXPECT_FALSE(transport::jsonrpc_stderr_log_flag(true));
  }
  {
    test::EnvGuard debug("TOVIX_DEBUG", "");
    // Setting TOVIX_DEBUG, even to an empty value, turns logging on for quiet children too.
    EXPECT_TRUE(transport::jsonrpc_stderr_log_flag(true));
  }

  const test::TempDir dir("tovix-jsonrpc");
  const auto file = dir.path() / "stderr";
  std::string seen;
  {
    StderrToFile redirect(file);
    // A child that isn't quiet has its stderr lines logged to descriptor 2, which now points at
    // the file.
    auto [client, incoming] = spawn("normal", /*quiet=*/false);
    // Only lines containing "error" in any letter case are expected in the file. With latin1 set,
    // the ÿ arrives as a byte that isn't valid UTF-8, as the replacement character in the expected
    // text shows.
    Value lines = {"starting", "An ERROR happened", "no problem", "bad \u00ff error",
                   "\u001b[31mERROR\u001b[0m\rforged", "last error"};
    EXPECT_EQ(request(client, "log", Value{{"lines", lines}, {"latin1", true}}), Answer(Value("logged")));
    // The logged lines may land after the answer, so the file is read again every 10 ms, up to 500
    // times, until the last line appears.
    for (int i = 0; i < 500 && seen.find("last error") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      seen = test::read_file(file);
    }
  }
  // A byte that isn't UTF-8 is shown replaced, control characters escaped, and
  // the lines after them still come.
  EXPECT_EQ(seen,
            "[child] An ERROR happened\n[child] bad \xef\xbf\xbd error\n"
            "[child] \\x1b[31mERROR\\x1b[0m\\rforged\n[child] last error\n");
}

// A child's standard error without line ends can't grow the daemon's memory:
// an overlong line comes cut to the limit, its rest is dropped, and the lines
// after it still come.
TEST(StandardErrorLines, AnOverlongLineComesCutAndTheStreamIsDrained) {
  // A bare pipe stands in for a child's stderr; the test reads its read end and a thread writes to
  // its write end.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::size_t limit = transport::kMaxStderrLineBytes;
  // The text is a normal line, a line of 3×limit+5 bytes, a line ending in "\r\n" and a final line
  // with no line end. It is written from a separate thread because the pipe fills long before the
  // text is written, so the reader must drain it at the same time.
  std::thread writer([fd = fds[1], limit] {
    const std::string text = "first\n" + std::string(3 * limit + 5, 'x') + "\nafter\r\nlast";
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  runtime::Runtime rt{runtime::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  const auto lines = rt.block_on([](int fd) -> runtime::Task<std::vector<std::string>> {
    transport::Descriptor stream(co_await runtime::asio::this_coro::executor, fd);
    std::vector<std::string> seen;
    // Returning true asks read_lines to keep reading.
    co_await transport::read_lines(stream, [&](std::string line) {
      seen.push_back(std::move(line));
      return true;
    });
    co_return seen;
  }(fds[0]));
  // Joined only after reading ends, which happens once the writer has closed its end.
  writer.join();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first");
  // The overlong line arrives cut to exactly limit bytes and the rest of it is dropped; "after"
  // loses its "\r", and "last" still arrives without a line feed.
  EXPECT_EQ(lines[1], std::string(limit, 'x'));
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(lines[3], "last");
}

}  // namespace
