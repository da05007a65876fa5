// The control server's frame: bearer rule, route table, HEAD, body limit, the
// path parameter's decoding, and the "control.json" announcement.
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace control_test {
namespace {

using tovix::control::check_bearer;

TEST(CheckBearer, OnlyTheExactSchemeAndTokenPass) {
  struct Case {
    std::vector<tovix::control::Header> headers;
    bool ok;
  } cases[] = {
      {{{"Authorization", std::string("Bearer ") + kToken}}, true},
      {{{"authorization", std::string("Bearer ") + kToken}}, true},  // names match in any case
      {{}, false},
      {{{"Authorization", std::string("bearer ") + kToken}}, false},
      {{{"Authorization", std::string("Bearer  ") + kToken}}, false},
      {{{"Authorization", std::string(" Bearer ") + kToken}}, false},
      {{{"Authorization", std::string("Bearer ") + kToken + " "}}, false},
      {{{"Authorization", "Bearer 0123456789ABCDEF0123456789ABCDEF"}}, false},
      {{{"Authorization", std::string("Bearer ") + std::string(kToken).substr(1)}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Authorization", "Bearer"}}, false},
      // Only the first header counts.
      {{{"Authorization", "Bearer wrong"}, {"Authorization", std::string("Bearer ") + kToken}}, false},
      // A byte outside visible ASCII refuses, even with the token after it.
      {{{"Authorization", std::string("Bearer ") + kToken}, {"X", "y"}}, true},
      {{{"Authorization", std::string("Bearer\xC3\xA9 ") + kToken}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_bearer(c.headers, kToken), c.ok)
        << (c.headers.empty() ? std::string("(none)") : c.headers[0].second);
  }
}

TEST_F(ServerFixture, BearerOverTheWire) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{bearer()}, 200},
      {{}, 401},
      {{std::string("Authorization: bearer ") + kToken}, 401},
      {{std::string("Authorization: Bearer  ") + kToken}, 401},
      {{"Authorization: Bearer 0123456789ABCDEF0123456789ABCDEF"}, 401},
      {{"Authorization: Bearer wrong", bearer()}, 401},
      {{std::string("Authorization: Bearer ") + kToken + "\xC3\xA9"}, 401},
  };
  for (const auto& c : cases) {
    auto r = send("GET", "/status", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "(none)" : c.headers.back());
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A refused request does nothing: the checks never ran for them.
  EXPECT_EQ(checks_runs.load(), 1);
}

TEST_F(ServerFixture, RouterAnswersOfItsOwn) {
  auto unknown = send("GET", "/nothing", {});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(send("GET", "/status/", {}).status, 404);
  EXPECT_EQ(send("POST", "/pair/", {}).status, 404);

  auto wrong = send("GET", "/pair", {});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "POST");
  EXPECT_EQ(wrong.body, "");
  EXPECT_EQ(send("POST", "/agents/custom/x", {}).header("Allow"), "PUT,DELETE");
  EXPECT_EQ(send("PATCH", "/agents/custom", {}).header("Allow"), "GET,HEAD,POST");
}

TEST_F(ServerFixture, HeadOfAGetRouteHasTheHeadersAndNoBody) {
  auto get = send("GET", "/status");
  auto head = send("HEAD", "/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("ETag"), get.header("ETag"));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(send("HEAD", "/status", {}).status, 401);
}

TEST_F(ServerFixture, BodyOverTheLimitIsRefusedBeforeTheToken) {
  std::string big(3 * 1024 * 1024, ' ');
  auto r = send("POST", "/relay/automatic", {}, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Exactly the limit is read (and then refused for want of a token).
  EXPECT_EQ(send("POST", "/relay/automatic", {}, std::string(2 * 1024 * 1024, ' ')).status, 401);
  // A route that takes no body ignores it.
  EXPECT_EQ(send("GET", "/status", {}, big).status, 401);
}

TEST_F(ServerFixture, ChunkedBodyOverTheLimitIsRefused) {
  start();
  std::string chunk(1024 * 1024, 'x');
  std::ostringstream req;
  req << "POST /relay/automatic HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  req << "0\r\n\r\n";
  EXPECT_EQ(raw_request(port_, req.str()).status, 413);
}

TEST_F(ServerFixture, PathParameterIsDecoded) {
  std::string seen;
  auto services = tovix::control::default_control_services();
  services.remove_device = [&seen](const std::string& which) -> std::expected<std::string, std::string> {
    seen = which;
    return "Ann's phone";
  };
  tovix::control::set_control_services(services);
  auto r = send("DELETE", "/devices/Ann%27s%20phone");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen, "Ann's phone");
  EXPECT_EQ(r.body, R"({"ok":true,"removed":"Ann's phone"})");

  // Not UTF-8 once decoded: refused before the token is looked at.
  auto bad = send("DELETE", "/devices/%FF", {});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequests) {
  start();
  std::string one = "GET /status HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n\r\n";
  std::string two = "POST /agents/recheck?user=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                    bearer() + "\r\nContent-Length: 0\r\n\r\n";
  auto r = raw_request(port_, one + two);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("HTTP/1.1 200"), std::string::npos);  // the second answer follows
  EXPECT_EQ(recheck_calls, std::vector<bool>{true});
}

TEST_F(ServerFixture, ExpectContinueIsAnswered) {
  auto r = send("POST", "/relay/bogus", {bearer(), "Expect: 100-continue"}, "{}");
  EXPECT_EQ(r.status, 100);
  EXPECT_NE(r.body.find("HTTP/1.1 400"), std::string::npos) << r.body;
}

TEST(ControlFile, StartWritesTheAnnouncementAndServes) {
  TempHome home;
  tovix::runtime::Runtime rt({.workers = 1, .blocking_threads = 1});
  ControlState ops;
  ops.local_checks = [] { return Json::object(); };
  ops.relay_status = [] { return tovix::control::RelayStatus::Online; };
  auto first = tovix::control::start_control_server(rt.executor(), ops);
  ASSERT_TRUE(first.has_value()) << first.error();

  std::string text = tovix::test::read_file(home.path() / "control.json");
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":)" +
                      std::to_string(first->port) + R"(,"token":")" + first->token + R"("})");
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(home.path() / "control.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto ok = raw_request(first->port, request_bytes("GET", "/status", {"Authorization: Bearer " + first->token}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body_json()["relayStatus"], "online");

  auto second = tovix::control::start_control_server(rt.executor(), ops);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, first->token);

  tovix::control::remove_control_file();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "control.json"));
  tovix::control::remove_control_file();  // a missing file is no error
}

}  // namespace
}  // namespace control_test
