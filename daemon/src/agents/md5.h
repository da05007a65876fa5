#pragma once
// MD5 (RFC 1321), for names that other programs derive from it: the Cursor CLI
// names a chat's workspace folder after the MD5 digest of its working folder.
// Not for anything that needs a secure hash. Pure; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovix::agents {

std::array<std::uint8_t, 16> md5_digest(std::string_view bytes);
// The digest as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace tovix::agents
