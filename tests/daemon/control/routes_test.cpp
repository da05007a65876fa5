// The control routes: status and its entity tag, re-check, pairing codes and
// unpairing, the relay switch outcomes, custom agents and the Claude launch setting.
#include <stdexcept>

#include "control/draft.h"
#include "control/routes.h"
#include "fixture.h"

namespace control_test {
namespace {

using tovix::control::ControlErrorBody;
using tovix::control::Draft;
using tovix::control::RelayChoice;
using tovix::control::RelayChoiceOutcome;
using Awaitable = boost::asio::awaitable<std::expected<Json, ControlErrorBody>>;

std::atomic<int> g_retired{0};
std::atomic<int> g_refreshed{0};
std::atomic<int> g_panel{0};

// These services describe a started daemon: an identity of 64 'a' characters named Studio, phone
// k1 connected, its own relay in use after a fallback, and an automatic choice. Tests copy the set
// and replace single members.
ControlServices running_daemon() {
  auto s = tovix::control::default_control_services();
  s.daemon_identity = [] {
    return std::optional<tovix::control::MacIdentityView>({std::string(64, 'a'), "Studio"});
  };
  s.mac_name = [] { return std::optional<std::string>("Fallback Name"); };
  s.connected_phone_keys = [] { return std::set<std::string>{"k1"}; };
  s.connected_phone_count = [] { return std::size_t{1}; };
  s.current_relay_text = [] { return std::optional<std::string>("https://relay.example/"); };
  s.is_own_relay_in_use = [] { return true; };
  s.relay_fallback_state = [] {
    return std::optional<tovix::control::RelayFallbackView>({1700000000000, "k7Unreachable"});
  };
  s.relay_choice = [] { return std::optional<RelayChoice>(RelayChoice::Automatic); };
  // A key is given only along with a relay, so a pair link without a relay gets neither. The
  // spaces in "k e y" check percent-encoding in the link.
  s.relay_key_for = [](const std::optional<std::string>& relay) {
    return relay ? std::optional<std::string>("k e y") : std::nullopt;
  };
  // Ann carries push secrets that /status must leave out, keeping only pushEnv. Bob is paired but
  // not in the connected keys.
  s.load_devices_or_empty = [] {
    return std::vector<Json>{
        Json{{"key", "k1"}, {"name", "Ann"}, {"pushKey", "secret1"}, {"pushCredential", "c"},
             {"pushToken", "t"}, {"pushEnv", "relay"}},
        Json{{"key", "k2"}, {"name", "Bob"}}};
  };
  s.note_menu_panel_open = [] { ++g_panel; };
  // Only retirements of claude sessions are counted, which the launch route test checks.
  s.retire_agent_sessions = [](std::string agent) -> boost::asio::awaitable<void> {
    if (agent == "claude") ++g_retired;
    co_return;
  };
  s.refresh_agent_entries = [] { ++g_refreshed; };
  return s;
}

class RoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    g_retired = 0;
    g_refreshed = 0;
    g_panel = 0;
  }
};

// The body is compared byte for byte: keys in byte order, compact, each device marked connected by
// membership in connected_phone_keys. checks and relayStatus come from the fixture's state, not
// from the services.
TEST_F(RoutesTest, StatusOfARunningDaemon) {
  tovix::control::set_control_services(running_daemon());
  auto r = send("GET", "/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Keys in byte order, compact, push secrets of the phones left out.
  EXPECT_EQ(r.body,
            R"({"agentsChecking":false,"busy":false,"checks":{"agents":[],"claude":"2.0.1"},)"
            R"("connectedPhones":1,"devices":[{"connected":true,"key":"k1","name":"Ann","pushEnv":"relay"},)"
            R"({"connected":false,"key":"k2","name":"Bob"}],"mac":")" +
                std::string(64, 'a') +
                R"(","macName":"Studio","relay":"https://relay.example/","relayChoice":"automatic",)"
                R"("relayCustom":null,"relayCustomKey":null,"relayFallback":{"reason":"k7Unreachable","since":1700000000000},)"
                R"("relayOurs":true,"relayStatus":"connecting","running":true,"version":"0.1.0"})");
  // The ETag is status_etag over the exact body sent, so any change to the body also changes the
  // tag.
  EXPECT_EQ(r.header("ETag"), tovix::control::routes::status_etag(r.body));
}

TEST_F(RoutesTest, StatusBeforeTheStartIsDone) {
  auto s = running_daemon();
  // An empty identity means the start is not finished. running is false, mac and relay are null,
  // and relayOurs is false even though is_own_relay_in_use returns true. macName falls back to
  // mac_name.
  s.daemon_identity = [] { return std::optional<tovix::control::MacIdentityView>{}; };
  tovix::control::set_control_services(s);
  auto j = send("GET", "/status").body_json();
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["mac"], nullptr);
  EXPECT_EQ(j["relay"], nullptr);
  EXPECT_EQ(j["relayOurs"], false);
  EXPECT_EQ(j["macName"], "Fallback Name");
  EXPECT_EQ(j["relayChoice"], "automatic");  // settings are reported already
}

TEST_F(RoutesTest, FailedChecksGiveNullAndNoFallbackName) {
  auto s = running_daemon();
  s.daemon_identity = [] { return std::optional<tovix::control::MacIdentityView>{}; };
  tovix::control::set_control_services(s);
  // When the local checks throw, checks is null and the fallback name is not used either. The
  // re-check route still answers ok.
  state_.local_checks = []() -> Json { throw std::runtime_error("probe crashed"); };
  auto j = send("GET", "/status").body_json();
  EXPECT_EQ(j["checks"], nullptr);
  EXPECT_EQ(j["macName"], nullptr);
  EXPECT_EQ(send("POST", "/agents/recheck").body, R"({"ok":true})");
}

TEST_F(RoutesTest, EntityTagRoundTrip) {
  tovix::control::set_control_services(running_daemon());
  auto first = send("GET", "/status");
  auto second = send("GET", "/status");
  ASSERT_EQ(first.body, second.body);
  std::string tag = *first.header("ETag");
  // The tag is 18 characters: 16 between two quotes, since substr(1, 16) is its inner value.
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(second.header("ETag"), tag);

  auto unchanged = send("GET", "/status", {bearer(), "If-None-Match: " + tag});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.header("ETag"), tag);

  // Only the exact quoted tag gives 304. The bare value, the weak form, a list holding the tag
  // twice and "*" all get a full 200 answer.
  for (std::string other : {tag.substr(1, 16), "W/" + tag, tag + ", " + tag, std::string("*")}) {
    auto r = send("GET", "/status", {bearer(), "If-None-Match: " + other});
    EXPECT_EQ(r.status, 200) << other;
    EXPECT_EQ(r.body, first.body);
  }
}

// panel=open counts only as a whole query item, at any position. A different case, an extra suffix
// or an encoded trailing space does not. A request without a token marks nothing, so three marks
// total.
TEST_F(RoutesTest, PanelOpenAndUserRecheckNeedAnExactItem) {
  tovix::control::set_control_services(running_daemon());
  struct Case {
    std::string query;
    bool marks;
  } cases[] = {
      {"panel=open", true},        {"panel=open&x=1", true},  {"x=1&panel=open", true},
      {"panel=openx", false},      {"panel=open%20", false},  {"Panel=open", false},
      {"", false},
  };
  for (const auto& c : cases) {
    int before = g_panel;
    send("GET", "/status" + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(g_panel - before, c.marks ? 1 : 0) << c.query;
  }
  // No token: nothing is marked.
  send("GET", "/status?panel=open", {});
  EXPECT_EQ(g_panel, 3);

  // Only user=1 exactly passes true to recheck_agents; user=2, user=10 and no query pass false.
  for (std::string q : {"?user=1", "?a=b&user=1", "?user=2", "?user=10", ""}) {
    EXPECT_EQ(send("POST", "/agents/recheck" + q).body, R"({"ok":true})");
  }
  EXPECT_EQ(recheck_calls, (std::vector<bool>{true, true, false, false, false}));
  // Every re-check waited for fresh checks.
  EXPECT_GE(checks_runs.load(), 5);
}

TEST_F(RoutesTest, PairingCodesLifeCycle) {
  // With default services there is no relay connection, so /pair answers 503 with plain text.
  EXPECT_EQ(send("POST", "/pair").status, 503);
  EXPECT_EQ(send("POST", "/pair").body, "not connected to the relay yet");

  tovix::control::set_control_services(running_daemon());
  auto made = send("POST", "/pair");
  ASSERT_EQ(made.status, 200);
  auto j = made.body_json();
  std::string code = j["code"];
  // A code is 9 characters long, and each POST makes a new one. The link carries mac, the encoded
  // relay and key, name and code in that order.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_TRUE(j["expiresAt"].is_number_integer());
  EXPECT_EQ(j["url"], "tovix://pair?v=1&mac=" + std::string(64, 'a') +
                          "&relay=https%3A%2F%2Frelay.example%2F&key=k%20e%20y&name=Studio&code=" +
                          code);
  EXPECT_NE(send("POST", "/pair").body_json()["code"], code);

  std::string lower = code;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Lookup ignores case, deleting makes a code dead, and deleting an unknown code still answers
  // ok.
  EXPECT_EQ(send("GET", "/pair/" + lower).body, R"({"live":true})");
  EXPECT_EQ(send("DELETE", "/pair/" + code).body, R"({"ok":true})");
  EXPECT_EQ(send("GET", "/pair/" + code).body, R"({"live":false})");
  EXPECT_EQ(send("DELETE", "/pair/NEVER-SEEN").body, R"({"ok":true})");
}

TEST_F(RoutesTest, PairLinkWithoutRelayHasNeitherRelayNorKey) {
  auto s = running_daemon();
  s.current_relay_text = [] { return std::optional<std::string>{}; };
  tovix::control::set_control_services(s);
  std::string url = send("POST", "/pair").body_json()["url"];
  EXPECT_EQ(url.find("relay="), std::string::npos);
  EXPECT_EQ(url.find("key="), std::string::npos);
}

TEST_F(RoutesTest, UnpairRefusalIsPlainText) {
  // Default services have no paired phones, so unpairing is refused with 404 in plain text.
  auto r = send("DELETE", "/devices/abcdef12");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "no paired phone matches abcdef12");
}

TEST_F(RoutesTest, RelayOutcomesBecomeAnswers) {
  using K = RelayChoiceOutcome::Kind;
  // The stub lambda has no captures, so it reads and writes statics: next selects the outcome
  // kind, and seen records the arguments as choice|url|key, with "-" for a missing value.
  static std::atomic<K> next{K::Applied};
  static std::string seen;
  state_.apply_relay_choice = [](RelayChoice choice, std::optional<std::string> url,
                                 std::optional<std::string> key)
      -> boost::asio::awaitable<RelayChoiceOutcome> {
    seen = std::string(tovix::control::relay_choice_name(choice)) + "|" + url.value_or("-") + "|" +
           key.value_or("-");
    RelayChoiceOutcome o;
    o.kind = next;
    o.choice = choice;
    o.message = "why";
    co_return o;
  };
  auto s = running_daemon();
  s.custom_relay_url = [] { return std::optional<std::string>("https://mine.example"); };
  tovix::control::set_control_services(s);

  struct Case {
    K kind;
    int status;
    std::string body;
  } cases[] = {
      {K::Applied, 200,
       R"({"ok":true,"relay":"https://relay.example/","relayChoice":"custom","relayCustom":"https://mine.example","relayOurs":true})"},
      {K::RelaysFromEnvironment, 409, R"({"error":"TOVIX_RELAYS sets the relays"})"},
      {K::NotStarted, 503, R"({"error":"not started yet"})"},
      {K::OursUnreached, 503, R"({"code":"oursUnreached","error":"couldn't reach Tovix's relay"})"},
      {K::BadRelayUrl, 400, R"({"code":"badRelayUrl","error":"why"})"},
      {K::CustomUnreached, 503, R"({"code":"customUnreached","error":"couldn't reach that relay"})"},
      {K::BadRelayKey, 400, R"({"code":"badRelayKey","error":"why"})"},
      {K::RestartNeeded, 409, R"({"code":"restartNeeded","error":"the relay's key changed; restart Tovix"})"},
      {K::SaveFailed, 500, R"({"error":"couldn't save the choice: why"})"},
  };
  // Each outcome kind has a fixed status and body. The message "why" appears only for BadRelayUrl,
  // BadRelayKey and SaveFailed. Applied answers with the current services and the outcome's
  // choice.
  for (const auto& c : cases) {
    next = c.kind;
    auto r = send("POST", "/relay/custom", {bearer()}, R"({"url":"https://mine.example","key":"k"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(seen, "custom|https://mine.example|k");

  next = K::Applied;
  struct BodyCase {
    std::string body;
    std::string seen;
  } bodies[] = {
      {"", "automatic|-|-"},
      {R"({"url":42,"key":"k"})", "automatic|-|k"},
      {R"({"url":"https://a.example"} x)", "automatic|-|-"},
      {R"(  {"url":"https://a.example","other":1}  )", "automatic|https://a.example|-"},
      {"[1,2]", "automatic|-|-"},
  };
  // A body that is empty, an array, or followed by trailing text is ignored as a whole. A url that
  // is not a string is dropped while the key is kept. Surrounding whitespace and unknown fields
  // are accepted.
  for (const auto& b : bodies) {
    EXPECT_EQ(send("POST", "/relay/automatic", {bearer()}, b.body).status, 200);
    EXPECT_EQ(seen, b.seen) << b.body;
  }

  seen.clear();
  // Choice names are case-sensitive, and the decoded path segment appears in the error. Neither
  // request reaches apply_relay_choice.
  auto unknown = send("POST", "/relay/Custom", {bearer()}, R"({"url":"https://a.example"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"unknown relay choice Custom"})");
  EXPECT_EQ(send("POST", "/relay/..%2Fpair").body, R"({"error":"unknown relay choice ../pair"})");
  EXPECT_EQ(seen, "");  // nothing was applied
}

TEST_F(RoutesTest, RelayTaskFailureAnswers500) {
  state_.apply_relay_choice = [](RelayChoice, std::optional<std::string>, std::optional<std::string>)
      -> boost::asio::awaitable<RelayChoiceOutcome> {
    // The exception's message becomes the 500 error. The co_return after the throw makes the
    // lambda a coroutine.
    throw std::runtime_error("relay task crashed");
    co_return RelayChoiceOutcome{};
  };
  auto r = send("POST", "/relay/ours");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"relay task crashed"})");
}

TEST(DraftBody, ReadsTheRecordStrictly) {
  struct Case {
    std::string body;
    std::optional<Draft> draft;
  } cases[] = {
      {R"({"command":"x"})", Draft{"", std::nullopt, "x", "", {}}},
      {R"({"command":"x","engine":null})", Draft{"", std::nullopt, "x", "", {}}},
      {R"({"name":"N","engine":"claude","command":"/bin/c","arguments":"-a 'b c'","env":{"B":"2","A":"1"},"extra":[1,{"y":2}]})",
       Draft{"N", "claude", "/bin/c", "-a 'b c'", {{"A", "1"}, {"B", "2"}}}},
      {R"( {"command":"x"} )", Draft{"", std::nullopt, "x", "", {}}},
      {"{}", std::nullopt},
      {R"({"command":"x","name":null})", std::nullopt},
      {R"({"command":"x","command":"y"})", std::nullopt},
      {R"({"command":5})", std::nullopt},
      {R"({"command":"x","env":{"A":1}})", std::nullopt},
      {R"({"command":"x"} {})", std::nullopt},
      {R"(["command"])", std::nullopt},
      {"", std::nullopt},
  };
  // Draft fields are name, engine, command, arguments, env. command must be a string. engine may
  // be null but name may not. Duplicate keys, non-string env values and trailing text are refused.
  // Unknown fields and whitespace are allowed, and env comes out sorted.
  for (const auto& c : cases) {
    EXPECT_EQ(tovix::control::parse_draft(c.body), c.draft) << c.body;
  }
}

TEST_F(RoutesTest, CustomAgentRoutes) {
  auto s = running_daemon();
  s.custom_agents_json = [] { return std::vector<Json>{Json{{"id", "a1"}, {"name", "Mine"}}}; };
  s.add_custom_agent = [](Draft d) -> Awaitable {
    if (d.name == "bad") co_return std::unexpected(ControlErrorBody{"input", "nameInvalid", "no"});
    if (d.name == "crash") throw std::runtime_error("checker crashed");
    co_return Json{{"id", "new"}, {"name", d.name}};
  };
  s.remove_custom_agent =
      [](std::string id) -> boost::asio::awaitable<std::expected<void, ControlErrorBody>> {
    if (id == "a1") co_return std::expected<void, ControlErrorBody>{};
    if (id == "disk") co_return std::unexpected(ControlErrorBody{"save", "failed", "disk full"});
    co_return std::unexpected(ControlErrorBody{"input", "unknownAgent", std::nullopt});
  };
  tovix::control::set_control_services(s);

  EXPECT_EQ(send("GET", "/agents/custom").body, R"({"agents":[{"id":"a1","name":"Mine"}]})");

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/agents/custom", "{}", 400, R"({"error":{"code":"badRequest","step":"input"}})"},
      {"POST", "/agents/custom", R"({"command":"c","name":"bad"})", 422,
       R"({"error":{"code":"nameInvalid","detail":"no","step":"input"}})"},
      {"POST", "/agents/custom", R"({"command":"c","name":"crash"})", 500,
       R"({"error":{"code":"failed","detail":"checker crashed","step":"save"}})"},
      {"POST", "/agents/custom", R"({"command":"c","name":"ok"})", 200,
       R"({"agent":{"id":"new","name":"ok"},"ok":true})"},
      {"PUT", "/agents/custom/zz", R"({"command":"c"})", 422,
       R"({"error":{"code":"unknownAgent","step":"input"}})"},
      {"DELETE", "/agents/custom/zz", "", 404, R"({"error":{"code":"unknownAgent","step":"input"}})"},
      {"DELETE", "/agents/custom/disk", "", 500,
       R"({"error":{"code":"failed","detail":"disk full","step":"save"}})"},
      {"DELETE", "/agents/custom/a1", "", 200, R"({"ok":true})"},
  };
  // A body that fails parsing gives 400 badRequest. An add error gives 422, and a thrown exception
  // becomes 500 at the save step. An unknown id gives 422 on PUT but 404 on DELETE. detail is
  // omitted when the error has none.
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, {bearer()}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target << " " << c.body;
  }
  // Only the finished add and the finished removal tell the phones.
  EXPECT_EQ(g_refreshed, 2);
}

TEST_F(RoutesTest, ClaudeLaunchRoutes) {
  static std::atomic<int> removed_state{0};  // 0: nothing set, 1: set, 2: file error
  removed_state = 0;
  auto s = running_daemon();
  s.launch_custom_agent = [](Draft d) -> Awaitable {
    if (d.command == "/missing") co_return std::unexpected(ControlErrorBody{"check", "commandMissing", std::nullopt});
    co_return Json{{"command", d.command}};
  };
  s.reset_launch = []() -> boost::asio::awaitable<std::expected<bool, ControlErrorBody>> {
    if (removed_state == 2) co_return std::unexpected(ControlErrorBody{"save", "failed", "EACCES"});
    co_return removed_state == 1;
  };
  tovix::control::set_control_services(s);

  // A failed launch check answers 422 and retires nothing. A saved launch retires claude sessions
  // and refreshes the agent entries once.
  EXPECT_EQ(send("GET", "/agents/claude/launch").body, R"({"launch":null})");
  EXPECT_EQ(send("PUT", "/agents/claude/launch", {bearer()}, R"({"command":"/missing"})").status, 422);
  EXPECT_EQ(g_retired, 0);
  auto ok = send("PUT", "/agents/claude/launch", {bearer()}, R"({"command":"/bin/claude"})");
  EXPECT_EQ(ok.body, R"({"launch":{"command":"/bin/claude"},"ok":true})");
  EXPECT_EQ(g_retired, 1);
  EXPECT_EQ(g_refreshed, 1);

  // reset_launch reporting false means nothing was set, so no session is retired. True retires
  // one. A save error answers 500 and retires nothing.
  EXPECT_EQ(send("DELETE", "/agents/claude/launch").body, R"({"ok":true})");
  EXPECT_EQ(g_retired, 1);  // nothing was set: no session retired
  removed_state = 1;
  EXPECT_EQ(send("DELETE", "/agents/claude/launch").body, R"({"ok":true})");
  EXPECT_EQ(g_retired, 2);
  removed_state = 2;
  auto failed = send("DELETE", "/agents/claude/launch");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":{"code":"failed","detail":"EACCES","step":"save"}})");
  EXPECT_EQ(g_retired, 2);
}

}  // namespace
}  // namespace control_test
