#pragma once
// One-time pairing codes. POST /pair makes one for the pairing link; the phone's
// "pair" request uses it up. Codes live only in this process's memory.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "i18n/text.h"

namespace tovix::state {

// Upper-case letters without I and O, digits without 0 and 1: 32 symbols, so a
// code of eight symbols carries 40 random bits.
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::int64_t kPairingCodeLifetimeMs = 600'000;

inline constexpr i18n::TextEntry T_CODE_INVALID{
    "This pairing code isn't valid (each code works once). Show a new QR code on your Mac and scan again.",
    "这个配对码无效（每个配对码只能用一次）。请在 Mac 上显示新的二维码后重新扫描。",
    "このペアリングコードは無効です（各コードは 1 回だけ使えます）。Mac で新しい QR コードを表示して、もう一度読み取ってください。",
    "이 페어링 코드는 유효하지 않습니다(코드는 한 번만 쓸 수 있습니다). Mac에서 새 QR 코드를 띄우고 다시 스캔하세요."};
inline constexpr i18n::TextEntry T_CODE_EXPIRED{
    "This pairing code has expired. Show a new QR code on your Mac and scan again.",
    "这个配对码已过期。请在 Mac 上显示新的二维码后重新扫描。",
    "このペアリングコードは期限切れです。Mac で新しい QR コードを表示して、もう一度読み取ってください。",
    "이 페어링 코드는 만료되었습니다. Mac에서 새 QR 코드를 띄우고 다시 스캔하세요."};

struct PairingCode {
  std::string code;         // "XXXX-XXXX"
  std::int64_t expires_at;  // milliseconds since the Unix epoch
};

// Eight symbols drawn uniformly from the alphabet with the system's secure
// generator, written as four, "-", four.
std::string random_pairing_code();

// Trims Unicode white space at both ends and upper-cases the rest (Unicode
// full case mapping, so e.g. "ß" becomes "SS"). The hyphen is left as it is.
std::string normalize_pairing_code(std::string_view code);

// The pending codes with their expiry times. One process-wide instance serves
// the daemon (pending_codes()); tests make their own with a clock of their own.
class PairingCodes {
 public:
  using Clock = std::function<std::int64_t()>;

  // Clock: milliseconds since the Unix epoch; the wall clock by default.
  PairingCodes();
  explicit PairingCodes(Clock clock);

  // A new code, pending for ten minutes. Expired codes are dropped first.
  PairingCode issue();
  // True while the normalised code is pending and not expired; removes nothing.
  bool pending(std::string_view code) const;
  // Forgets the normalised code, expired or not; an unknown code is ignored.
  void cancel(std::string_view code);
  // Uses the normalised code up (whatever its expiry). Success while it was
  // unexpired; T_CODE_EXPIRED for a known code past its expiry; T_CODE_INVALID
  // for a code never issued, already used or cancelled.
  std::expected<void, i18n::Text> redeem(std::string_view code);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> codes_;
};

// The process-wide pending codes, created on first use.
PairingCodes& pending_codes();

PairingCode new_pairing_code();
bool pairing_code_pending(std::string_view code);
void cancel_pairing_code(std::string_view code);
std::expected<void, i18n::Text> redeem_pairing_code(std::string_view code);

}  // namespace tovix::state
