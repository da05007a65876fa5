// A phone's view of `tovix run`: `tovix client` pairs through POST /pair and
// talks to the daemon through a relay on 127.0.0.1; an in-process phone checks
// the limits of unpaired peers, replays, and what an unpaired phone sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "lib/keys.h"
#include "platform/process.h"
#include "relay/link.h"
#include "runtime/time.h"
#include "util/encoding.h"
#include "runtime/runtime.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

class PhoneE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "user");
    fs::create_directories(dir_.path() / "tovix");
    ASSERT_TRUE(relay_.ok());
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
  }

  fs::path tovix_home() const { return dir_.path() / "tovix"; }

  platform::Command tovix(const std::vector<std::string>& args) const {
    auto cmd = test::tovix_command(args, tovix_home(), dir_.path() / "user");
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    return cmd;
  }
  test::Ran run(const std::vector<std::string>& args) const { return test::run_to_end(tovix(args)); }

  Json client_file() const { return Json::parse(test::read_file(tovix_home() / "test-client.json")); }
  std::size_t paired_count() const {
    return Json::parse(test::read_file(tovix_home() / "devices.json")).size();
  }

  // A client of our own, paired or not, for the Mac that `tovix client` paired with.
  client::BlockingClient phone(const std::string& secret) const {
    auto f = client_file();
    auto made = client::BlockingClient::create(secret, f["mac"].get<std::string>(),
                                               f["relay"].get<std::string>(),
                                               f["relayKey"].get<std::string>());
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  test::TempDir dir_{"tovix-e2e-phone", "/var/tmp"};
  // In-process clients trust the test relay as `tovix` does.
  test::EnvGuard trust_{"SSL_CERT_FILE", test::relay_tls_files().ca};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
};

TEST_F(PhoneE2E, TestClientPairsOnceThenReusesItsKey) {
  auto first = run({"client", "hello"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("(pairing the test client with the running daemon)\n"), std::string::npos);
  auto answer = Json::parse(first.out.substr(first.out.find('{')));
  EXPECT_EQ(answer["device"], "CLI test client");
  EXPECT_EQ(answer["protocol"], 2);
  EXPECT_TRUE(std::regex_search(first.err, std::regex(R"(\(\d+ ms via (direct|relay) \S+, rtt (\d+ ms|unknown)\)\n$)")))
      << first.err;
  // On this platform the computer is called by its host name.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(answer["macName"], host[0] ? std::string(host) : std::string("Mac"));
  auto stored = test::read_file(tovix_home() / "test-client.json");
  EXPECT_EQ(client_file()["relay"], relay_.url());

  auto second = run({"client", "hello"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("pairing"), std::string::npos) << second.out;
  EXPECT_EQ(test::read_file(tovix_home() / "test-client.json"), stored);
  EXPECT_EQ(paired_count(), 1u);

  // A refusal is printed like any answer and tells scripts of itself by the exit status.
  auto refused = run({"client", "nosuchcommand"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(test::client_answer(refused, "nosuchcommand")["code"], "unsupported") << refused.out;
  EXPECT_NE(refused.err.find("error: the Mac refused the request (unsupported)\n"), std::string::npos)
      << refused.err;

  auto watched = run({"client", "watch_list", "--secs", "2"});
  ASSERT_EQ(watched.status, 0) << watched.out << watched.err;
  EXPECT_TRUE(std::regex_search(watched.out, std::regex(R"(\d+ ms  \{"[^\n]*\n)"))) << watched.out;
  EXPECT_NE(watched.out.find("(stopped after 2 s)\n"), std::string::npos) << watched.out;

  EXPECT_TRUE(daemon_->wait_for("] hello: ")) << daemon_->out();
  EXPECT_TRUE(daemon_->wait_for("] watch_list: streamed ")) << daemon_->out();
}

TEST_F(PhoneE2E, UnpairedPeerIsHeldToSmallRequests) {
  ASSERT_EQ(run({"client", "hello"}).status, 0);
  auto stranger = phone(core::generate_device_key());
  auto big = Json{{"text", std::string(70 * 1024, 'x')}}.dump();
  auto reply = stranger->call("hello", big);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_NE(reply->find("This request is too big."), std::string::npos) << *reply;
  EXPECT_EQ(paired_count(), 1u);

  // The same request from the paired client is read whole.
  auto paired = phone(client_file()["secret"].get<std::string>());
  auto ok = paired->call("hello", big);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->find("too big"), std::string::npos) << *ok;
}

// The suite runs in a network namespace with only loopback (scripts/in-netns):
// the daemon, bound to every address, publishes loopback addresses only, and a
// phone still moves from the relay to a direct path over them.
TEST_F(PhoneE2E, PublishesLoopbackOnlyAndMovesToADirectPath) {
  ASSERT_EQ(run({"client", "hello"}).status, 0);
  auto mac_hex = client_file()["mac"].get<std::string>();
  auto mac_bytes = util::hex_decode(mac_hex);
  ASSERT_TRUE(mac_bytes && mac_bytes->size() == 32);
  endpoint::RelayLink::Key mac_key{};
  std::copy(mac_bytes->begin(), mac_bytes->end(), mac_key.begin());

  runtime::Runtime rt(runtime::Runtime::Options{2, 2});
  auto look_up = [&]() -> asio::awaitable<std::expected<std::optional<endpoint::RelayLink::Addresses>, std::string>> {
    endpoint::RelayLinkOptions options;
    options.ca_file = test::relay_tls_files().ca;
    auto secret = core::parse_secret(core::generate_device_key());
    auto link = endpoint::RelayLink::start(co_await asio::this_coro::executor,
                                           *endpoint::RelayUrl::parse(relay_.url()), std::nullopt,
                                           *secret, options);
    for (int i = 0; i < 100 && link.status().state != endpoint::RelayState::connected; ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
    auto found = co_await link.lookup(mac_key);
    link.close();
    co_await link.closed();
    co_return found;
  };
  auto looking = look_up();
  auto found = rt.block_on(std::move(looking));
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  ASSERT_FALSE((*found)->empty());
  for (const auto& address : **found)
    EXPECT_TRUE(address.address().is_loopback())
        << address << ": run the tests through scripts/test (or scripts/in-netns), which keeps them on loopback";

  auto paired = phone(client_file()["secret"].get<std::string>());
  std::optional<client::ConnectionInfo> info;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!(info && info->kind == "direct") && Clock::now() < deadline) {
    auto reply = paired->call("hello", "{}");
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    info = paired->connection_info();
  }
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, "direct") << info->description;
  EXPECT_TRUE(std::regex_match(info->description, std::regex(R"(direct (127\.\d+\.\d+\.\d+|\[::1\]):\d+)")))
      << info->description;
}

TEST_F(PhoneE2E, ReplayedEnvelopeIsRefused) {
  ASSERT_EQ(run({"client", "hello"}).status, 0);
  // Made before the client: coroutines here await the client's endpoint, whose
  // threads may still let go of this runtime's strand after a result arrived, so
  // the client (and its threads) must end first.
  runtime::Runtime rt(runtime::Runtime::Options{2, 2});
  auto paired = phone(client_file()["secret"].get<std::string>());
  auto inner = paired->inner();
  auto envelope = inner->sign("hello", "{}");
  ASSERT_TRUE(envelope.has_value());

  auto send_twice = [inner, text = *envelope]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> replies;
    auto conn = co_await inner->connect();
    if (!conn) co_return replies;
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await conn->open_bi();
      if (!bi) co_return replies;
      auto reply = co_await client::exchange(bi->send, bi->recv, text, i18n::Lang{});
      replies.push_back(reply ? *reply : "failed: " + reply.error().message());
    }
    co_return replies;
  };
  auto task = send_twice();
  auto replies = rt.block_on(std::move(task));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find("\"device\":\"CLI test client\""), std::string::npos) << replies[0];
  auto refusal = Json::parse(replies[1]);
  EXPECT_TRUE(refusal.contains("error")) << replies[1];
  EXPECT_EQ(refusal["code"], "expired") << replies[1];
}

TEST_F(PhoneE2E, UnpairedPhoneLosesItsOpenStreamAndConnection) {
  ASSERT_EQ(run({"client", "hello"}).status, 0);
  // Made before the client: coroutines here await the client's endpoint, whose
  // threads may still let go of this runtime's strand after a result arrived, so
  // the client (and its threads) must end first.
  runtime::Runtime rt(runtime::Runtime::Options{2, 2});
  auto paired = phone(client_file()["secret"].get<std::string>());
  auto inner = paired->inner();
  auto envelope = inner->sign("watch_list", "{}");
  ASSERT_TRUE(envelope.has_value());

  struct Open {
    endpoint::Connection conn;
    endpoint::BiStream bi;
    std::string first;
  };
  auto open = [inner, text = *envelope]() -> asio::awaitable<std::optional<Open>> {
    auto conn = co_await inner->connect();
    if (!conn) co_return std::nullopt;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::nullopt;
    auto wrote = co_await bi->send.write_all(text);
    if (!wrote || !bi->send.finish()) co_return std::nullopt;
    client::LineReader lines(bi->recv);
    auto first = co_await lines.next();
    if (!first || !*first) co_return std::nullopt;
    co_return Open{*conn, std::move(*bi), **first};
  };
  auto opening = runtime::with_timeout(open(), std::chrono::seconds(20));
  auto opened_in_time = rt.block_on(std::move(opening));
  ASSERT_TRUE(opened_in_time.has_value()) << "watch_list gave no first line\n" << daemon_->out();
  auto& opened = *opened_in_time;
  ASSERT_TRUE(opened.has_value());

  auto removed = run({"unpair", "CLI test client"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(paired_count(), 0u);

  // The open stream gets the "unauthorized" event; then the daemon closes the
  // connection as unpaired.
  auto rest = [&o = *opened]() -> asio::awaitable<std::pair<std::string, endpoint::CloseReason>> {
    std::string seen;
    client::LineReader lines(o.bi.recv);
    for (;;) {
      auto line = co_await lines.next();
      if (!line || !*line) break;
      seen += **line + "\n";
    }
    auto closed = co_await o.conn.closed();
    co_return std::pair{seen, closed};
  };
  // Bounded, so that a daemon that never ends the stream or the connection fails
  // the test with its log instead of hanging it.
  auto finishing = runtime::with_timeout(rest(), std::chrono::seconds(20));
  auto finished = rt.block_on(std::move(finishing));
  ASSERT_TRUE(finished.has_value()) << "stream or connection not ended after unpair\n" << daemon_->out();
  auto [seen, reason] = *finished;
  EXPECT_NE(seen.find("\"code\":\"unauthorized\""), std::string::npos) << seen;
  EXPECT_EQ(reason.kind, endpoint::CloseReason::Kind::peer_application) << reason.text();
  EXPECT_EQ(reason.code, 1u) << reason.text();
  EXPECT_EQ(reason.reason, "unpaired");
}

// The project list, the folder picker and the usage answer of a daemon whose
// agents have no chats yet.
TEST_F(PhoneE2E, ListsProjectsAndFoldersForThePhone) {
  ASSERT_EQ(run({"client", "hello"}).status, 0);
  fs::create_directories(dir_.path() / "user" / "code");
  auto paired = phone(client_file()["secret"].get<std::string>());
  const auto call = [&](const char* method, const Json& args) {
    auto reply = paired->call(method, args.dump());
    EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().message();
    return reply ? Json::parse(*reply) : Json();
  };

  auto full = call("list_projects", Json::object());
  ASSERT_TRUE(full.contains("etag")) << full;
  EXPECT_EQ(full["projects"], Json::array());
  auto again = call("list_projects", {{"etag", full["etag"]}, {"diff", true}});
  EXPECT_EQ(again, (Json{{"etag", full["etag"]}, {"unchanged", true}}));

  auto folders = call("list_folders", Json::object());
  EXPECT_EQ(folders["parent"], nullptr) << folders;
  ASSERT_EQ(folders["folders"].size(), 1u) << folders;  // the hidden ".tovix" etc. stay out
  EXPECT_EQ(folders["folders"][0]["name"], "code");
  auto made = call("create_folder", {{"path", folders["folders"][0]["path"]}, {"name", " app "}});
  EXPECT_TRUE(fs::is_directory(dir_.path() / "user" / "code" / "app")) << made;
  auto outside = call("list_folders", {{"path", "/"}});
  EXPECT_EQ(outside["code"], "unknown") << outside;

  auto usage = call("get_usage", {{"agent", "cursor"}});
  EXPECT_EQ(usage, (Json{{"windows", Json::array()}}));
  auto gone = call("archive", {{"chatId", "no-such-chat"}});
  EXPECT_EQ(gone["code"], "unknown_chat") << gone;
  EXPECT_TRUE(daemon_->wait_for("[folders] created ")) << daemon_->out();
}

}  // namespace
