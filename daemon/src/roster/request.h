#pragma once
// The agent that a phone request names.
#include <expected>

#include "roster/roster.h"
#include "i18n/text.h"
#include "lib/args.h"
#include "lib/phone_error.h"

namespace tovix::roster {

// {agent}: the agent id as the phone sent it (a literal).
inline constexpr i18n::TextEntry T_UNKNOWN_AGENT{
    "This Mac doesn't know the agent {agent}. Update Tovix on your Mac.",
    "这台 Mac 不认识智能体 {agent}。请在 Mac 上更新 Tovix。",
    "この Mac はエージェント {agent} を認識できません。Mac の Tovix をアップデートしてください。",
    "이 Mac은 에이전트 {agent}을(를) 알지 못합니다. Mac에서 Tovix를 업데이트하세요."};

// The agent whose id is exactly "agent" (absent: the empty id).
std::expected<AgentHandle, core::PhoneError> require_agent(const core::Args& args);

}  // namespace tovix::roster
