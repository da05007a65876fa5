#pragma once
// The protocol core's own phone texts: the pairing link and the phone side
// of the connection.
#include "i18n/text.h"

namespace tovix::i18n {

// The scanned link is not a pairing link of ours.
inline constexpr TextEntry T_NOT_OURS{
    "That code isn't a Tovix code. Open Tovix on your Mac and scan again.",
    "这不是 Tovix 的二维码。请在 Mac 上打开 Tovix 后重新扫描。",
    "これは Tovix のコードではありません。Mac で Tovix を開いて、もう一度読み取ってください。",
    "Tovix 코드가 아닙니다. Mac에서 Tovix를 열고 다시 스캔하세요."};

// The pairing link has another format version.
inline constexpr TextEntry T_OTHER_VERSION{
    "This code is from a different version of Tovix.",
    "这个二维码来自其他版本的 Tovix。",
    "このコードは別のバージョンの Tovix のものです。",
    "이 코드는 다른 버전의 Tovix에서 만든 것입니다."};

// The pairing link carries no pairing code.
inline constexpr TextEntry T_NO_CODE{
    "That code is missing its pairing code.",
    "这个二维码缺少配对码。",
    "このコードにはペアリングコードが含まれていません。",
    "이 코드에 페어링 코드가 없습니다."};

// The phone side has no Mac to talk to.
inline constexpr TextEntry T_NOT_PAIRED{
    "Not paired with a Mac.",
    "尚未与 Mac 配对。",
    "Mac とペアリングされていません。",
    "Mac과 페어링되어 있지 않습니다."};

// No connection to the Mac.
inline constexpr TextEntry T_UNREACHABLE{
    "Your Mac isn't reachable. Make sure it's awake and Tovix is running.",
    "无法连接你的 Mac。请确认 Mac 处于唤醒状态，并且 Tovix 正在运行。",
    "Mac に接続できません。Mac がスリープしておらず、Tovix が起動していることを確認してください。",
    "Mac에 연결할 수 없습니다. Mac이 깨어 있고 Tovix가 실행 중인지 확인하세요."};

// No connection to the Mac; "error" is the connection error (a literal).
inline constexpr TextEntry T_UNREACHABLE_E{
    "Your Mac isn't reachable ({error}).",
    "无法连接你的 Mac（{error}）。",
    "Mac に接続できません（{error}）。",
    "Mac에 연결할 수 없습니다({error})."};

// The request ran out of time.
inline constexpr TextEntry T_SLOW{
    "The Mac didn't answer in time.",
    "Mac 没有及时响应。",
    "Mac から時間内に応答がありませんでした。",
    "Mac이 제시간에 응답하지 않았습니다."};

// The Mac's answer is over the size limit.
inline constexpr TextEntry T_TOO_BIG{
    "The Mac's reply is too big.",
    "Mac 的回复太大了。",
    "Mac からの応答が大きすぎます。",
    "Mac의 응답이 너무 큽니다."};

}  // namespace tovix::i18n
