#pragma once
// Byte encodings shared by every module: lowercase hex, standard base64, SHA-256.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::util {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hexadecimal text of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);
// Decodes lowercase hex only (0-9, a-f) of even length; anything else is refused.
std::optional<Bytes> hex_decode(std::string_view text);
// Decodes hex digits of either case ("a"-"f", "A"-"F") of even length into bytes.
std::optional<std::string> hex_decode_any_case(std::string_view text);

// Standard base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict standard base64 with padding; refuses other alphabets and stray characters.
std::optional<Bytes> base64_decode(std::string_view text);

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256 finish();

 private:
  alignas(64) unsigned char state_[128];
};

// Fills the buffer from the operating system's secure random generator.
void random_bytes(std::span<std::uint8_t> out);
// Lowercase hex of n secure random bytes.
std::string random_hex(std::size_t n);

// Whether two secrets are equal, in time that depends only on their lengths (no
// early exit at the first difference), for tokens and secrets that callers present.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tovix::util
