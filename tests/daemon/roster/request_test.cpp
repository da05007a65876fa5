// The agent a phone request names.
#include "roster/request.h"

#include <gtest/gtest.h>

#include "i18n/lang.h"

namespace tovix::roster {
namespace {

// Only the exact id "codex" resolves; a missing name, a wrongly cased one and a placeholder-like
// one each give "unsupported" with the name inserted verbatim.
TEST(RequireAgent, ExactIdOrTheUnsupportedRefusal) {
  core::Args a;
  a.agent = "codex";
  ASSERT_TRUE(roster::require_agent(a).has_value());
  EXPECT_EQ(roster::require_agent(a).value()->id(), "codex");

  struct Case {
    std::optional<std::string> agent;
    std::string english;
  } cases[] = {
      {std::nullopt, "This Mac doesn't know the agent . Update Tovix on your Mac."},
      {"Codex", "This Mac doesn't know the agent Codex. Update Tovix on your Mac."},
      {"{agent}", "This Mac doesn't know the agent {agent}. Update Tovix on your Mac."},
  };
  for (const auto& c : cases) {
    a.agent = c.agent;
    auto got = roster::require_agent(a);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "unsupported");
    EXPECT_EQ(got.error().english(), c.english);
  }
  // The row reaches a Chinese phone in Chinese, the id as sent.
  auto zh = roster::require_agent(a).error().to_json();
  // a still holds the last case, "{agent}", so this checks that the literal braces survive
  // rendering as text.
  i18n::render(zh, i18n::Lang::SimplifiedChinese);
  EXPECT_EQ(zh["error"], "这台 Mac 不认识智能体 {agent}。请在 Mac 上更新 Tovix。");
}

}  // namespace
}  // namespace tovix::roster

