#pragma once
// The phone's "pair" request: same protocol version, a one-time code from the
// pairing link, then the phone is recorded as paired and told who the Mac is.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "i18n/text.h"
#include "json/value.h"
#include "lib/args.h"
#include "lib/phone_error.h"
#include "state/registries.h"

namespace tovix::p2p {

// The phone protocol this Mac speaks.
inline constexpr std::uint32_t kProtocolVersion = 2;
// Wrong pairing codes one connection may try before its "pair" requests are
// refused: codes are short enough that unlimited tries would let a stranger
// who reaches the endpoint guess one.
inline constexpr int kPairingTriesPerConnection = 5;

inline constexpr i18n::TextEntry T_MAC_NEWER{
    "This Mac has a newer Tovix than this iPhone. Update Tovix on your iPhone.",
    "这台 Mac 上的 Tovix 比这台 iPhone 上的新。请在 iPhone 上更新 Tovix。",
    "この Mac の Tovix はこの iPhone のものより新しいバージョンです。iPhone の Tovix をアップデートしてください。",
    "이 Mac의 Tovix가 이 iPhone의 Tovix보다 최신입니다. iPhone에서 Tovix를 업데이트하세요."};
inline constexpr i18n::TextEntry T_PHONE_NEWER{
    "This iPhone has a newer Tovix than this Mac. Update Tovix on your Mac.",
    "这台 iPhone 上的 Tovix 比这台 Mac 上的新。请在 Mac 上更新 Tovix。",
    "この iPhone の Tovix はこの Mac のものより新しいバージョンです。Mac の Tovix をアップデートしてください。",
    "이 iPhone의 Tovix가 이 Mac의 Tovix보다 최신입니다. Mac에서 Tovix를 업데이트하세요."};
inline constexpr i18n::TextEntry T_TOO_MANY_CODES{
    "Too many wrong pairing codes. Show a new QR code on your Mac and scan again.",
    "错误的配对码太多了。请在 Mac 上显示新的二维码后重新扫描。",
    "間違ったペアリングコードが多すぎます。Mac で新しい QR コードを表示して、もう一度読み取ってください。",
    "잘못된 페어링 코드가 너무 많습니다. Mac에서 새 QR 코드를 띄우고 다시 스캔하세요."};

// The pairing tries of one connection; owned by the connection and shared by
// its streams, which may pair concurrently. A try is taken before a code is
// redeemed and given back unless the code was refused, so concurrent requests
// can't overrun the limit.
class PairingTries {
 public:
  explicit PairingTries(int limit = kPairingTriesPerConnection) : limit_(limit) {}
  PairingTries(const PairingTries&) = delete;
  PairingTries& operator=(const PairingTries&) = delete;

  // Takes one try; false when the connection has none left.
  bool take();
  // Returns a taken try: the request did not spend it on a wrong code.
  void give_back();
  // True once the wrong codes reached the limit.
  bool exhausted() const { return used_.load() >= limit_; }

 private:
  std::atomic<int> used_{0};
  const int limit_;
};

// Serves "pair" for the phone with key `phone_id` (already found to be the
// request's signer). Blocking: it reads and writes "devices.json".
// The answer is {"mac", "macName", "ok", "protocol"}.
std::expected<json::Value, core::PhoneError> pair_phone(std::string_view phone_id,
                                                        const core::Args& args,
                                                        PairingTries& tries);
// The same with the Mac's identity given (none: not known yet).
std::expected<json::Value, core::PhoneError> pair_phone(
    std::string_view phone_id, const core::Args& args, PairingTries& tries,
    const std::optional<state::DaemonIdentity>& mac);

}  // namespace tovix::p2p
