/*
 * Generates one-time pairing codes, normalises what a user types back, and keeps the pending codes
 * with their expiry times in a map guarded by one mutex. issue stores the code as generated, while
 * pending, cancel and redeem look up the normalised form, so a typed " abcd-efgh" finds the stored
 * "ABCD-EFGH". The free functions at the end forward to one process-wide instance created on first
 * use.
 */
#include "state/pairing_codes.h"

#include <array>
#include <cstdint>

#include "lib/keys.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::state {
namespace {

// The code points whose upper-case form is plain ASCII although they are not
// ASCII themselves. Every other non-ASCII character keeps a non-ASCII form, and
// codes are ASCII, so leaving those unchanged can't change what matches.
struct SpecialUpper {
  std::string_view from;  // UTF-8
  std::string_view to;
};
constexpr std::array<SpecialUpper, 10> kSpecialUpper{{
    {"\u0131", "I"},    // dotless i
    {"\u017f", "S"},    // long s
    {"\u00df", "SS"},   // sharp s
    {"\ufb00", "FF"},   {"\ufb01", "FI"},  {"\ufb02", "FL"},
    {"\ufb03", "FFI"},  {"\ufb04", "FFL"}, {"\ufb05", "ST"},
    {"\ufb06", "ST"},
}};

}  // namespace

std::string random_pairing_code() {
  std::array<std::uint8_t, 8> bytes{};
  util::random_bytes(bytes);
  std::string code;
  code.reserve(9);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The hyphen goes in before the fifth symbol, so every code is nine characters (four, "-",
    // four), matching the reserve above.
    if (i == 4) code.push_back('-');
    // 256 is a multiple of 32, so the low five bits are uniform.
    code.push_back(kPairingAlphabet[bytes[i] & 0x1f]);
  }
  return code;
}

std::string normalize_pairing_code(std::string_view code) {
  const std::string_view text = util::trim(code);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      ++i;
      continue;
    }
    // A non-ASCII byte is compared with the table only at the current position: "ß" appends "SS"
    // and skips both of its bytes, while any other byte is copied unchanged.
    if (static_cast<unsigned char>(c) >= 0x80) {
      bool mapped = false;
      for (const auto& special : kSpecialUpper) {
        if (text.substr(i).starts_with(special.from)) {
          out.append(special.to);
          i += special.from.size();
          mapped = true;
          break;
        }
      }
      if (mapped) continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

PairingCodes::PairingCodes() : PairingCodes(core::now_ms) {}

PairingCodes::PairingCodes(Clock clock) : clock_(std::move(clock)) {}

PairingCode PairingCodes::issue() {
  std::string code = random_pairing_code();
  // The code is drawn before the lock is taken; with the 600,000 ms lifetime, a clock reading of
  // 1,000,000 gives an expiry of 1,600,000.
  const std::int64_t now = clock_();
  const std::int64_t expires_at = now + kPairingCodeLifetimeMs;
  std::lock_guard lock(mutex_);
  // Entries expiring at or before the current time go, which agrees with pending treating a code
  // as live only strictly before its expiry; insert_or_assign then overwrites the expiry if the
  // same code was drawn again.
  std::erase_if(codes_, [&](const auto& entry) { return entry.second <= clock_(); });
  codes_.insert_or_assign(code, expires_at);
  return {std::move(code), expires_at};
}

bool PairingCodes::pending(std::string_view code) const {
  const std::string key = normalize_pairing_code(code);
  std::lock_guard lock(mutex_);
  const auto it = codes_.find(key);
  return it != codes_.end() && clock_() < it->second;
}

void PairingCodes::cancel(std::string_view code) {
  const std::string key = normalize_pairing_code(code);
  std::lock_guard lock(mutex_);
  codes_.erase(key);
}

std::expected<void, i18n::Text> PairingCodes::redeem(std::string_view code) {
  const std::string key = normalize_pairing_code(code);
  std::lock_guard lock(mutex_);
  const auto it = codes_.find(key);
  if (it == codes_.end()) return std::unexpected(i18n::Text(T_CODE_INVALID));
  const std::int64_t expires_at = it->second;
  // The entry is erased before the expiry check, so an expired code reports T_CODE_EXPIRED once
  // and T_CODE_INVALID on any later try.
  codes_.erase(it);
  if (clock_() < expires_at) return {};
  return std::unexpected(i18n::Text(T_CODE_EXPIRED));
}

PairingCodes& pending_codes() {
  static PairingCodes codes;
  return codes;
}

PairingCode new_pairing_code() { return pending_codes().issue(); }
bool pairing_code_pending(std::string_view code) { return pending_codes().pending(code); }
void cancel_pairing_code(std::string_view code) { pending_codes().cancel(code); }
std::expected<void, i18n::Text> redeem_pairing_code(std::string_view code) {
  return pending_codes().redeem(code);
}

}  // namespace tovix::state
