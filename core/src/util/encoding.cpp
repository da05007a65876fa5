/*
 * Wraps libsodium for base64, SHA-256, random bytes and constant-time comparison, and does hex by
 * hand in both directions. Each string_view overload views its characters as unsigned bytes
 * through as_bytes and forwards to the span form. Both hex decoders share one digit loop that
 * differs only in whether uppercase digits count.
 */
#include "util/encoding.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tovix::util {
namespace {

// libsodium must be initialised once before its random generator is used; it is
// safe to call from several threads.
void ensure_sodium() {
  // A function-local static runs sodium_init a single time even when first calls race; a failure
  // is remembered, so every later call throws as well.
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int hex_value(char c, bool any_case = false) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode_hex_digits(std::string_view text, bool any_case) {
  // Two digits make one byte, so odd-length text is refused before any allocation; "4A" decodes to
  // the byte 0x4a when any_case is set and is refused otherwise.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i], any_case);
    const int lo = hex_value(text[2 * i + 1], any_case);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

int hex_digit_value(char c) {
  // Uppercase is taken here; digits and lowercase fall through to hex_value, which by default
  // refuses uppercase.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return hex_value(c);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: the byte 0xa7 becomes "a7".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<Bytes> hex_decode(std::string_view text) {
  auto bytes = decode_hex_digits(text, false);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

std::optional<std::string> hex_decode_any_case(std::string_view text) { return decode_hex_digits(text, true); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The encoded length counts libsodium's terminating NUL: 3 bytes give 4 characters plus 1.
  const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating zero
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<Bytes> base64_decode(std::string_view text) {
  // Every 4 characters decode to at most 3 bytes, and 3 more leave room when the length is not a
  // multiple of 4; 8 characters get a 9-byte buffer.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

// Sha256Hasher keeps libsodium's state in a raw 128-byte member; this fails the build if the real
// state type does not fit there.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256Hasher::Sha256Hasher() {
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), bytes.data(),
                            bytes.size());
}

void Sha256Hasher::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t n) {
  Bytes buf(n);
  random_bytes(buf);
  return hex_encode(buf);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so timing shows only lengths; two empty inputs are equal
  // without calling sodium_memcmp.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovix::util
