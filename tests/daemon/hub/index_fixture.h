#pragma once
// Shared set-up of the hub index tests: a home folder and $HOME of the test's
// own, two scripted agents in the registry, a fresh index state, and helpers
// to make chats and to run the phone's methods.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent.h"
#include "hub/index.h"
#include "lib/args.h"
#include "lib/keys.h"
#include "model/model.h"
#include "p2p/dispatch.h"
#include "roster/roster.h"
#include "runtime/runtime.h"
#include "support/fake_agent.h"
#include "support/files.h"

namespace tovix::hub {

class HubIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.path() / "state");
    a->agent_id = "fake-a";
    a->display_name = "Fake A";
    b->agent_id = "fake-b";
    b->display_name = "Fake B";
    roster::set_extra_agents({a, b});
    store_hub_index(nullptr);
  }

  void TearDown() override {
    roster::set_extra_agents({});
    store_hub_index(nullptr);
    set_index_limits(IndexLimits{});
  }

  // A chat of `agent` in `folder`, started in a terminal.
  static model::ChatSummary chat(std::string id, const test::FakeAgent& agent, std::string folder,
                          std::optional<std::int64_t> at = std::nullopt) {
    model::ChatSummary c;
    c.id = std::move(id);
    c.agent = agent.agent_id;
    c.project_path = std::move(folder);
    c.title = c.id;
    c.last_activity_at = at;
    c.source = "terminal";
    return c;
  }

  // A store file whose modification time lies `age` in the past (negative: ahead).
  std::string store(const std::string& name, std::chrono::seconds age) {
    const auto path = home.path() / (name + ".jsonl");
    test::write_file(path, "{}\n");
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path.string();
  }

  // A phone method through the dispatcher, on the test's runtime.
  p2p::Outcome call(std::string method, core::Args args = {}) {
    return rt.block_on(p2p::dispatch_phone_request("phone", std::move(method), std::move(args)));
  }
  static core::Args chat_args(std::string id) {
    core::Args args;
    args.chat_id = std::move(id);
    return args;
  }

  test::TempDir home{"tovix-hub"};
  test::EnvGuard tovix_home{"TOVIX_HOME", (home.path() / "state").string()};
  test::EnvGuard user_home{"HOME", home.path().string()};
  test::EnvGuard claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  std::shared_ptr<test::FakeAgent> a = std::make_shared<test::FakeAgent>();
  std::shared_ptr<test::FakeAgent> b = std::make_shared<test::FakeAgent>();
  runtime::Runtime rt{runtime::Runtime::Options{.workers = 2, .blocking_threads = 24}};
};

}  // namespace tovix::hub
