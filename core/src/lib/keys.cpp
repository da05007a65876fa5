/*
 * Reads, checks and writes Ed25519 device keys through libsodium, plus the millisecond clock and
 * the keyed relay entry. PublicKey::parse turns hex or base32 text into 32 bytes, then uses a
 * small modulo-p field arithmetic (geq, sub_raw, canonical, fold, mul, add, sub, pow) to confirm
 * that the encoded y coordinate has an x on the curve. Verification, key derivation and signing go
 * to libsodium after ensure_sodium has initialised it. SecretKey holds the seed and libsodium's
 * expanded key, and public_key reads the key's second half. parse_secret, device_public_key and
 * generate_device_key move between key text and keys, wiping their byte buffers.
 */
#include "lib/keys.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "util/encoding.h"
#include "util/text.h"

namespace tovix::core {
namespace {

// The function-local static runs sodium_init only once; every later call re-checks the stored
// result, so a failed start throws again on each call.
void ensure_sodium() {
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs (little-endian), just
// enough to tell whether a compressed Edwards y has an x on the curve. Not
// constant-time: it only ever sees public keys.
using Fe = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                   0x7fffffffffffffffULL};
// d = -121665 / 121666
constexpr Fe kD = {0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL,
                   0x52036cee2b6ffe73ULL};

// Compares from the most significant limb down. Equal values count as "greater or equal", so
// canonical turns p itself into zero.
bool geq(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// a - b over 256 bits (the caller makes sure a >= b).
Fe sub_raw(const Fe& a, const Fe& b) {
  Fe r{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // When a[i] is smaller than b[i] plus the borrow, the 128-bit difference wraps and its high
    // half is non-zero. For a[0] = 0 and b[0] = 1 the limb becomes all ones and the borrow 1.
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) ? 1 : 0;
  }
  return r;
}

// Brings any 256-bit value below p.
Fe canonical(Fe a) {
  while (geq(a, kP)) a = sub_raw(a, kP);
  // Any 256-bit input needs at most two subtractions: 2^256 - 1 - 2p = 37, which is already below
  // p.
  return a;
}

// Adds c * 38 (2^256 = 38 mod p) until no carry is left.
Fe fold(Fe r, std::uint64_t carry) {
  // Each pass adds carry * 38 at the lowest limb and ripples it upward. A carry out of the top
  // limb starts another pass, and it is at most 1 by then.
  while (carry != 0) {
    u128 m = static_cast<u128>(carry) * 38;
    carry = 0;
    for (int i = 0; i < 4; ++i) {
      m += r[i];
      r[i] = static_cast<std::uint64_t>(m);
      m >>= 64;
    }
    carry = static_cast<std::uint64_t>(m);
  }
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  // Schoolbook 4 x 4 limb product into eight limbs. No step can overflow 128 bits: (2^64 - 1)^2 +
  // 2(2^64 - 1) = 2^128 - 1.
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 m = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(m);
      carry = static_cast<std::uint64_t>(m >> 64);
    }
    t[i + 4] = carry;
  }
  Fe r{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    // The high four limbs are weighted by 2^256, so they fold into the low four times 38. The sum
    // stays below 2^128 as in the product loop.
    u128 m = static_cast<u128>(t[4 + i]) * 38 + t[i] + carry;
    r[i] = static_cast<std::uint64_t>(m);
    carry = static_cast<std::uint64_t>(m >> 64);
  }
  return canonical(fold(r, carry));
}

// Two values below 2^256 sum to less than 2^257, so the final carry is 0 or 1 and fold adds at
// most 38.
Fe add(const Fe& a, const Fe& b) {
  Fe r{};
  u128 m = 0;
  for (int i = 0; i < 4; ++i) {
    m += static_cast<u128>(a[i]) + b[i];
    r[i] = static_cast<std::uint64_t>(m);
    m >>= 64;
  }
  return canonical(fold(r, static_cast<std::uint64_t>(m)));
}

// a - b for canonical a, b.
Fe sub(const Fe& a, const Fe& b) {
  // When a < b it returns a + (p - b), which equals a - b mod p. p - b cannot underflow because b
  // is canonical.
  if (geq(a, b)) return sub_raw(a, b);
  return add(a, sub_raw(kP, b));
}

// Left-to-right square-and-multiply over all 256 exponent bits, so there are always 256 squarings.
// For exponent 5 (binary 101) the result goes base, base^2, base^4 * base.
Fe pow(const Fe& base, const Fe& e) {
  Fe result = {1, 0, 0, 0};
  for (int i = 3; i >= 0; --i) {
    for (int bit = 63; bit >= 0; --bit) {
      result = mul(result, result);
      if ((e[i] >> bit) & 1) result = mul(result, base);
    }
  }
  return result;
}

// A compressed point decodes when x^2 = (y^2 - 1) / (d y^2 + 1) has a root, that is
// when u * v is zero or a square (v is never zero since d is not a square).
bool decodes_to_point(const std::array<std::uint8_t, 32>& bytes) {
  Fe y{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t limb = 0;
    // Little-endian: byte 8i becomes the lowest byte of limb i, byte 8i + 7 its highest.
    for (int k = 7; k >= 0; --k) limb = limb << 8 | bytes[8 * i + k];
    y[i] = limb;
  }
  y[3] &= 0x7fffffffffffffffULL;  // the top bit is x's sign
  // A y from p up to 2^255 - 1 is reduced here instead of refused.
  y = canonical(y);
  const Fe one = {1, 0, 0, 0};
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, one);
  const Fe v = add(mul(kD, y2), one);
  // Euler's criterion with (p - 1) / 2 = 2^254 - 10.
  constexpr Fe half = {0xfffffffffffffff6ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                       0x3fffffffffffffffULL};
  const Fe leg = pow(mul(u, v), half);
  // The criterion yields 0 when u * v is zero (y = 1 gives u = 0) and 1 when it is a non-zero
  // square. Any other result is p - 1, and the key is refused.
  return leg == Fe{} || leg == one;
}

// Unpadded RFC 4648 base32, either case; trailing bits must be zero.
std::optional<util::Bytes> base32_decode(std::string_view text) {
  util::Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // Each character adds 5 bits; once 8 or more are held, the top 8 become a byte and only the
    // rest are kept. 52 characters give 260 bits, that is 32 bytes with 4 bits left, and those
    // must be zero.
    buffer = buffer << 5 | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // Lengths that leave 5 or more bits over are not a whole encoding.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

RemoteError bad_device_key() { return RemoteError::Failed("bad device key"); }

}  // namespace

// Exactly 64 characters selects hex; any other length is tried as base32. Only 32 bytes pass, so
// base32 needs 52 characters: 51 leaves 7 bits over and 53 yields 33 bytes.
std::optional<PublicKey> PublicKey::parse(std::string_view text) {
  std::optional<util::Bytes> bytes =
      text.size() == 64 ? util::hex_decode(text) : base32_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  std::memcpy(raw.data(), bytes->data(), raw.size());
  if (!decodes_to_point(raw)) return std::nullopt;
  return PublicKey(raw);
}

std::string PublicKey::to_hex() const { return util::hex_encode(bytes_); }

bool PublicKey::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  // A wrong signature length is refused before libsodium is touched.
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), bytes_.data()) == 0;
}

// crypto_sign_seed_keypair fills expanded_. The separate public-key output is discarded because
// the expanded key already carries it in its second half.
SecretKey::SecretKey(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {
  ensure_sodium();
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), expanded_.data(), seed_.data());
}

// Copy and assignment copy both arrays without deriving again; each instance wipes its own copy in
// the destructor.
SecretKey::SecretKey(const SecretKey& other) : seed_(other.seed_), expanded_(other.expanded_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  seed_ = other.seed_;
  expanded_ = other.expanded_;
  return *this;
}

SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

PublicKey SecretKey::public_key() const {
  std::array<std::uint8_t, 32> pk{};
  // Bytes 32 to 63 of the expanded key are the public key.
  std::memcpy(pk.data(), expanded_.data() + 32, pk.size());
  return PublicKey(pk);
}

std::string SecretKey::to_hex() const { return util::hex_encode(seed_); }

Signature SecretKey::sign(std::string_view message) const {
  Signature sig{};
  // The length out-parameter is null because a detached signature is always crypto_sign_BYTES
  // (64), the size of Signature.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), expanded_.data());
  return sig;
}

std::expected<SecretKey, RemoteError> parse_secret(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  // Length is checked on the trimmed text before decoding, so surrounding white space is allowed
  // but nothing else.
  if (trimmed.size() != 64) return std::unexpected(bad_device_key());
  auto bytes = util::hex_decode(trimmed);
  if (!bytes || bytes->size() != 32) return std::unexpected(bad_device_key());
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), bytes->data(), seed.size());
  // The decoded copy is wiped once it has been moved into the seed.
  sodium_memzero(bytes->data(), bytes->size());
  return SecretKey(seed);
}

std::expected<std::string, RemoteError> device_public_key(std::string_view secret_text) {
  auto key = parse_secret(secret_text);
  if (!key) return std::unexpected(key.error());
  return key->public_key().to_hex();
}

std::string generate_device_key() {
  std::array<std::uint8_t, 32> seed{};
  util::random_bytes(seed);
  std::string text = util::hex_encode(seed);
  // The returned text still holds the secret; only the raw seed is wiped.
  sodium_memzero(seed.data(), seed.size());
  return text;
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // Times before the epoch give 0. duration_cast truncates, so 1500.9 ms counts as 1500.
  if (since.count() < 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

std::int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

RelayEntry keyed_relay(std::string url, std::string access_key) {
  return RelayEntry{std::move(url), std::move(access_key), kRelayQuicPort};
}

}  // namespace tovix::core
