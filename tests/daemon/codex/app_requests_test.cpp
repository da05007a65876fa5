// What the phone asks of Codex outside a chat: usage windows, renaming, the
// new-chat options (models, efforts, modes) and opening a chat in the Codex
// app; and the phone modes and Codex's policies.
#include "codex/app_requests.h"

#include <gtest/gtest.h>

#include "codex/agent.h"
#include "codex/policies.h"
#include "runtime/time.h"
#include "session_fixture.h"
#include "support/lock_holder.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using json::Value;

// One entry of supportedReasoningEfforts, whose description is derived from the name so the parsed
// output can be checked.
Value effort(const char* name) { return Value{{"reasoningEffort", name}, {"description", std::string("about ") + name}}; }

TEST(CodexModels, DefaultsFromTheConfigurationThenTheListsOwn) {
  // a has no default effort, b is the list's default, c names a default effort but lists no
  // supported ones, and h is hidden though also marked default.
  const Value list{{"data", Value::array({
                                {{"model", "a"}, {"displayName", "A"}, {"supportedReasoningEfforts", Value::array({effort("low")})}},
                                {{"model", "b"}, {"isDefault", true}, {"defaultReasoningEffort", "high"},
                                 {"supportedReasoningEfforts", Value::array({effort("low"), effort("xhigh")})}},
                                {{"model", "c"}, {"defaultReasoningEffort", "low"}},
                                {{"model", "h"}, {"hidden", true}, {"isDefault", true}},
                            })}};
  struct Case {
    Value config;
    Value model, effort;
  };
  // The configured model is used when it is listed and not hidden, otherwise the list's default b;
  // an empty or null config behaves alike. A configured effort is kept only when that model
  // supports it: xhigh stays, medium falls back to b's high. A default effort that isn't among the
  // model's supported efforts gives null, as for a and c.
  const std::vector<Case> cases = {
      {Value::object(), "b", "high"},
      {nullptr, "b", "high"},
      {{{"model", "b"}, {"model_reasoning_effort", "xhigh"}}, "b", "xhigh"},
      {{{"model", "b"}, {"model_reasoning_effort", "medium"}}, "b", "high"},
      {{{"model", "a"}}, "a", nullptr},
      {{{"model", "c"}}, "c", nullptr},
      {{{"model", "h"}}, "b", "high"},
  };
  for (const auto& c : cases) {
    const auto options = codex_parse_models(list, c.config);
    EXPECT_EQ(options["defaultModel"], c.model) << c.config.dump();
    EXPECT_EQ(options["defaultEffort"], c.effort) << c.config.dump();
  }
  const auto options = codex_parse_models(list, nullptr);
  ASSERT_EQ(options["models"].size(), 3u) << "the hidden model is left out";
  // Hidden models are dropped and the rest keep the list's order, so index 1 is b. Each effort
  // becomes value, a name with its first letter capitalised, and the description.
  EXPECT_EQ(options["models"][1]["efforts"][1],
            (Value{{"value", "xhigh"}, {"name", "Xhigh"}, {"description", "about xhigh"}}));
  // An empty list isn't an error: both defaults are null and models is an empty array.
  EXPECT_EQ(codex_parse_models(Value::object(), nullptr),
            (Value{{"defaultEffort", nullptr}, {"defaultModel", nullptr}, {"models", Value::array()}}));
}

TEST(CodexModels, RateLimitWindows) {
  struct Case {
    Value window;
    std::optional<std::string> label;
    double used = 0;
    std::optional<std::int64_t> resets;
  };
  // Durations become labels: 300 minutes is 5h, 90 is 90m, 1440 is Day and 10080 is Week. A window
  // needs an integer duration and a usedPercent, or it is dropped, as with 300.0. A resetsAt that
  // isn't an integer, like 1.5, is left out without losing the window.
  const std::vector<Case> cases = {
      {{{"windowDurationMins", 300}, {"usedPercent", 12.5}, {"resetsAt", 1700000000}}, "5h", 12.5, 1700000000},
      {{{"windowDurationMins", 90}, {"usedPercent", 3}}, "90m", 3, std::nullopt},
      {{{"windowDurationMins", 10080}, {"usedPercent", 40}, {"resetsAt", 1.5}}, "Week", 40, std::nullopt},
      {{{"windowDurationMins", 1440}, {"usedPercent", 0}}, "Day", 0, std::nullopt},
      {{{"windowDurationMins", 300}}, std::nullopt, 0, std::nullopt},
      {{{"windowDurationMins", 300.0}, {"usedPercent", 1}}, std::nullopt, 0, std::nullopt},
      {{{"usedPercent", 1}}, std::nullopt, 0, std::nullopt},
      {nullptr, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto window = codex_parse_rate_limits(c.window);
    ASSERT_EQ(window.has_value(), c.label.has_value()) << c.window.dump();
    if (!window) continue;
    EXPECT_EQ(window->name.to_string(), *c.label);
    EXPECT_EQ(window->used_percent, c.used);
    EXPECT_EQ(window->resets_at, c.resets);
  }
}

TEST(CodexModes, PoliciesBothWays) {
  // Each named mode maps to policies that map back to the same mode, and an unknown name such as
  // bypass has no policies.
  for (const char* mode : {"ask", "auto", "read-only", "full-access"}) {
    const auto policies = codex_permission_policies(mode);
    ASSERT_TRUE(policies) << mode;
    EXPECT_EQ(codex_mode_of_policies(Value(policies->approval), policies->sandbox), mode);
  }
  EXPECT_FALSE(codex_permission_policies("bypass"));
  struct Case {
    Value approval, sandbox;
    std::optional<std::string> mode;
  };
  // Sandbox policies are accepted as kebab-case names or as objects with a camelCase type, and a
  // workspaceWrite object with networkAccess off is auto. A pairing that matches no mode, such as
  // never with readOnly, gives nullopt. So do a non-string type or a null on either side.
  const std::vector<Case> cases = {
      {"on-request", "read-only", "read-only"},
      {"on-request", {{"type", "workspaceWrite"}, {"networkAccess", false}}, "auto"},
      {"untrusted", "workspace-write", "ask"},
      {"never", "danger-full-access", "full-access"},
      {"never", {{"type", "readOnly"}}, std::nullopt},
      {"on-request", {{"type", 1}}, std::nullopt},
      {nullptr, "readOnly", std::nullopt},
      {"on-request", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_mode_of_policies(c.approval, c.sandbox), c.mode) << c.approval.dump() << " " << c.sandbox.dump();
  }
  const auto modes = codex_mode_choices();
  ASSERT_EQ(modes.size(), 4u);
  // The choices come in a fixed order, with read-only third.
  EXPECT_EQ(modes[2]["value"], "read-only");
}

TEST(CodexModes, AChatsModeFromItsStoredPolicies) {
  fixture::CodexHome home;
  home.make_db();
  fixture::ThreadRow row;
  row.id = "t1";
  row.approval_mode = "on-request";
  // Stored sandbox policies may be JSON text or a bare name. t3's pairing matches no mode, and t4
  // has no row; both read as nullopt.
  row.sandbox_policy = R"({"type":"read-only"})";
  home.add(row);
  fixture::ThreadRow plain;
  plain.id = "t2";
  plain.approval_mode = "never";
  plain.sandbox_policy = "danger-full-access";
  home.add(plain);
  fixture::ThreadRow odd;
  odd.id = "t3";
  odd.approval_mode = "never";
  odd.sandbox_policy = "read-only";
  home.add(odd);
  const auto& agent = *codex_agent();
  model::ChatSummary chat;
  for (auto [id, mode] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"t1", "read-only"}, {"t2", "full-access"}, {"t3", std::nullopt}, {"t4", std::nullopt}}) {
    chat.id = id;
    EXPECT_EQ(agent.chat_mode(chat), mode) << id;
  }
}

class CodexAppRequests : public StandInCodexTest {
 protected:
  // The kept options are shared across the process, so they are emptied before and after each test
  // to keep the starts() counts independent.
  CodexAppRequests() { clear_codex_options(); }
  ~CodexAppRequests() override { clear_codex_options(); }
};

TEST_F(CodexAppRequests, UsageWindowsFromAShortLivedAppServer) {
  // read_codex_usage starts its own app-server, asks account/rateLimits/read once and stops the
  // child again. The log shows the child ran with the user's HOME as its working folder.
  auto usage = run(read_codex_usage());
  ASSERT_TRUE(usage) << usage.error();
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_EQ((*usage)[0].name.to_string(), "5h");
  EXPECT_EQ((*usage)[0].used_percent, 12.5);
  EXPECT_EQ((*usage)[0].resets_at, 4071002645);
  EXPECT_EQ((*usage)[1].name.to_string(), "Week");
  EXPECT_EQ((*usage)[1].resets_at, std::nullopt);
  EXPECT_EQ(read_messages("account/rateLimits/read").size(), 1u);
  EXPECT_TRUE(app_servers().empty()) << "the child is stopped";
  EXPECT_NE(test::read_file(program_.string() + ".log").find("\"cwd\": \"" + (home_.root() / "user").string()),
            std::string::npos)
      << "it runs in the home folder";

  // With secondary null only the primary window is returned. With no windows the list is empty
  // rather than an error, and a refused initialize surfaces the app-server's message.
  knob("rate-limits", R"({"rateLimits":{"primary":{"windowDurationMins":60,"usedPercent":5},"secondary":null}})");
  usage = run(read_codex_usage());
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 1u);
  knob("rate-limits", R"({"rateLimits":{}})");
  usage = run(read_codex_usage());
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->empty());
  knob("init-fails");
  usage = run(read_codex_usage());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(), "initialize refused");
}

TEST_F(CodexAppRequests, RenameAsksItsOwnAppServer) {
  auto base = open();
  ASSERT_TRUE(base);
  model::ChatSummary chat;
  chat.id = base->chat_id();
  // The rename goes out as thread/name/set with the thread id and the new name, on a second
  // app-server started beside the one the open session uses.
  EXPECT_TRUE(run(rename_codex_chat(chat, "New name")));
  const auto names = read_messages("thread/name/set");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]["params"], (Value{{"threadId", chat.id}, {"name", "New name"}}));
  EXPECT_EQ(starts(), 2) << "a child of its own beside the live session";
  close(base);
  // A refused rename carries the app-server's text and the code unknown.
  knob("rename-fails");
  auto refused = run(rename_codex_chat(chat, "Other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.to_string(), "can't name it");
  EXPECT_EQ(refused.error().code, "unknown");
}

TEST_F(CodexAppRequests, OptionsAreBuiltOnceAndKept) {
  // Two at once start one app-server.
  auto both = [this]() -> runtime::Task<std::pair<bool, bool>> {
    auto first = runtime::spawn(rt_.executor(), codex_options());
    auto second = runtime::spawn(rt_.executor(), codex_options());
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::pair<bool, bool>{a.has_value() && a->has_value(), b.has_value() && b->has_value()};
  };
  EXPECT_EQ(run(both()), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(starts(), 1);
  // A later call reuses the kept options without starting another child.
  auto options = run(codex_options());
  ASSERT_TRUE(options);
  EXPECT_EQ(starts(), 1) << "kept";
  EXPECT_EQ((*options)["defaultModel"], "gpt-stand-in");
  EXPECT_EQ((*options)["defaultEffort"], "medium");
  EXPECT_EQ((*options)["models"].size(), 2u);
  EXPECT_EQ((*options)["modes"], codex_mode_choices());
  // The handshake comes first, then model/list, then config/read, each sent once.
  const auto asked = read_messages();
  std::vector<std::string> methods;
  for (const auto& m : asked) methods.push_back(m.value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "model/list", "config/read"}));
}

TEST_F(CodexAppRequests, OptionsWithoutModelsAreNotKeptAndAFailedConfigIsNoFailure) {
  // A list whose only model is hidden counts as no models, so the call fails with the code
  // unknown. Nothing is kept, so the next call starts a new child.
  knob("models", R"({"data":[{"model":"only-hidden","hidden":true}]})");
  auto options = run(codex_options());
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().text.to_string(), "Codex didn't list its models.");
  EXPECT_EQ(options.error().code, "unknown");
  fs::remove(program_.string() + ".models");
  // When config/read fails, the defaults come from the list alone and the options are still
  // returned.
  knob("config-fails");
  options = run(codex_options());
  ASSERT_TRUE(options);
  EXPECT_EQ(starts(), 2) << "the failure wasn't kept";
  EXPECT_EQ((*options)["defaultModel"], "gpt-stand-in") << "from the list's own default";
}

TEST_F(CodexAppRequests, OpeningInTheAppWaitsForItsLock) {
  const fs::path bin = home_.root() / "open-bin";
  const fs::path open_program = test::install_agent_program(bin, "open");
  test::PathGuard path(bin);
  // Room for `open` to run on a loaded machine; the checks are quick.
  const agents::OpenInAppLimits quick{30s, 10, 100ms};
  model::ChatSummary chat;
  // The id has the form of a Codex thread id, so it gets past the check that turns other ids away.
  chat.id = "01a27870-6bd9-7041-bb63-e3bb71a8f00a";

  // Nobody takes the thread.
  auto opened = run(open_codex_chat_in_app(chat, quick));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "not_opened");
  EXPECT_EQ(opened.error().text.to_string(), "Codex didn't open the chat. Is the Codex app installed?");
  EXPECT_EQ(test::read_file(open_program.string() + ".calls"), "-g codex://threads/" + chat.id + "\n");

  // The app holds the thread's lock (taken before the request).
  const fs::path locks = home_.codex() / "thread-writer-locks";
  fs::create_directories(locks);
  test::write_file(locks / (chat.id + ".lock"), "");
  {
    // Holding a flock on the thread's file under thread-writer-locks counts as the app having
    // opened the chat, so the request succeeds.
    test::LockHolder held(locks / (chat.id + ".lock"), test::LockHolder::Kind::flock);
    ASSERT_TRUE(held.locked());
    EXPECT_TRUE(run(open_codex_chat_in_app(chat, quick)));
  }

  // `open` itself fails, and an id that isn't a thread id never reaches it.
  test::write_file(open_program.string() + ".exit", "1");
  // A failing open fails the request. The id x --evil is refused before open runs, so the call log
  // holds just the three earlier calls.
  EXPECT_FALSE(run(open_codex_chat_in_app(chat, quick)));
  chat.id = "x --evil";
  EXPECT_FALSE(run(open_codex_chat_in_app(chat, quick)));
  const std::string call = "-g codex://threads/01a27870-6bd9-7041-bb63-e3bb71a8f00a\n";
  EXPECT_EQ(test::read_file(open_program.string() + ".calls"), call + call + call);
}

}  // namespace
}  // namespace tovix::codex
