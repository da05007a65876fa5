/*
 * Signs and verifies command envelopes. The signature covers target, command, nonce and argument
 * text joined by "|". Signing draws nonces from a counter that never goes backwards. Verification
 * checks the key and signature, then the nonce's distance from the current millisecond time, and
 * only then parses the argument text into Args.
 */
#include "lib/envelope.h"

#include <limits>

#include "util/encoding.h"

namespace tovix::core {

std::string VerifyError::display() const {
  switch (kind_) {
    case Kind::NotSigned: return "This request isn't signed by a known iPhone.";
    case Kind::TooOld:
      return "The Mac refused this request as too old. Check that the time is right on your "
             "iPhone and your Mac.";
    case Kind::BadArgs: break;
  }
  return "bad args: " + detail_;
}

// Returns the clock reading, or last+1 when the clock hasn't passed the last value: last 1000 and
// clock 1000 give 1001. At the int64 maximum the value repeats instead of overflowing. The mutex
// keeps concurrent signers from drawing the same nonce.
std::int64_t NonceCounter::next() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  const std::int64_t after_last =
      last_ == std::numeric_limits<std::int64_t>::max() ? last_ : last_ + 1;
  last_ = now >= after_last ? now : after_last;
  return last_;
}

NonceCounter& last_nonce() {
  static NonceCounter counter;
  return counter;
}

std::string Envelope::signed_text(std::string_view target, std::string_view cmd,
                                  std::int64_t nonce, std::string_view args) {
  std::string text;
  // The extra 24 covers three separators and a nonce of up to 20 characters, such as the minimum
  // int64 with its sign.
  text.reserve(target.size() + cmd.size() + args.size() + 24);
  text.append(target).append("|").append(cmd).append("|").append(std::to_string(nonce));
  text.append("|").append(args);
  return text;
}

Envelope Envelope::sign(const SecretKey& key, std::string_view target, std::string_view cmd,
                        std::string_view args) {
  return sign(key, target, cmd, args, last_nonce());
}

Envelope Envelope::sign(const SecretKey& key, std::string_view target, std::string_view cmd,
                        std::string_view args, NonceCounter& nonces) {
  Envelope e;
  e.nonce = nonces.next();
  e.cmd = std::string(cmd);
  e.device = key.public_key().to_hex();
  e.args = std::string(args);
  // The target is bound only into the signature, not stored, so verify must be given the same
  // target string.
  e.sig = util::hex_encode(key.sign(signed_text(target, cmd, e.nonce, args)));
  return e;
}

std::expected<Envelope::Verified, VerifyError> Envelope::verify(std::string_view target) const {
  return verify(target, now_ms());
}

std::expected<Envelope::Verified, VerifyError> Envelope::verify(std::string_view target,
                                                                std::int64_t now) const {
  const auto signer = PublicKey::parse(device);
  if (!signer) return std::unexpected(VerifyError::NotSigned());
  const auto signature = util::hex_decode(sig);
  // An unparsable key, malformed hex, or a signature that isn't 64 bytes all report NotSigned,
  // like a failed check.
  if (!signature || signature->size() != 64) return std::unexpected(VerifyError::NotSigned());
  if (!signer->verify(signed_text(target, cmd, nonce, args), *signature)) {
    return std::unexpected(VerifyError::NotSigned());
  }
  // In 128 bits so that no nonce can overflow the difference.
  __int128 skew = static_cast<__int128>(now) - nonce;
  if (skew < 0) skew = -skew;
  // The window applies in both directions, and a difference of exactly kNonceWindowMs still
  // passes.
  if (skew > kNonceWindowMs) return std::unexpected(VerifyError::TooOld());
  Verified out{*signer, Args{}};
  // An empty argument text yields default Args. Otherwise a parse error's display() text, with its
  // line and column, becomes the BadArgs detail.
  if (!args.empty()) {
    auto parsed = Args::parse(args);
    if (!parsed) return std::unexpected(VerifyError::BadArgs(parsed.error().display()));
    out.args = std::move(*parsed);
  }
  return out;
}

const json::Record<Envelope>& Envelope::json_record() {
  // All five fields are required. The arguments travel as one JSON string, whose decoded content
  // is the text the signature covers.
  static const json::Record<Envelope> record("Envelope", {
      json::field("cmd", &Envelope::cmd),
      json::field("device", &Envelope::device),
      json::field("nonce", &Envelope::nonce),
      json::field("args", &Envelope::args),
      json::field("sig", &Envelope::sig),
  });
  return record;
}

std::string Envelope::to_json_text() const { return json::to_text(*this); }

json::Result<Envelope> Envelope::parse(std::string_view text) {
  return json::from_text<Envelope>(text);
}

}  // namespace tovix::core
