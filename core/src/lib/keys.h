#pragma once
// Device keys (Ed25519), the millisecond wall clock and the keyed relay entry.
//
// A secret key is a 32-byte Ed25519 seed, written as 64 lowercase hex characters.
// A public key's 64 lowercase hex characters are a device's id everywhere.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovix::core {

// The phone-side client's error: the request could not be made or its answer used
// (`Failed`), or the link to the Mac failed (`Network`). Its display form is the
// message alone.
class RemoteError {
 public:
  enum class Kind { Failed, Network };

  static RemoteError Failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static RemoteError Network(std::string message) { return {Kind::Network, std::move(message)}; }

  Kind kind() const { return kind_; }
  bool is_failed() const { return kind_ == Kind::Failed; }
  bool is_network() const { return kind_ == Kind::Network; }
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

  bool operator==(const RemoteError&) const = default;

 private:
  RemoteError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

using Signature = std::array<std::uint8_t, 64>;

// A 32-byte Ed25519 public key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  // The public key text: 64 lowercase hex characters, or 52 characters of
  // unpadded base32 in either letter case. The 32 bytes must decode to a point on
  // the curve (small-order points still parse; the strict signature check refuses
  // them).
  static std::optional<PublicKey> parse(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // 64 lowercase hex characters.
  std::string to_hex() const;

  // Strict Ed25519 check (RFC 8032 without the cofactor; small-order public key or
  // R and non-canonical S are refused).
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// An Ed25519 secret key (the 32-byte seed); the expanded key is kept beside it and
// both are wiped when the key goes away.
class SecretKey {
 public:
  explicit SecretKey(const std::array<std::uint8_t, 32>& seed);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  PublicKey public_key() const;
  // 64 lowercase hex characters of the seed: the key's stored form.
  std::string to_hex() const;
  // Pure Ed25519 (no prehash, no context).
  Signature sign(std::string_view message) const;

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> expanded_{};  // libsodium's seed || public key
};

// Trims Unicode white space, then requires exactly 64 lowercase hex characters.
// Anything else: RemoteError::Failed "bad device key".
std::expected<SecretKey, RemoteError> parse_secret(std::string_view text);

// The public key text (64 lowercase hex) of a secret key text; fails as parse_secret.
std::expected<std::string, RemoteError> device_public_key(std::string_view secret_text);

// A new secret key from the operating system's secure generator, as 64 lowercase hex.
std::string generate_device_key();

// Milliseconds since the Unix epoch (whole seconds x 1000 + sub-second ms,
// truncated); 0 for a time before the epoch.
std::int64_t unix_ms(std::chrono::system_clock::time_point t);
// unix_ms of the wall clock now.
std::int64_t now_ms();

// The QUIC port every relay entry carries.
inline constexpr std::uint16_t kRelayQuicPort = 7842;

// A relay of the peer-to-peer endpoint's relay map.
struct RelayEntry {
  std::string url;
  std::optional<std::string> access_key;  // presented to that relay
  std::uint16_t quic_port = kRelayQuicPort;

  bool operator==(const RelayEntry&) const = default;
};

// The entry for a relay that needs an access key.
RelayEntry keyed_relay(std::string url, std::string access_key);

}  // namespace tovix::core
