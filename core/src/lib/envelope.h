#pragma once
// The signed request envelope: the method, the signer's key, a millisecond nonce
// and the arguments' JSON text, signed with Ed25519 over the target Mac's key.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"
#include "lib/args.h"
#include "lib/keys.h"

namespace tovix::core {

// How far (in ms, either way) a nonce may be from the verifier's clock.
inline constexpr std::int64_t kNonceWindowMs = 60'000;

// Why an envelope was refused.
class VerifyError {
 public:
  enum class Kind { NotSigned, TooOld, BadArgs };

  static VerifyError NotSigned() { return VerifyError(Kind::NotSigned, {}); }
  static VerifyError TooOld() { return VerifyError(Kind::TooOld, {}); }
  static VerifyError BadArgs(std::string message) { return VerifyError(Kind::BadArgs, std::move(message)); }

  Kind kind() const { return kind_; }
  // The JSON reader's message for BadArgs (empty otherwise).
  const std::string& detail() const { return detail_; }
  std::string display() const;

  bool operator==(const VerifyError&) const = default;

 private:
  VerifyError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Hands out strictly increasing nonces: the clock's milliseconds, or the last
// nonce + 1 when the clock has not moved past it (same millisecond, clock set back).
class NonceCounter {
 public:
  explicit NonceCounter(std::function<std::int64_t()> clock = now_ms) : clock_(std::move(clock)) {}
  std::int64_t next();

 private:
  std::mutex mutex_;
  std::int64_t last_ = 0;
  std::function<std::int64_t()> clock_;
};

// The process-wide counter that Envelope::sign uses.
NonceCounter& last_nonce();

struct Envelope {
  std::string cmd;
  std::string device;  // signer's public key, 64 lowercase hex
  std::int64_t nonce = 0;
  std::string args;  // Args as JSON text, or empty
  std::string sig;   // 128 lowercase hex

  struct Verified {
    PublicKey signer;
    Args args;
  };

  // Signs `target|cmd|nonce|args` with `key`; `target` is the Mac's key text.
  static Envelope sign(const SecretKey& key, std::string_view target, std::string_view cmd,
                       std::string_view args);
  static Envelope sign(const SecretKey& key, std::string_view target, std::string_view cmd,
                       std::string_view args, NonceCounter& nonces);

  // Checks in order: signer key, signature text, signature over `target`'s
  // signed text, nonce within kNonceWindowMs of `now_ms`, arguments.
  std::expected<Verified, VerifyError> verify(std::string_view target) const;
  std::expected<Verified, VerifyError> verify(std::string_view target, std::int64_t now) const;

  // The exact text that is signed.
  static std::string signed_text(std::string_view target, std::string_view cmd, std::int64_t nonce,
                                 std::string_view args);

  // Compact JSON: "cmd", "device", "nonce", "args", "sig" in that order.
  std::string to_json_text() const;
  // Reads the JSON text strictly: all five keys, no repeats, only white space after.
  static json::Result<Envelope> parse(std::string_view text);

  bool operator==(const Envelope&) const = default;
  static const json::Record<Envelope>& json_record();
};

}  // namespace tovix::core
