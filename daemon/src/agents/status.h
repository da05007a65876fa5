#pragma once
// An agent's state as the phone and the menu-bar app see it, and the texts that
// explain it. The states are a fixed vocabulary whose numeric order is part of
// the wire (the menu-bar app compares them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "i18n/text.h"

namespace tovix::agents {

enum class AgentState : std::uint8_t {
  ready = 0,
  checking = 1,
  not_installed = 2,
  signed_out = 3,
  unsure = 4,
  problem = 5,
};

// "ready", "checking", "notInstalled", "signedOut", "unsure", "problem".
std::string_view state_name(AgentState state);

struct AgentStatus {
  AgentState state = AgentState::checking;
  // Shown to the user; none for ready and checking.
  std::optional<i18n::Text> problem;
  // A short name for the kind of problem ("startFailed", "ranUnasked", ...);
  // only with the state problem.
  std::optional<std::string> problem_code;

  bool operator==(const AgentStatus&) const = default;
};

// Why an agent's phone turns are off after a turn broke the approval rules.
enum class TurnsOff { ran_unasked, hooks_not_loaded };
// "ranUnasked" or "hooksNotLoaded".
std::string_view turns_off_key(TurnsOff reason);

// The sign-in state as the sign-in cache keeps it.
namespace sign_in {
inline constexpr std::uint8_t kSignedIn = 0;
inline constexpr std::uint8_t kSignedOut = 1;
inline constexpr std::uint8_t kUnsure = 2;  // answered, but the answer couldn't be read
inline constexpr std::uint8_t kUnknown = 255;  // no probe has finished yet, or it couldn't run
}  // namespace sign_in

// {agent}: the agent's display name.
inline constexpr i18n::TextEntry T_NOT_INSTALLED{
    "{agent} isn't installed on your Mac. Tovix's menu bar app on your Mac links to its download.",
    "你的 Mac 上没有安装 {agent}。Mac 上 Tovix 的菜单栏 App 里有它的下载链接。",
    "Mac に {agent} がインストールされていません。Mac の Tovix メニューバーアプリにダウンロードへのリンクがあります。",
    "Mac에 {agent}이(가) 설치되어 있지 않습니다. Mac의 Tovix 메뉴 막대 앱에 다운로드 링크가 있습니다."};
inline constexpr i18n::TextEntry T_SIGNED_OUT{
    "{agent} isn't signed in for phone chats on your Mac. Click Sign in in Tovix's menu bar app on your Mac.",
    "你的 Mac 上的 {agent} 还没有登录，无法进行手机对话。请在 Mac 上 Tovix 的菜单栏 App 中点按“登录”。",
    "Mac の {agent} はスマートフォンからのチャット用にサインインしていません。Mac の Tovix メニューバーアプリで「サインイン」をクリックしてください。",
    "Mac의 {agent}이(가) 휴대폰 채팅용으로 로그인되어 있지 않습니다. Mac의 Tovix 메뉴 막대 앱에서 로그인을 클릭하세요."};
inline constexpr i18n::TextEntry T_SIGN_IN_UNSURE{
    "Tovix couldn't check whether {agent} is signed in on your Mac. If phone chats fail, sign in again from Tovix's menu bar app on your Mac.",
    "Tovix 无法确认你的 Mac 上的 {agent} 是否已登录。如果手机对话失败，请在 Mac 上 Tovix 的菜单栏 App 中重新登录。",
    "Mac の {agent} がサインインしているか Tovix で確認できませんでした。スマートフォンからのチャットが失敗する場合は、Mac の Tovix メニューバーアプリからもう一度サインインしてください。",
    "Tovix가 Mac의 {agent} 로그인 여부를 확인하지 못했습니다. 휴대폰 채팅이 실패하면 Mac의 Tovix 메뉴 막대 앱에서 다시 로그인하세요."};

// The status of an agent from its install state and its cached sign-in state.
// A problem of the agent's own (code and text) wins over the sign-in state but
// not over a missing install; an unknown sign-in state reads as checking.
AgentStatus sign_in_status_text(std::string_view agent_name, bool installed, std::uint8_t sign_in_state,
                                std::optional<std::pair<std::string, i18n::Text>> extra_problem = {});

// A sign-in state as the Mac status's "…SignedIn" flag: true, false, or null
// when it isn't known (or there is no program to ask).
nlohmann::json signed_in_json(std::optional<std::uint8_t> state);

// The phone entry's "status" (the state's name) and "problem" (the text's JSON
// form, or null).
std::pair<nlohmann::json, nlohmann::json> status_fields(const AgentStatus& status);

// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_AGENT_NOT_READY{
    "{agent} can't run chats on this Mac yet.",
    "{agent} 还不能在这台 Mac 上运行对话。",
    "{agent} はまだこの Mac でチャットを実行できません。",
    "{agent}은(는) 아직 이 Mac에서 채팅을 실행할 수 없습니다."};

}  // namespace tovix::agents
