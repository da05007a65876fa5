#pragma once
// The checks every phone request passes before it is served: signed by the
// connection's own key, meant for this Mac, fresh, not seen before and from a
// paired phone. A request that passes also refreshes the phone's record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "i18n/text.h"
#include "lib/args.h"
#include "lib/envelope.h"
#include "lib/phone_error.h"

namespace tovix::p2p {

inline constexpr i18n::TextEntry T_OTHER_SIGNER{
    "This request was signed with another key than the connection's.",
    "这个请求的签名密钥与连接使用的密钥不同。",
    "このリクエストは、接続とは別のキーで署名されています。",
    "이 요청은 연결과 다른 키로 서명되었습니다."};
inline constexpr i18n::TextEntry T_NOT_SIGNED{
    "This request isn't signed by a known iPhone.",
    "这个请求不是由已知的 iPhone 签名的。",
    "このリクエストは既知の iPhone によって署名されていません。",
    "이 요청은 알려진 iPhone이 서명한 것이 아닙니다."};
inline constexpr i18n::TextEntry T_TOO_OLD{
    "The Mac refused this request as too old. Check that the time is right on your iPhone and your Mac.",
    "Mac 认为这个请求已过时而拒绝了它。请检查 iPhone 和 Mac 上的时间是否正确。",
    "Mac はこのリクエストを古すぎるとして拒否しました。iPhone と Mac の時刻が正しいか確認してください。",
    "Mac이 이 요청을 너무 오래된 것으로 보고 거부했습니다. iPhone과 Mac의 시간이 맞는지 확인하세요."};
inline constexpr i18n::TextEntry T_NOT_PAIRED_ANYMORE{
    "This iPhone isn't paired with this Mac anymore. Scan the QR code on your Mac to pair again.",
    "这台 iPhone 已不再与这台 Mac 配对。请扫描 Mac 上的二维码重新配对。",
    "この iPhone はもうこの Mac とペアリングされていません。Mac の QR コードを読み取って、もう一度ペアリングしてください。",
    "이 iPhone은 더 이상 이 Mac과 페어링되어 있지 않습니다. Mac의 QR 코드를 스캔해 다시 페어링하세요."};
// {error}: the reading error (a literal).
inline constexpr i18n::TextEntry T_PHONES_UNREADABLE{
    "The Mac can't read its paired phones ({error}).",
    "Mac 无法读取已配对的手机（{error}）。",
    "Mac がペアリング済みの iPhone を読み込めません（{error}）。",
    "Mac이 페어링된 휴대폰 목록을 읽을 수 없습니다({error})."};
inline constexpr i18n::TextEntry T_ALREADY_RECEIVED{
    "This request was already received.",
    "这个请求已经收到过了。",
    "このリクエストはすでに受信済みです。",
    "이 요청은 이미 받았습니다."};

// How long a phone counts as just seen: its record is rewritten at most this
// often unless its language or relay keys change.
inline constexpr std::int64_t kSeenRefreshMs = 60'000;

// A request that passed the checks.
struct SignedRequest {
  std::string phone_id;
  std::string method;
  std::int64_t nonce = 0;
  core::Args args;
};

// The (phone, nonce) pairs of requests served within the nonce window. Each
// pair stays while now - nonce <= the window; nonces in the future stay too.
class SeenNonces {
 public:
  SeenNonces();
  SeenNonces(const SeenNonces&) = delete;
  SeenNonces& operator=(const SeenNonces&) = delete;

  // Drops the pairs that left the window, then adds this one. False when the
  // pair was already there.
  bool insert(std::string_view phone_id, std::int64_t nonce, std::int64_t now);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::int64_t>;
  // Keyed with random bytes so that nobody can pick nonces that collide.
  struct Hash {
    std::array<unsigned char, 16> key{};
    std::size_t operator()(const Entry& entry) const;
  };
  void prune(std::int64_t now);

  mutable std::mutex mutex_;
  std::unordered_set<Entry, Hash> entries_;
  std::int64_t oldest_ = 0;  // smallest nonce in entries_ (meaningless when empty)
};

// The process-wide set, created empty on first use.
SeenNonces& seen_nonces();

// The wall-clock time (ms) at which this process started. A request signed
// before it may have been captured from an earlier run of the daemon, whose
// replay memory is gone, so it is refused as too old.
std::int64_t daemon_started_at();

// The checks in order, the first failure deciding the answer. `mac_id` is the
// Mac's endpoint id (empty while it is not known), `phone_id` the connection's
// peer key. Method "pair" is accepted once the signature and its time pass: the
// phone is not paired yet.
std::expected<SignedRequest, core::PhoneError> verify_signed_request(const core::Envelope& envelope,
                                                                     std::string_view mac_id,
                                                                     std::string_view phone_id);

// The same with the clock, the start time and the replay set given.
struct AuthContext {
  std::int64_t now;
  std::int64_t started_at;
  SeenNonces& nonces;
};
std::expected<SignedRequest, core::PhoneError> verify_signed_request(const core::Envelope& envelope,
                                                                     std::string_view mac_id,
                                                                     std::string_view phone_id,
                                                                     const AuthContext& context);

}  // namespace tovix::p2p
